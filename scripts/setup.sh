#!/usr/bin/env bash
# Installs what tavi needs on a fresh Debian machine and builds the package into
# the project's virtual environment (.venv). Safe to run again: every step is
# skipped when its result is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(g++ pkg-config libeigen3-dev libfftw3-dev libgtest-dev)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done

# CPython 3.13: on PATH, in pyenv, or from Debian.
find_python() {
  for candidate in python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13 \
                   "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
    if command -v "$candidate" >/dev/null 2>&1 &&
       "$candidate" -c 'import sys, venv; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
      command -v "$candidate"; return 0
    fi
  done
  return 1
}
PYTHON=$(find_python || true)
if [ -z "$PYTHON" ]; then
  missing+=(python3.13 python3.13-dev python3.13-venv)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
[ -n "$PYTHON" ] || PYTHON=$(find_python)

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  echo "setup: creating .venv with $PYTHON"
  rm -rf .venv
  "$PYTHON" -m venv .venv
fi

# Python packages, pinned in requirements.txt; reinstalled only when it changes.
stamp=.venv/.requirements.sha256
if [ ! -f "$stamp" ] || ! sha256sum -c --status "$stamp" 2>/dev/null; then
  echo "setup: installing Python packages from requirements.txt"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
  sha256sum requirements.txt > "$stamp"
fi

# Build and install tavi itself; the build directory is kept, so a rebuild only
# compiles what changed.
echo "setup: building tavi"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . 
