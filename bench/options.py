"""Costs of the transforms' options against the plain transforms, side by side
in one process: for wsst the weighted squeeze (preserve_inverse=True) and the
second-order estimate (order=2), for fsst the second-order estimate. The calls
of each option are timed against plain calls in a series of their own (so that
no option's call follows another option's, whose memory and caches differ):
the two alternate, in reversed order every other round, `--repeat` rounds.
Printed for each option: the medians, their ratio ("ratio"), and the median of
the rounds' own ratios ("rounds") with its quartiles. A round's two calls run
within a second of each other, so its ratio is the least disturbed by a host
whose speed drifts (the machine may be shared: compare ratios, not times).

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
    """Times each option against plain, in a series of its own: the two calls
    alternate, in reversed order every other round; prints the medians and the
    ratios to plain."""
    plain = contenders["plain"]
    for name, options in contenders.items():
        if name == "plain":
            continue
        pair = {"plain": plain, name: options}
        for kwargs in pair.values():
            call(**kwargs)  # warm-up (plans, pages)
        times = {"plain": [], name: []}
        for round_ in range(repeat):
            for which in (("plain", name) if round_ % 2 == 0 else (name, "plain")):
                start = time.perf_counter()
                call(**pair[which])
                times[which].append(time.perf_counter() - start)
        medians = {which: statistics.median(times[which]) for which in times}
        low, middle, high = quartiles([t / p for t, p in zip(times[name], times["plain"])])
        print(f"{label:<22s}{name:<10s}{medians['plain']:10.4f}{medians[name]:10.4f}"
              f"{medians[name] / medians['plain']:10.3f}{middle:10.3f}  [{low:.3f}, {high:.3f}]")


def header():
    print(f"{'case':<22s}{'option':<10s}{'plain':>10s}{'option':>10s}{'ratio':>10s}{'rounds':>10s}  quartiles")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--lengths", type=int, nargs="+", default=[2048, 16384, 2**16],
                        help="signal lengths of wsst")
    parser.add_argument("--fsst-lengths", type=int, nargs="+", default=[2**14, 2**17],
                        help=f"signal lengths of fsst (hann({FSST_WINDOW}))")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    rng = np.random.default_rng(5)
    header()
    for wavelet in ("amor", "bump"):
        for n in args.lengths:
            x = rng.standard_normal(n)
            compare(f"wsst {wavelet} N={n}", lambda **o: tavi.wsst(x, 1000.0, wavelet, **o), WSST_CONTENDERS,
                    args.repeat)
    window = tavi.windows.hann(FSST_WINDOW)
    header()
    for n in args.fsst_lengths:
        x = rng.standard_normal(n)
        compare(f"fsst N={n}", lambda **o: tavi.fsst(x, 1000.0, window, **o), FSST_CONTENDERS, args.repeat)


if __name__ == "__main__":
    main()
