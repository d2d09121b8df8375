"""How exactly iwsst inverts the weighted squeeze (wsst(preserve_inverse=True)):
the worst figures over the cases of tests/python/test_wavelet_inverse.py, for
both wavelets and both lengths (fs = 1000 Hz, the middle 80 % of the record).

  - tones: the largest |gain - 1| of 210 tones from 0.02 to 0.48 fs (on DFT
    bins, random phases, fitted jointly in groups), per frequency band;
  - a linear chirp from 0.05 to 0.45 fs: relative error;
  - white noise, seeds 1-4: the largest relative error against the noise less
    its content below the axis's lowest frequency.

    PYTHONPATH=build/dev-main:python .venv/bin/python bench/inverse_accuracy.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import test_wavelet_inverse as cases  # noqa: E402  (the tests' own helpers)

BANDS = [(0.02, 0.40), (0.40, 0.45), (0.45, 0.481)]


def tone_errors(wavelet, n):
    rows, _ = cases.tone_gains(wavelet, n)
    return [rows[(rows[:, 0] >= lo) & (rows[:, 0] < hi), 1].max() for lo, hi in BANDS]


def chirp_error(wavelet, n):
    x = cases.linear_chirp(n)
    _, _, y = cases.weighted_inverse(x, wavelet)
    m = cases.middle(n)
    return cases.relative_error(y[m], x[m])


def noise_error(wavelet, n, seeds=(1, 2, 3, 4)):
    worst = 0.0
    for seed in seeds:
        x = np.random.default_rng(seed).standard_normal(n)
        _, f, y = cases.weighted_inverse(x, wavelet)
        m = cases.middle(n)
        worst = max(worst, cases.relative_error(y[m], cases.reachable(x, f)[m]))
    return worst


def main():
    bands = "  ".join(f"{lo:.2f}-{min(hi, 0.48):.2f} fs" for lo, hi in BANDS)
    print(f"wavelet      N   tones |gain - 1| ({bands})   chirp     noise")
    for wavelet in cases.WAVELETS:
        for n in cases.LENGTHS:
            tones = "  ".join(f"{e:12.2e}" for e in tone_errors(wavelet, n))
            print(f"{wavelet:7s} {n:6d}   {tones}   {chirp_error(wavelet, n):.2e}  {noise_error(wavelet, n):.3%}")


if __name__ == "__main__":
    main()
