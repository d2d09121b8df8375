#!/usr/bin/env bash
# Installs the peers that bench/run.py compares against into a virtual
# environment of their own (never the project's): ssqueezepy, and fcwt where
# it installs on this machine. They are benchmark-only dependencies.
#   bench/setup-peers.sh [VENV]      (default: bench/.venv-peers)
# bench/run.py finds them there, or in the venv named by TAVI_BENCH_PEERS.
set -uo pipefail
cd "$(dirname "$0")/.."
venv=${1:-bench/.venv-peers}
python=${PYTHON:-$(command -v .venv/bin/python || command -v python3.13 || command -v python3)}
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv" || exit 1
"$venv/bin/pip" install --quiet --upgrade pip
"$venv/bin/pip" install --quiet "ssqueezepy==0.6.6" || { echo "ssqueezepy did not install" >&2; exit 1; }
# fcwt builds from source against FFTW's single-precision library; when that
# fails the benchmark skips it.
# Its package imports matplotlib at import time.
if "$venv/bin/pip" install --quiet "fcwt==0.1.18" matplotlib && "$venv/bin/python" -c "import fcwt"; then
    echo "fcwt installed"
else
    echo "fcwt could not be installed on this machine; bench/run.py will skip it" >&2
fi
"$venv/bin/python" -c "import ssqueezepy; print('ssqueezepy', ssqueezepy.__version__)"
