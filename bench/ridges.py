"""Ridge extraction against the fsst that made the spectrum, side by side.

A 2^20-sample signal (two crossing chirps, a tone, white noise at 0 dB) and
``hann(256)`` give a 129 x 2^20 spectrum; ``tavi.ridges`` extracts 3 ridges
from it with the default penalty and exclusion. Both calls are timed in the
same process, alternately, median of 5 runs after a warm-up. Target: the
ridges take at most as long as the fsst (ratio <= 1).

The search with the energy smoothing box that wavelet spectra get by
default (5 rows by 65 columns for 32 voices) is timed on the same spectrum
too, for its cost over the plain search.

    .venv/bin/python bench/ridges.py [--runs 5] [--dtype complex128|complex64]
"""

import argparse
import os
import statistics
import time

import numpy as np

import tavi


def signal(n, fs, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    duration = n / fs
    rising = 50.0 + 200.0 * t / duration
    phase = lambda f: 2.0 * np.pi * np.cumsum(f) / fs
    clean = (np.cos(phase(rising)) + np.cos(phase(300.0 - rising))
             + np.cos(2.0 * np.pi * 350.0 * t))
    return clean + rng.standard_normal(n) * np.sqrt(np.mean(clean ** 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--log2n", type=int, default=20)
    parser.add_argument("--dtype", default="complex128", choices=["complex128", "complex64"])
    args = parser.parse_args()

    fs = 1000.0
    x = signal(1 << args.log2n, fs)
    window = tavi.windows.hann(256)
    spectrum, frequencies, _ = tavi.fsst(x, fs, window)
    if args.dtype == "complex64":
        spectrum = np.asfortranarray(spectrum.astype(np.complex64))
    tavi.ridges(spectrum, frequencies, 3)  # warm-up

    box = (5, 65)
    fsst_times, ridge_times, smoothed_times = [], [], []
    for _ in range(args.runs):
        start = time.perf_counter()
        result = tavi.fsst(x, fs, window)
        fsst_times.append(time.perf_counter() - start)
        del result
        start = time.perf_counter()
        tavi.ridges(spectrum, frequencies, 3)
        ridge_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        tavi.ridges(spectrum, frequencies, 3, smoothing=box)
        smoothed_times.append(time.perf_counter() - start)

    f, r = statistics.median(fsst_times), statistics.median(ridge_times)
    s = statistics.median(smoothed_times)
    print(f"ridges benchmark: {os.cpu_count()} cores, spectrum {spectrum.shape[0]} x "
          f"{spectrum.shape[1]} {spectrum.dtype}, median of {args.runs} runs")
    print(f"fsst    {f:.3f} s")
    print(f"ridges  {r:.3f} s  (3 ridges)")
    print(f"ratio ridges / fsst = {r / f:.2f} (target <= 1): {'met' if r <= f else 'NOT met'}")
    print(f"ridges with smoothing={box}  {s:.3f} s: ratio to fsst {s / f:.2f}, "
          f"to the plain search {s / r:.2f}")


if __name__ == "__main__":
    main()
