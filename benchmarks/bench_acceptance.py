"""The acceptance command against the acceptance checks alone.

Times the main command, ``bash scripts/acceptance.sh`` (set-up, then the checks),
and the checks alone, ``python -m pytest --pyargs
tesmer.integrations.sklearn.test_orvexsklearn`` in a temporary directory, the two
taking turns, and prints the ratio of their mean times. The set-up is brought up to
date first, so that the command is timed as it runs when nothing has changed since
the last build.

Run: .venv/bin/python benchmarks/bench_acceptance.py [--repeat N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MODULE = "tesmer.integrations.sklearn.test_orvexsklearn"


def seconds(command, cwd, env):
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    # The command must do its own set-up, as it does when someone runs it.
    env = {name: value for name, value in os.environ.items() if name != "TESMER_SET_UP"}
    subprocess.run(["bash", "-c", f"source {REPO / 'scripts/setup.sh'}"], env=env, check=True)
    runs = {"acceptance command": [], "checks alone": []}
    for _ in range(args.repeat):
        with tempfile.TemporaryDirectory() as workdir:
            runs["checks alone"].append(
                seconds([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--pyargs", MODULE], workdir, env))
        runs["acceptance command"].append(seconds(["bash", str(REPO / "scripts/acceptance.sh")], REPO, env))
    for name, times in runs.items():
        print(f"{name:18s}  " + "  ".join(f"{t:6.1f} s" for t in times) + f"   mean {statistics.mean(times):6.1f} s")
    ratio = statistics.mean(runs["acceptance command"]) / statistics.mean(runs["checks alone"])
    print(f"acceptance command / checks alone: {ratio:.2f}")


if __name__ == "__main__":
    main()
