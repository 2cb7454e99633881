"""What every extension module of the package must be as a shared library."""

import importlib.machinery
import subprocess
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
