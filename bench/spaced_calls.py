"""Calls of fsst and wsst made back to back and made seconds apart, with and
without TAVI_HUGE_PAGES=1, each setting in a fresh subprocess.

Every call writes a fresh result (the previous one is freed first). Back to
back, the memory of the freed result is taken again at once; after a pause a
virtual machine may have handed it back to its host, which must then provide
it again when the result is first written, and with huge pages that costs far
more. Prints the median and the slowest call of each case, in seconds.

    .venv/bin/python bench/spaced_calls.py [--calls 4] [--pause 3]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import tavi

kind, calls, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
if kind == "fsst":
    n = 2**17  # bench/run.py's case: a 258 MB result
    x = np.cos(2 * np.pi * 0.05 * np.arange(n)) + 0.5 * np.cos(2 * np.pi * 0.4 * np.arange(n))
    call = lambda: tavi.fsst(x, 1000.0, tavi.windows.hann(256))
else:
    n = 2**16  # a 448 MB result
    x = np.cos(2 * np.pi * 0.05 * np.arange(n)) + 0.5 * np.cos(2 * np.pi * 0.4 * np.arange(n))
    call = lambda: tavi.wsst(x, 1000.0, "amor", 32)
call()  # plans
times = []
for _ in range(calls):
    time.sleep(pause)
    start = time.perf_counter()
    result = call()
    times.append(time.perf_counter() - start)
    del result
print(json.dumps(times))
"""


def measure(kind, calls, pause, huge):
    env = dict(os.environ)
    env.pop("TAVI_HUGE_PAGES", None)
    if huge:
        env["TAVI_HUGE_PAGES"] = "1"
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(calls), str(pause)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=4)
    parser.add_argument("--pause", type=float, default=3.0, help="seconds between the spaced calls")
    args = parser.parse_args()
    print(f"{'case':34s} {'median':>8s} {'slowest':>8s}")
    for kind in ("fsst", "wsst"):
        for pause in (0.0, args.pause):
            for huge in (False, True):
                times = measure(kind, args.calls, pause, huge)
                label = f"{kind}, {'back to back' if pause == 0 else f'{pause:g} s apart'}, huge pages {'on' if huge else 'off'}"
                print(f"{label:34s} {statistics.median(times):8.3f} {max(times):8.3f}", flush=True)


if __name__ == "__main__":
    main()
