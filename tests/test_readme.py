"""The README's Python examples run as written."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
EXAMPLES = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.DOTALL | re.MULTILINE)


@pytest.mark.parametrize("example", [pytest.param(code, id=f"example {number}")
                                     for number, code in enumerate(EXAMPLES, start=1)])
def test_example_runs_as_written(tmp_path, example):
    script = tmp_path / "example.py"
    script.write_text(example)
    run = subprocess.run([sys.executable, script.name], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
