#!/usr/bin/env bash
# Sets everything up, then runs tavi's main job on a synthetic recording:
# `tavi demo` writes the time-frequency picture and an extracted component to
# demo-output/ (or the directory given) and prints the reconstruction errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/tavi demo -o "${1:-demo-output}"
