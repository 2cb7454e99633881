#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into a virtual environment of their own and runs the unit tests against them.
set -euo pipefail
export TESMER_VENV="${TESMER_VENV:-$(cd "$(dirname "$0")/.." && pwd)/.venv-sanitize}"
export TESMER_SETUP_ARGS="--config-settings=setup-args=-Dsanitize=true"
source "$(dirname "$0")/setup.sh"
cd "$repo"
# The interpreter itself is not instrumented, so the sanitizer runtimes are preloaded;
# leak detection is off because the interpreter keeps memory until exit by design
# (scripts/leak_check.py watches the modules' own memory instead).
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TESMER_PROBE_CXXFLAGS="-fsanitize=address,undefined"
# A sanitized library links the sanitizers' and the C++ runtimes by design.
"$PYTHON" -m pytest -q -p no:cacheprovider \
  --deselect tests/test_build.py::test_links_no_native_library_but_the_c_and_math_libraries "$@"
