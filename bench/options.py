"""Costs of the transforms' options against the plain transforms, side by side
in one process: for wsst the weighted squeeze (preserve_inverse=True) and the
second-order estimate (order=2), for fsst the second-order estimate. The calls
of one case alternate, each timed `--repeat` times (in reversed order every
other round, so that neither always follows the other), and two ratios are
printed for each option: of the medians, and the median of the rounds' own
ratios with its quartiles. A round's calls run within a second of each other,
so its ratio is the least disturbed by a host whose speed drifts (the machine
may be shared: compare ratios, not times).

    .venv/bin/python bench/options.py [--repeat 9] [--lengths 2048 16384 65536]
        [--fsst-lengths 16384 131072]
"""

import argparse
import statistics
import time

import numpy as np

import tavi

WSST_CONTENDERS = {
    "plain": {},
    "weighted": {"preserve_inverse": True},
    "order 2": {"order": 2},
}
FSST_CONTENDERS = {
    "plain": {},
    "order 2": {"order": 2},
}
FSST_WINDOW = 256  # the window of bench/run.py's fsst case


def quartiles(values):
    """The first quartile, the median and the third quartile of values."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4)
    return q1, q2, q3


def compare(label, call, contenders, repeat):
    """Times call(**options) for each contender, alternating; prints the medians and the ratios to plain."""
    names = list(contenders)
    for name in names:
        call(**contenders[name])  # warm-up (plans, pages)
    times = {name: [] for name in names}
    for round_ in range(repeat):
        for name in names if round_ % 2 == 0 else reversed(names):
            start = time.perf_counter()
            call(**contenders[name])
            times[name].append(time.perf_counter() - start)
    medians = {name: statistics.median(times[name]) for name in names}
    ratios = []
    for name in names[1:]:
        low, middle, high = quartiles([t / p for t, p in zip(times[name], times["plain"])])
        ratios.append(f"{name}: {medians[name] / medians['plain']:.3f} {middle:.3f} [{low:.3f}, {high:.3f}]")
    print(f"{label:<22s}" + "".join(f"{medians[name]:11.4f}" for name in names) + "   " + "  ".join(ratios))


def header(contenders):
    print("case                  " + "".join(f"{name:>11s}" for name in contenders)
          + "   ratios to plain: of the medians, median of the rounds' [quartiles]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--lengths", type=int, nargs="+", default=[2048, 16384, 2**16],
                        help="signal lengths of wsst")
    parser.add_argument("--fsst-lengths", type=int, nargs="+", default=[2**14, 2**17],
                        help=f"signal lengths of fsst (hann({FSST_WINDOW}))")
    args = parser.parse_args()
    rng = np.random.default_rng(5)
    header(WSST_CONTENDERS)
    for wavelet in ("amor", "bump"):
        for n in args.lengths:
            x = rng.standard_normal(n)
            compare(f"wsst {wavelet} N={n}", lambda **o: tavi.wsst(x, 1000.0, wavelet, **o), WSST_CONTENDERS,
                    args.repeat)
    window = tavi.windows.hann(FSST_WINDOW)
    header(FSST_CONTENDERS)
    for n in args.fsst_lengths:
        x = rng.standard_normal(n)
        compare(f"fsst N={n}", lambda **o: tavi.fsst(x, 1000.0, window, **o), FSST_CONTENDERS, args.repeat)


if __name__ == "__main__":
    main()
