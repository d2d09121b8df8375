#!/usr/bin/env bash
# Runs every test: the native suite (plain and under AddressSanitizer +
# UndefinedBehaviorSanitizer) and the Python suite. Sets everything up first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

configure_native() {  # build dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTAVI_BUILD_PYTHON=OFF -DTAVI_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== native tests"
configure_native build/native -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build/native --output-on-failure -j "$jobs"

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_native build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVI_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Python tests"
python -m pytest -q tests/python "$@"
