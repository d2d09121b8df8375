"""The patient planner against the default (measuring) one: the same transforms
with the plans each leaves in its wisdom, side by side.

Each planner first gets a wisdom directory of its own (XDG_CACHE_HOME), made
fresh by one process that calls every case once and waits for the background
planner (`tavi._finish_fft_plans`); its time is printed, since that planning
is what the patient plans cost, once per machine. Then every case runs in
fresh subprocesses, one planner after the other and in reversed order every
other round, `--rounds` rounds; each subprocess prints the median of
`--repeat` calls after a first one. Printed per case and thread count: the
medians over the rounds and the median of the rounds' own ratios, patient /
measure (below 1: the patient plans are faster).

    PYTHONPATH=build/dev-main:python .venv/bin/python bench/planners.py \\
        [--rounds 3] [--repeat 9] [--threads 1,2]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

FS = 1000.0
CASES = {
    "wsst amor N=65536": ("wsst", 2**16, "complex128"),
    "wsst(complex64) amor N=65536": ("wsst", 2**16, "complex64"),
    "fsst hann(256) N=131072": ("fsst", 2**17, "complex128"),
    "fsst(complex64) hann(256) N=131072": ("fsst", 2**17, "complex64"),
}
PLANNERS = ("measure", "patient")


def transform(case):
    """The call of a case, on the benchmark's signal (white noise)."""
    import numpy as np

    import tavi

    kind, n, dtype = CASES[case]
    x = np.random.default_rng(3).standard_normal(n)
    dtype = getattr(np, dtype)
    if kind == "wsst":
        return lambda: tavi.wsst(x, FS, "amor", 32, dtype=dtype)
    window = tavi.windows.hann(256)
    return lambda: tavi.fsst(x, FS, window, dtype=dtype)


def child(spec):
    """In a fresh subprocess: warms the wisdom, or times one case."""
    import tavi

    if spec["task"] == "wisdom":
        start = time.perf_counter()
        for case in CASES:
            transform(case)()
        tavi._finish_fft_plans()
        print(json.dumps({"seconds": time.perf_counter() - start}))
        return
    call = transform(spec["case"])
    call()
    times = []
    for _ in range(spec["repeat"]):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    print(json.dumps({"median": statistics.median(times)}))


def run_child(spec, home, planner, threads):
    env = dict(os.environ, XDG_CACHE_HOME=home, TAVI_FFTW_PLANNER=planner, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", json.dumps(spec)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--threads", default="1,2", help="thread counts (default 1,2)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    if args.rounds < 1 or args.repeat < 1:
        parser.error("--rounds and --repeat must be at least 1")
    threads = [int(t) for t in args.threads.split(",")]
    with tempfile.TemporaryDirectory(prefix="tavi-planners-") as scratch:
        homes = {planner: os.path.join(scratch, planner) for planner in PLANNERS}
        for planner, home in homes.items():
            os.makedirs(home)
            made = run_child({"task": "wisdom"}, home, planner, max(threads))
            print(f"wisdom of {planner}: {made['seconds']:.1f} s (every case once, then the background plans)")
        print(f"{'case':<38s}{'threads':>8s}{'measure':>10s}{'patient':>10s}{'ratio':>8s}  rounds")
        for case in CASES:
            for count in threads:
                medians = {planner: [] for planner in PLANNERS}
                for round_ in range(args.rounds):
                    order = PLANNERS if round_ % 2 == 0 else PLANNERS[::-1]
                    for planner in order:
                        got = run_child({"task": "time", "case": case, "repeat": args.repeat}, homes[planner],
                                        planner, count)
                        medians[planner].append(got["median"])
                ratios = [p / m for p, m in zip(medians["patient"], medians["measure"])]
                print(f"{case:<38s}{count:>8d}{1e3 * statistics.median(medians['measure']):9.1f}m"
                      f"{1e3 * statistics.median(medians['patient']):9.1f}m{statistics.median(ratios):8.3f}  "
                      + " ".join(f"{r:.3f}" for r in ratios))


if __name__ == "__main__":
    main()
