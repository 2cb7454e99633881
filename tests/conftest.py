import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]


def build_probe(name, directory):
    """Compiles tests/runtime_probe/<name>.cpp, built from the native runtime alone, into `directory`."""
    source = REPO / "tests" / "runtime_probe" / f"{name}.cpp"
    library = directory / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        ["g++", "-std=c++20", "-O1", "-g", "-shared", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra",
         "-Werror", f"-I{REPO / 'src' / 'runtime'}", f"-I{sysconfig.get_paths()['include']}",
         *shlex.split(os.environ.get("TESMER_PROBE_CXXFLAGS", "")), str(source), "-o", str(library)],
        check=True,
    )
    return library


@pytest.fixture(scope="session")
def runtime_probe(tmp_path_factory):
    """A small extension module built from the native runtime alone."""
    library = build_probe("runtime_probe", tmp_path_factory.mktemp("runtime_probe"))
    spec = importlib.util.spec_from_file_location("runtime_probe", library)
    module = importlib.util.module_from_spec(spec)
    sys.modules["runtime_probe"] = module
    spec.loader.exec_module(module)
    yield module
    del sys.modules["runtime_probe"]


@pytest.fixture(scope="session")
def import_probe_directory(tmp_path_factory):
    """A directory that holds the module import_probe, whose loading is imports only."""
    directory = tmp_path_factory.mktemp("import_probe")
    build_probe("import_probe", directory)
    return directory
