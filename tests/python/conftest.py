"""Settings shared by the whole Python suite.

FFTW's measuring planner picks plans by timing them, so two processes (a test
and a Dask worker, a parent and a forked pool) can round differently; the
estimating planner picks the same plans everywhere, which the suite's
bit-for-bit comparisons across processes need, and it writes no wisdom into
the user's cache. The measuring planner and the wisdom file are tested on
their own, in subprocesses that set these variables themselves.
"""

import os

os.environ.setdefault("TAVI_FFTW_PLANNER", "estimate")
os.environ.setdefault("TAVI_FFTW_WISDOM", "0")
