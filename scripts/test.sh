#!/usr/bin/env bash
# Runs every test: the native suite (plain and under AddressSanitizer +
# UndefinedBehaviorSanitizer), the Python suite, and a representative part of
# it against the module built with the sanitizers. Sets everything up first.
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

echo "== Python tests of the module built with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize-python -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVI_SANITIZE=ON \
      -DTAVI_BUILD_TESTS=OFF -DTAVI_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/sanitize-python -j "$jobs"
# The interpreter is not built with the sanitizer, so its runtime is preloaded,
# and libstdc++ beside it so that C++ exceptions unwind through its
# interceptors. CPython keeps objects alive to the end by design: no leak check.
cxx=${CXX:-g++}
LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
PYTHONPATH="$PWD/build/sanitize-python:$PWD/python" \
  python -m pytest -q -p no:cacheprovider tests/python/test_module.py tests/python/test_windows.py \
    tests/python/test_fourier.py tests/python/test_wavelet.py tests/python/test_reliability.py \
    tests/python/test_properties.py
