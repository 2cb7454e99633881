#!/usr/bin/env bash
# Sets up everything (see setup.sh), runs the unit tests, checks the native code
# against the other Python releases found here (see other_pythons.sh), then runs the
# estimators' acceptance checks. Extra arguments go to the unit tests' pytest (for
# example a test file, or -k weighted -x); without any, it runs all of tests/.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
cd "$repo"
"$PYTHON" -m pytest -q "$@"
bash "$repo/scripts/other_pythons.sh"
bash "$repo/scripts/acceptance.sh"
