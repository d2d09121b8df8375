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

FS = cases.FS
BANDS = [(0.02, 0.40), (0.40, 0.45), (0.45, 0.481)]


def tone_errors(wavelet, n):
    rng = np.random.default_rng(n)
    t = np.arange(n) / FS
    m = cases.middle(n)
    rows = []
    for group in cases.tone_groups(ratio=1.5 if wavelet == "bump" else 2.5):
        freqs = np.round(group * n) / n * FS
        phases = rng.uniform(0, 2 * np.pi, len(freqs))
        analytic = np.exp(1j * (2 * np.pi * freqs[:, None] * t + phases[:, None]))
        _, _, y = cases.weighted_inverse(analytic.real.sum(0), wavelet)
        basis = np.concatenate([analytic.real, -analytic.imag])[:, m].T
        c = np.linalg.lstsq(basis, y[m], rcond=None)[0]
        gains = c[: len(freqs)] + 1j * c[len(freqs):]
        rows += list(zip(freqs / FS, np.abs(gains - 1)))
    rows = np.array(rows)
    return [rows[(rows[:, 0] >= lo) & (rows[:, 0] < hi), 1].max() for lo, hi in BANDS]


def chirp_error(wavelet, n):
    t = np.arange(n) / FS
    duration = n / FS
    x = np.cos(2 * np.pi * (0.05 * FS * t + 0.40 * FS / (2 * duration) * t**2))
    _, _, y = cases.weighted_inverse(x, wavelet)
    m = cases.middle(n)
    return cases.relative_error(y[m], x[m])


def noise_error(wavelet, n, seeds=(1, 2, 3, 4)):
    worst = 0.0
    for seed in seeds:
        x = np.random.default_rng(seed).standard_normal(n)
        _, f, y = cases.weighted_inverse(x, wavelet)
        spectrum = np.fft.rfft(x)
        spectrum[np.fft.rfftfreq(n, 1 / FS) < f[0] * (1 - 1e-9)] = 0
        m = cases.middle(n)
        worst = max(worst, cases.relative_error(y[m], np.fft.irfft(spectrum, n)[m]))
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
