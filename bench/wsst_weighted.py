"""Cost of the weighted squeeze (wsst(..., preserve_inverse=True)) against the
plain one, side by side in one process: the two calls alternate, each timed
`--repeat` times, and the ratio of their medians is printed.

    .venv/bin/python bench/wsst_weighted.py [--repeat 9]
"""

import argparse
import statistics
import time

import numpy as np

import tavi


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    rng = np.random.default_rng(5)
    print("case                 plain s  weighted s  ratio")
    for wavelet in ("amor", "bump"):
        for n in (2048, 16384, 2**16):
            x = rng.standard_normal(n)
            times = {False: [], True: []}
            for weighted in (False, True):
                tavi.wsst(x, 1000.0, wavelet, preserve_inverse=weighted)  # warm-up
            for _ in range(args.repeat):
                for weighted in (False, True):
                    start = time.perf_counter()
                    tavi.wsst(x, 1000.0, wavelet, preserve_inverse=weighted)
                    times[weighted].append(time.perf_counter() - start)
            plain, weighted = (statistics.median(times[k]) for k in (False, True))
            print(f"{wavelet:5s} N={n:<8d}    {plain:8.4f}  {weighted:10.4f}  {weighted / plain:5.3f}")


if __name__ == "__main__":
    main()
