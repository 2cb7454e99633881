"""pytest support for the package's native test modules.

The acceptance checks of tesmer live in extension modules, which pytest neither finds
(it looks for ``.py`` files) nor collects from (it only collects Python functions).
This plugin, registered through the ``pytest11`` entry point, collects a test
module of this package that is a shared library, such as
``python -m pytest --pyargs tesmer.integrations.sklearn.test_orvexsklearn``, together
with its native checks, also when the module has been imported before pytest
collects (by a conftest, or by a script that then calls ``pytest.main``). Fixtures
and parametrisation then work as for any test module, and so do the listings of
``--fixtures`` and ``--fixtures-per-test``: while a pytest session runs,
``inspect.getfile``, which pytest asks where a function is, answers for this
package's native functions with the source file that they name, as it does for
Python functions. Under ``--pyargs`` the checks' ids begin with the module's dotted
name (``tesmer.integrations.sklearn.test_orvexsklearn::test_regressor[None]``), so
that an id given back under ``--pyargs`` runs that check alone. Nothing else that
pytest collects is affected.

With ``--tesmer-scores``, the terminal summary shows, for every check of such a
module that has run, its outcome and what its scoring functions (the module's
``r2_score`` and ``accuracy_score``) returned, each score with the seconds into the
check at which it came; for a quality check of the acceptance module that time is
almost all training. The checks look those functions up in their module's namespace
when they use them, so while a check runs the namespace holds wrappers that note
each score and return it unchanged; afterwards it holds the functions again.
"""

import fnmatch
import functools
import importlib
import importlib.machinery
import inspect
import numbers
import sys
import time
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
    # Under --pyargs the library's path is often outside the root directory, where pytest
    # would give the module an empty id; its dotted name, given back under --pyargs, names
    # it again wherever pytest runs.
    nodeid = name if parent.config.option.pyargs else None
    return NativeModule.from_parent(parent, path=file_path, nodeid=nodeid)


def _is_native_function(obj):
    """A function of the package's native runtime: it has a code object, but it is not
    a Python function, so pytest would refuse to collect it."""
    return not inspect.isfunction(obj) and callable(obj) and isinstance(getattr(obj, "__code__", None), CodeType)


def _is_package_function(obj):
    """A native function of one of this package's modules."""
    module = getattr(obj, "__module__", None)
    return _is_native_function(obj) and isinstance(module, str) and module.startswith(tesmer.__name__ + ".")


def _let_getfile_answer_for_native_functions():
    """Makes `inspect.getfile` answer for this package's native functions as it does for
    a Python function, with the file name of the function's code object, and returns
    what undoes that.

    Everything in pytest that shows where a function is (the fixture listings, for
    one) asks `inspect.getfile`, which accepts only its own types. Code that wraps
    `inspect.getfile` in turn meanwhile (torch does so when it is first imported)
    keeps this wrapper in its chain; undone, the wrapper then just passes every call on.
    """
    getfile = inspect.getfile
    answering = True

    @functools.wraps(getfile)
    def getfile_of_native_functions_too(object):
        try:
            return getfile(object)
        except TypeError:
            if answering and _is_package_function(object):
                return getfile(object.__code__)
            raise

    def undo():
        nonlocal answering
        answering = False
        if inspect.getfile is getfile_of_native_functions_too:
            inspect.getfile = getfile

    inspect.getfile = getfile_of_native_functions_too
    return undo


_undo_getfile = pytest.StashKey()
_check_scores = pytest.StashKey()


def pytest_addoption(parser):
    parser.getgroup("tesmer").addoption(
        "--tesmer-scores", action="store_true",
        help="show what the checks of the package's native test modules scored, in the terminal summary")


def pytest_configure(config):
    config.stash[_undo_getfile] = _let_getfile_answer_for_native_functions()
    if config.option.tesmer_scores:
        config.stash[_check_scores] = {}


def pytest_unconfigure(config):
    config.stash[_undo_getfile]()


def _library_argument(argument):
    """`argument`, or the path of the library of the extension module of this package
    that it names, with any selection after "::" kept, when that module is imported.

    pytest finds a module named by --pyargs through `importlib.util.find_spec`, which
    answers for an imported module with the module's `__spec__`; its origin is the
    module's ``.py`` source file, which does not exist. Before the import, the spec
    found names the library itself.
    """
    name, separator, selection = argument.partition("::")
    loader = getattr(getattr(sys.modules.get(name), "__spec__", None), "loader", None)
    is_library = isinstance(loader, importlib.machinery.ExtensionFileLoader)
    if is_library and _native_module_name(Path(loader.path)) == name:
        return loader.path + separator + selection
    return argument


@pytest.hookimpl(trylast=True)
def pytest_sessionstart(session):
    # The arguments are resolved when the session collects, right after it has started.
    config = session.config
    if config.option.pyargs:
        config.args = [_library_argument(argument) for argument in config.args]


@pytest.hookimpl(tryfirst=True)
def pytest_pycollect_makeitem(collector, name, obj):
    if isinstance(collector, NativeModule) and _is_native_function(obj) and collector.istestfunction(obj, name):
        return list(collector._genfunctions(name, obj))
    return None


# The functions with which the checks score their estimators, by module-level name.
_SCORING_FUNCTIONS = ("r2_score", "accuracy_score")


class _CheckScores:
    """What one check scored, each score with the seconds into the check at which it
    came, and the check's outcome."""

    def __init__(self, name):
        self.name = name
        self.scores = []
        self.outcome = "stopped"

    def noting(self, name, function, started):
        """`function`, noting what it returns and when."""

        @functools.wraps(function)
        def noted(*args, **kwargs):
            score = function(*args, **kwargs)
            self.scores.append((name, score, time.perf_counter() - started))
            return score

        return noted

    def summary(self):
        shown = ", ".join(f"{name} {_shown(score)} after {seconds:.2f} s" for name, score, seconds in self.scores)
        return self.name, self.outcome, shown or "no score"


def _shown(score):
    return f"{score:.4f}" if isinstance(score, numbers.Real) else repr(score)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    checks = item.config.stash.get(_check_scores, None)
    if checks is None or item.getparent(NativeModule) is None:
        yield
        return
    check = checks[item.nodeid] = _CheckScores(item.name)
    namespace = vars(item.module)
    functions = {name: namespace[name] for name in _SCORING_FUNCTIONS if name in namespace}
    started = time.perf_counter()
    namespace.update({name: check.noting(name, function, started) for name, function in functions.items()})
    try:
        yield
    finally:
        namespace.update(functions)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    made = yield
    check = item.config.stash.get(_check_scores, {}).get(item.nodeid)
    if check is not None and call.when == "call":
        check.outcome = made.get_result().outcome


def pytest_terminal_summary(terminalreporter, config):
    checks = config.stash.get(_check_scores, None)
    if not checks:
        return
    lines = [check.summary() for check in checks.values()]
    width = max(len(name) for name, _, _ in lines)
    terminalreporter.section("scores")
    for name, outcome, shown in lines:
        terminalreporter.line(f"{name:{width}}  {outcome:6}  {shown}")
