#!/usr/bin/env bash
# Development build into build/dev-NAME (module and native tests), without
# touching the installed package: for several people building at once.
#   scripts/dev-build.sh NAME [Release|RelWithDebInfo|Debug]
# Then: PYTHONPATH=build/dev-NAME:python .venv/bin/python -m pytest tests/python/...
#       build/dev-NAME/tavi_native_tests --gtest_filter=...
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/dev-build.sh NAME [BUILD_TYPE]}
dir=build/dev-$name
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${2:-Release}" -DTAVI_BUILD_TESTS=ON \
      -DTAVI_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
PATH="$PWD/.venv/bin:$PATH" cmake --build "$dir" -j 2
