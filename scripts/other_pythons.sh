#!/usr/bin/env bash
# Checks the native code against the other Python releases that this machine has
# (3.12 and 3.13, from pyenv or on PATH): compiles every extension module against each
# one's headers, then runs the runtime's own tests (tests/test_runtime.py, which need
# no PyTorch) under it, with Debian's pure-Python pytest on PYTHONPATH. A release that
# is not found is reported and skipped. Run by scripts/test.sh.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
site_packages="$(/usr/bin/python3 -c 'import os, pytest; print(os.path.dirname(os.path.dirname(pytest.__file__)))')"
modules=("$repo"/src/tesmer/*/*.cpp "$repo"/src/tesmer/*/*/*.cpp)

find_interpreter() {
  local version="$1" candidate
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version" "$(command -v "python$version" || true)"; do
    if [ -x "$candidate" ] && "$candidate" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

ran=()
missing=()
for version in 3.12 3.13; do
  if ! interpreter="$(find_interpreter "$version")"; then
    missing+=("$version")
    continue
  fi
  include="$("$interpreter" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
  echo "Python $version ($interpreter): compiling every module against its headers"
  printf '%s\n' "${modules[@]}" | xargs -P "$(nproc)" -I{} \
    g++ -std=c++20 -O1 -fPIC -fvisibility=hidden -Wall -Wextra -Wpedantic -Werror \
      -I"$repo/src/runtime" -I"$include" -c {} -o /dev/null
  echo "Python $version: the runtime's tests"
  (cd "$repo" && PYTHONPATH="$site_packages" "$interpreter" -m pytest -q -p no:cacheprovider \
     -W ignore::DeprecationWarning tests/test_runtime.py)
  ran+=("$version")
done
echo "Other Pythons checked: ${ran[*]:-none}; not found: ${missing[*]:-none}"
