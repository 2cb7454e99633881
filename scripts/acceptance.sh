#!/usr/bin/env bash
# Sets up everything (see setup.sh) and runs the estimators' acceptance checks, the
# module tesmer.integrations.sklearn.test_orvexsklearn, with pytest. First it shows
# the score and training time of each of the six quality runs, trained as the checks
# train them; then it runs the checks from a fresh temporary directory, since they
# write their working files below the current one, listing every check and its
# result. Extra args go to pytest.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
echo "Scores of the quality checks' six training runs (the pass mark is above 0.95):"
"$PYTHON" "$repo/benchmarks/bench_estimators.py"
echo
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
cd "$workdir"
"$PYTHON" -m pytest -v -rA --pyargs tesmer.integrations.sklearn.test_orvexsklearn "$@"
