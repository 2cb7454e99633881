"""The set-up script that the other scripts source: it reinstalls the package exactly
when something that the package is built from has changed since the last install."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]


@pytest.fixture
def checkout(tmp_path):
    """A small git checkout with this set-up script, and a stand-in environment whose
    interpreter notes every install and fails one when asked to."""
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    shutil.copy(REPO / "scripts" / "setup.sh", repo / "scripts")
    (repo / "src").mkdir()
    (repo / "src" / "module.cpp").write_text("// a module\n")
    (repo / "meson.build").write_text("project('stand-in')\n")
    (repo / ".gitignore").write_text("*.so\n")
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    subprocess.run(["git", "-C", str(repo), "add", "."], check=True)
    python = tmp_path / "venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text('#!/bin/sh\necho install >> "$(dirname "$0")/../installs"\nexit "${FAIL_INSTALL:-0}"\n')
    python.chmod(0o755)
    return repo


def set_up(repo, **environment):
    """Sources the set-up script as the other scripts do; whether it installed, and whether it succeeded."""
    installs = repo.parent / "venv" / "installs"
    before = installs.read_text().count("install") if installs.exists() else 0
    env = {name: value for name, value in os.environ.items() if name not in ("TESMER_SET_UP", "TESMER_SETUP_ARGS")}
    env.update(TESMER_VENV=str(repo.parent / "venv"), **environment)
    result = subprocess.run(["bash", "-c", f"set -euo pipefail; source {repo / 'scripts' / 'setup.sh'}"], env=env,
                            capture_output=True, text=True)
    after = installs.read_text().count("install") if installs.exists() else 0
    return after > before, result.returncode == 0


def edit(path, text="// changed\n"):
    with path.open("a") as file:
        file.write(text)


STEPS = [
    ("nothing changed since the first install", lambda repo: None, {}, (False, True)),
    ("a tracked source edited", lambda repo: edit(repo / "src" / "module.cpp"), {}, (True, True)),
    ("the same again", lambda repo: None, {}, (False, True)),
    ("a new source that git does not track yet", lambda repo: edit(repo / "src" / "new.hpp"), {}, (True, True)),
    ("that one edited", lambda repo: edit(repo / "src" / "new.hpp"), {}, (True, True)),
    ("a file that git ignores", lambda repo: edit(repo / "src" / "module.so"), {}, (False, True)),
    ("a file that the package is not built from", lambda repo: edit(repo / "notes.txt"), {}, (False, True)),
    ("the build file edited", lambda repo: edit(repo / "meson.build", "# changed\n"), {}, (True, True)),
    ("other build options", lambda repo: None, {"TESMER_SETUP_ARGS": "-Csetup-args=-Dsanitize=true"}, (True, True)),
    ("back to the default options", lambda repo: None, {}, (True, True)),
    ("a tracked source deleted, and the install fails", lambda repo: (repo / "src" / "module.cpp").unlink(),
     {"FAIL_INSTALL": "1"}, (True, False)),
    ("nothing changed since the failed install", lambda repo: None, {}, (True, True)),
    ("nothing changed since that install", lambda repo: None, {}, (False, True)),
]


def test_reinstalls_exactly_when_what_the_package_is_built_from_changed(checkout):
    assert set_up(checkout) == (True, True)
    for step, change, environment, expected in STEPS:
        change(checkout)
        assert set_up(checkout, **environment) == expected, step
