"""What every extension module of the package must be as a shared library."""

import importlib.machinery
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tesmer

PACKAGE = Path(tesmer.__file__).parent
LIBRARIES = sorted(
    {path for suffix in importlib.machinery.EXTENSION_SUFFIXES for path in PACKAGE.rglob("*" + suffix)}
)


def test_extension_modules_are_installed():
    assert LIBRARIES


@pytest.mark.parametrize("library", LIBRARIES, ids=lambda path: path.name.split(".")[0])
def test_exports_only_its_entry_point(library):
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(library)], capture_output=True, text=True,
                             check=True).stdout.split()
    name = library.name.split(".")[0]
    assert symbols[2::3] == [f"PyInit_{name}"]


@pytest.mark.parametrize("library", LIBRARIES, ids=lambda path: path.name.split(".")[0])
def test_links_no_native_library_but_the_c_and_math_libraries(library):
    needed = subprocess.run(["objdump", "-p", str(library)], capture_output=True, text=True, check=True).stdout
    libraries = {line.split()[1] for line in needed.splitlines() if line.strip().startswith("NEEDED")}
    # The dynamic loader belongs to the C library: it provides thread-local storage.
    assert {name for name in libraries if not name.startswith("ld-linux")} <= {"libc.so.6", "libm.so.6"}


IMPORT_ALL_AND_FORMAT_A_TRACEBACK = textwrap.dedent("""
    import os, sys, traceback
    home = sys.argv[1]
    sys.path.insert(0, home)
    from tesmer.functions import general, hamiltonian
    from tesmer.layers import weighted
    from tesmer.integrations.sklearn import hooks, test_orvexsklearn
    for module in (general, hamiltonian, weighted, hooks, test_orvexsklearn):
        assert module.__file__.startswith(home), module.__file__
    assert general.build_hamiltonian.__code__.co_filename == general.__file__
    try:
        general.build_hamiltonian(None, None)
    except AttributeError as error:
        text = "".join(traceback.format_exception(error))
    assert f'File "{general.__file__}", line 1, in build_hamiltonian' in text, ascii(text)
""")


def test_imports_from_a_directory_whose_name_is_not_utf_8(tmp_path):
    home = tmp_path / os.fsdecode(b"caf\xe9")
    shutil.copytree(PACKAGE, home / "tesmer", ignore=shutil.ignore_patterns("__pycache__"))
    run = subprocess.run([sys.executable, "-c", IMPORT_ALL_AND_FORMAT_A_TRACEBACK, str(home)], capture_output=True,
                         text=True, errors="backslashreplace")
    assert run.returncode == 0, run.stderr
