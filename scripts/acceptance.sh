#!/usr/bin/env bash
# Sets up everything (see setup.sh) and runs the estimators' acceptance checks, the
# module tesmer.integrations.sklearn.test_orvexsklearn, with pytest. They run from a
# fresh temporary directory, since they write their working files below the current
# one; every check and its result is listed. Extra args go to pytest.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
cd "$workdir"
"$PYTHON" -m pytest -v -rA --pyargs tesmer.integrations.sklearn.test_orvexsklearn "$@"
