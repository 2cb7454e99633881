#!/usr/bin/env bash
# Sets up everything (see setup.sh) and runs the estimators' acceptance checks, the
# module tesmer.integrations.sklearn.test_orvexsklearn, with pytest, once, from a
# fresh temporary directory, since they write their working files below the current
# one. It lists every check and its result, then, in the summary, the score of every
# run and how many seconds into the run it came (for the six quality runs that is
# their training time, almost all of it); a failed check shows the score that failed
# it. Extra args go to pytest. pytest keeps its cache in .acceptance_cache of the
# checkout, which outlives the temporary directory, so that --lf and --ff rerun the
# checks that failed last time.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
cd "$workdir"
"$PYTHON" -m pytest -v -rA --tesmer-scores -o cache_dir="$repo/.acceptance_cache" \
  --pyargs tesmer.integrations.sklearn.test_orvexsklearn "$@"
