"""Speed and memory of tavi's transforms against the floor of their work.

Each case times tavi and its floor side by side in one process (median of
--repeat runs) and prints their ratio; the peak memory a call adds is measured
in a fresh subprocess per case, as the growth of the resident-set high-water
mark over the resident size just before the call. Thread scaling runs the same
transform in subprocesses with OMP_NUM_THREADS=1 and with the default.

    .venv/bin/python bench/run.py            # every case, a few minutes
    .venv/bin/python bench/run.py --repeat 3 # quicker, noisier
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy.fft

import tavi
import tavi.windows

FSST_N = 2**17
FSST_WINDOW = 256
WSST_N = 2**16
WSST_VOICES = 32
# The scale grid spans n/4 : 1 in scale, num_voices steps per octave.
WSST_ROWS = int(np.ceil(WSST_VOICES * np.log2(WSST_N / 4)))
CORES = os.cpu_count() or 1
MB = 1024 * 1024


def test_signal(n, fs=1.0):
    """Two crossing chirps and a little noise: every row of the grid takes part."""
    rng = np.random.default_rng(7)
    t = np.arange(n) / n
    x = np.cos(2 * np.pi * (0.05 * n * t + 0.15 * n * t * t))
    x += 0.5 * np.cos(2 * np.pi * (0.4 * n * t - 0.15 * n * t * t))
    return x + 0.01 * rng.standard_normal(n)


def median_time(fn, repeat):
    """Median wall time of fn() over `repeat` runs, after one warm-up run."""
    fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def make_case(name):
    """(tavi call, floor call, size in bytes of tavi's result) for one case."""
    if name in ("fsst", "ifsst"):
        x, w = test_signal(FSST_N), tavi.windows.hann(FSST_WINDOW)
        if name == "fsst":
            frames = np.zeros((2 * FSST_N, FSST_WINDOW))
            floor = lambda: scipy.fft.rfft(frames, axis=1, workers=CORES)
            rows = FSST_WINDOW // 2 + 1
            return (lambda: tavi.fsst(x, 1000.0, w)), floor, rows * FSST_N * 16 + (rows + FSST_N) * 8
        s = tavi.fsst(x, 1000.0, w)[0]
        return (lambda: tavi.ifsst(s, w)), (lambda: s.real.sum(axis=0)), FSST_N * 8
    if name in ("wsst", "iwsst"):
        x = test_signal(WSST_N)
        if name == "wsst":
            rows = WSST_ROWS
            grid = np.zeros((2 * rows, WSST_N), dtype=np.complex128)
            floor = lambda: scipy.fft.ifft(grid, axis=1, workers=CORES)
            return ((lambda: tavi.wsst(x, 1000.0, num_voices=WSST_VOICES)), floor,
                    rows * WSST_N * 16 + (rows + WSST_N) * 8)
        s, f, _ = tavi.wsst(x, 1000.0, num_voices=WSST_VOICES)
        weights = np.gradient(f) / np.sqrt(f)
        return (lambda: tavi.iwsst(s, f)), (lambda: s.T @ weights), WSST_N * 8
    raise ValueError(name)


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def child_peak(name):
    """Runs in a fresh process: the peak memory one tavi call adds, in bytes."""
    call, _, result_bytes = make_case(name)
    with open("/proc/self/clear_refs", "w") as f:  # resets the high-water mark
        f.write("5")
    before = rss_kib("VmRSS")
    result = call()  # keep the result alive: it is part of the peak
    added = (rss_kib("VmHWM") - before) * 1024
    del result
    print(json.dumps({"added": added, "result": result_bytes}))


def child_time(name, repeat):
    """Runs in a fresh process (for a given OMP_NUM_THREADS): tavi's median time."""
    call, _, _ = make_case(name)
    print(json.dumps({"time": median_time(call, repeat)}))


def run_child(args, env_extra=None):
    env = dict(os.environ, **(env_extra or {}))
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, env=env,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per measurement (median)")
    parser.add_argument("--cases", default="fsst,wsst,ifsst,iwsst")
    parser.add_argument("--child-peak", help=argparse.SUPPRESS)
    parser.add_argument("--child-time", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_peak:
        return child_peak(args.child_peak)
    if args.child_time:
        return child_time(args.child_time, args.repeat)

    limits = {"fsst": 1.5, "wsst": 1.5, "ifsst": 2.0, "iwsst": 2.0}
    print(f"tavi benchmark: {CORES} cores, numpy {np.__version__}, scipy {scipy.__version__}, "
          f"median of {args.repeat} runs")
    print(f"{'case':6s} {'tavi s':>8s} {'floor s':>8s} {'ratio':>6s} {'target':>7s}  "
          f"{'added MB':>9s} {'result MB':>9s} {'mem limit MB':>12s}  ok")
    all_ok = True
    for name in args.cases.split(","):
        call, floor, _ = make_case(name)
        t_floor = median_time(floor, args.repeat)
        t_tavi = median_time(call, args.repeat)
        # Measure the floor again after tavi so drift of the machine shows in both.
        t_floor = min(t_floor, median_time(floor, args.repeat))
        del call, floor
        mem = run_child(["--child-peak", name])
        if name in ("fsst", "wsst"):
            mem_limit = 1.3 * mem["result"] + 64 * MB
        else:
            spectrum = ((FSST_WINDOW // 2 + 1) * FSST_N if name == "ifsst" else WSST_ROWS * WSST_N) * 16
            mem_limit = mem["result"] + 0.1 * spectrum
        ratio = t_tavi / t_floor
        ok = ratio <= limits[name] and mem["added"] <= mem_limit
        all_ok &= ok
        print(f"{name:6s} {t_tavi:8.3f} {t_floor:8.3f} {ratio:6.2f} {limits[name]:6.1f}x  "
              f"{mem['added'] / MB:9.1f} {mem['result'] / MB:9.1f} {mem_limit / MB:12.1f}  "
              f"{'yes' if ok else 'NO'}")
    for name in ("fsst", "wsst"):
        if name not in args.cases.split(","):
            continue
        one = run_child(["--child-time", name, "--repeat", str(args.repeat)], {"OMP_NUM_THREADS": "1"})
        default = run_child(["--child-time", name, "--repeat", str(args.repeat)])
        speedup = one["time"] / default["time"]
        ok = speedup >= 1.7
        all_ok &= ok
        print(f"{name} threads: 1 thread {one['time']:.3f} s, default ({CORES}) {default['time']:.3f} s, "
              f"speed-up {speedup:.2f} (target >= 1.7)  {'yes' if ok else 'NO'}")
    print("all targets met" if all_ok else "some targets missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
