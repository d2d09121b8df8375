"""Costs of wsst's options against the plain transform, side by side in one
process: the weighted squeeze (preserve_inverse=True) and the second-order
estimate (order=2). The calls alternate, each timed `--repeat` times, and
the ratio of their medians is printed (the machine may be shared: compare
ratios, not times).

    .venv/bin/python bench/wsst_weighted.py [--repeat 9]
"""

import argparse
import statistics
import time

import numpy as np

import tavi

CONTENDERS = {
    "plain": {},
    "weighted": {"preserve_inverse": True},
    "order 2": {"order": 2},
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--lengths", type=int, nargs="+", default=[2048, 16384, 2**16])
    args = parser.parse_args()
    rng = np.random.default_rng(5)
    names = list(CONTENDERS)
    print("case              " + "".join(f"{name:>11s}" for name in names) + "   ratios to plain")
    for wavelet in ("amor", "bump"):
        for n in args.lengths:
            x = rng.standard_normal(n)
            times = {name: [] for name in names}
            for name in names:
                tavi.wsst(x, 1000.0, wavelet, **CONTENDERS[name])  # warm-up
            for _ in range(args.repeat):
                for name in names:
                    start = time.perf_counter()
                    tavi.wsst(x, 1000.0, wavelet, **CONTENDERS[name])
                    times[name].append(time.perf_counter() - start)
            medians = {name: statistics.median(times[name]) for name in names}
            ratios = "  ".join(f"{name}: {medians[name] / medians['plain']:.3f}" for name in names[1:])
            print(f"{wavelet:5s} N={n:<8d}  " + "".join(f"{medians[name]:11.4f}" for name in names)
                  + "   " + ratios)


if __name__ == "__main__":
    main()
