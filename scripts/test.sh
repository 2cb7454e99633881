#!/usr/bin/env bash
# Sets up everything (see setup.sh) and runs the unit tests.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
cd "$repo"
"$PYTHON" -m pytest -q tests "$@"
bash "$repo/scripts/acceptance.sh"
