# Sourced by the other scripts: makes sure the Debian packages are there, creates the
# virtual environment and builds and installs the package from this checkout into it.
# Afterwards $PYTHON is the environment's interpreter.

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${TESMER_VENV:-$repo/.venv}"
PYTHON="$venv/bin/python"

# A script run by another that has just set up the same environment skips the work.
if [ "${TESMER_SET_UP:-}" = "$venv" ]; then
  return 0
fi

packages=(g++ ninja-build meson python3-dev python3-venv python3-pip python3-mesonpy
          python3-torch python3-numpy python3-pandas python3-sklearn python3-structlog python3-pytest)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing Debian packages: ${missing[*]}"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
fi

if [ ! -x "$PYTHON" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi

# A hash of everything the package is built from, as it is in the working tree: the
# files that git tracks or would track under the build's inputs, and the build
# options. Without git it is empty, and the package is always reinstalled.
source_hash() {
  git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  {
    printf '%s\n' "${TESMER_SETUP_ARGS:-}"
    git -C "$repo" ls-files -z --cached --others --exclude-standard --deduplicate -- \
        src meson.build meson_options.txt pyproject.toml README.md |
      while IFS= read -r -d '' file; do
        # A tracked file that is deleted leaves the hash by its absence.
        if [ -f "$repo/$file" ]; then (cd "$repo" && sha256sum -- "$file"); fi
      done
  } | sha256sum | cut -d' ' -f1
}

# Every dependency comes from Debian's packages, so there is nothing to fetch and
# nothing to isolate the build from. The build takes seconds, so it is skipped when
# nothing it is made from has changed since the last install into this environment.
stamp="$venv/tesmer-source.sha256"
built_from="$(source_hash)"
if [ -z "$built_from" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$built_from" ]; then
  rm -f "$stamp"
  "$PYTHON" -m pip install --quiet --no-index --no-deps --no-build-isolation ${TESMER_SETUP_ARGS:-} "$repo"
  [ -z "$built_from" ] || echo "$built_from" > "$stamp"
fi
export TESMER_SET_UP="$venv"
