"""pytest support for the package's native test modules.

The acceptance checks of tesmer live in extension modules, which pytest neither finds
(it looks for ``.py`` files) nor collects from (it only collects Python functions).
This plugin, registered through the ``pytest11`` entry point, collects a test
module of this package that is a shared library, such as
``python -m pytest --pyargs tesmer.integrations.sklearn.test_orvexsklearn``, together
with its native checks. Fixtures and parametrisation then work as for any test
module. Nothing else that pytest collects is affected.
"""

import fnmatch
import importlib
import importlib.machinery
import inspect
from pathlib import Path
from types import CodeType

import pytest

import tesmer

_PACKAGE_DIRECTORY = Path(tesmer.__file__).resolve().parent


def _native_module_name(file_path):
    """The dotted name of the extension module of this package at `file_path`, or None."""
    try:
        relative = file_path.resolve().relative_to(_PACKAGE_DIRECTORY)
    except ValueError:
        return None
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if relative.name.endswith(suffix):
            parts = (*relative.parent.parts, relative.name[: -len(suffix)])
            return ".".join((tesmer.__name__, *parts))
    return None


class NativeModule(pytest.Module):
    """A test module of this package that is an extension module.

    It is imported by its dotted name: pytest's import by path would derive a wrong name
    from the library's file name, and the module names its ``.py`` source file as
    ``__file__``.
    """

    def _getobj(self):
        return importlib.import_module(_native_module_name(self.path))


def pytest_collect_file(file_path, parent):
    name = _native_module_name(file_path)
    if name is None:
        return None
    # The module stands for the source file that it names, so the file-name patterns
    # apply to that name.
    source_name = name.rpartition(".")[2] + ".py"
    if not parent.session.isinitpath(file_path) and not any(
        fnmatch.fnmatch(source_name, pattern) for pattern in parent.config.getini("python_files")
    ):
        return None
    return NativeModule.from_parent(parent, path=file_path)


def _is_native_function(obj):
    """A function of the package's native runtime: it has a code object, but it is not
    a Python function, so pytest would refuse to collect it."""
    return not inspect.isfunction(obj) and callable(obj) and isinstance(getattr(obj, "__code__", None), CodeType)


@pytest.hookimpl(tryfirst=True)
def pytest_pycollect_makeitem(collector, name, obj):
    if isinstance(collector, NativeModule) and _is_native_function(obj) and collector.istestfunction(obj, name):
        return list(collector._genfunctions(name, obj))
    return None
