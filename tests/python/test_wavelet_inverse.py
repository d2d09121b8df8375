"""The weighted squeeze (wsst(..., preserve_inverse=True)) and the accuracy of
iwsst on it: tones over a fine frequency grid, a chirp, white noise, and the
middle-of-the-axis weight against the admissibility constant."""

import numpy as np
import pytest
from scipy.integrate import quad

import tavi
from test_wavelet import CENTRE, model_scales, mother

FS = 1000.0
WAVELETS = ("amor", "bump")
LENGTHS = (2048, 16384)


def middle(n):
    """The middle 80 % of a record."""
    return slice(n // 10, n - n // 10)


def weighted_inverse(x, wavelet, **kwargs):
    S, f, _ = tavi.wsst(x, FS, wavelet, preserve_inverse=True, **kwargs)
    return S, f, tavi.iwsst(S, f, wavelet)


def relative_error(y, x):
    return np.linalg.norm(y - x) / np.linalg.norm(x)


# ------------------------------------------------------------ the option

def test_default_is_the_plain_squeeze_and_axes_agree():
    rng = np.random.default_rng(11)
    x = rng.standard_normal(700)
    plain = tavi.wsst(x, FS)
    for a, b in zip(plain, tavi.wsst(x, FS, preserve_inverse=False)):
        np.testing.assert_array_equal(a, b)
    weighted = tavi.wsst(x, FS, preserve_inverse=True)
    np.testing.assert_array_equal(weighted[1], plain[1])
    np.testing.assert_array_equal(weighted[2], plain[2])
    assert weighted[0].shape == plain[0].shape
    assert not np.array_equal(weighted[0], plain[0])
    with pytest.raises(TypeError):
        tavi.wsst(x, FS, "amor", 32, 1e-6, None, 1, np.complex128, None, True)  # keyword-only


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_picture_hardly_changes(wavelet):
    """Where a tone's energy lands is the same; its magnitude there changes by
    the ratio of neighbouring scales' weights only."""
    n = 4096
    t = np.arange(n) / FS
    x = np.cos(2 * np.pi * 125.0 * t)
    plain, f, _ = tavi.wsst(x, FS, wavelet)
    weighted, _, _ = tavi.wsst(x, FS, wavelet, preserve_inverse=True)
    m = middle(n)
    np.testing.assert_array_equal(np.abs(plain[:, m]).argmax(axis=0), np.abs(weighted[:, m]).argmax(axis=0))


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_middle_weight_is_the_admissibility_constant(wavelet):
    """In the middle of the axis every coefficient W of scale a_i moved to bin k
    is added times sqrt(f_i) N / q_k, with N = 2 h / (sqrt(w0 / 2 pi) J), h the
    grid's log step and J the integral of psi(u) / u (quad here). So the
    column sums of the spectrum weighted by iwsst's own bin weights q_k equal
    N sum_i sqrt(f_i) W(a_i, t) over the cells above the threshold."""
    n, voices, fs = 1024, 32, 100.0
    t = np.arange(n)
    x = np.cos(2 * np.pi * 30 / n * t) + 0.5 * np.cos(2 * np.pi * 120 / n * t + 1.0)
    tau = 1e-3
    S, f, _ = tavi.wsst(x, fs, wavelet, voices, tau, preserve_inverse=True)
    q = tavi.iwsst(np.eye(len(f), dtype=complex), f, wavelet)  # iwsst's weight of each bin

    w0 = CENTRE[wavelet]
    scales = model_scales(n, voices, w0)
    omega = 2 * np.pi * np.fft.fftfreq(n)
    psi = np.sqrt(scales[:, None] / fs) * mother(wavelet, scales[:, None] * omega)
    psi[:, omega <= 0] = 0
    W = np.fft.ifft(np.fft.fft(x) * psi, axis=1)
    W[np.abs(W) <= tau] = 0
    f_scale = fs * w0 / (2 * np.pi) / scales
    lo, hi = (w0 - 1, w0 + 1) if wavelet == "bump" else (1e-3, 60.0)
    J = quad(lambda u: mother(wavelet, np.array([u]))[0] / u, lo, hi, epsabs=1e-15, epsrel=1e-13,
             limit=400)[0]
    h = np.log(scales[-1] / scales[0]) / (len(scales) - 1)
    N = 2 * h / (np.sqrt(w0 / (2 * np.pi)) * J)
    expected = N * (np.sqrt(f_scale) @ W)
    got = S.T @ q
    # The sum over the scales is a rectangle rule of J / h: exact to 1e-7 for
    # the Morlet, rippling by about 2e-4 for the bump on 32 voices.
    tol = 3e-6 if wavelet == "amor" else 5e-4
    np.testing.assert_allclose(got, expected, rtol=0, atol=tol * np.abs(expected).max())


# --------------------------------------------------------------- accuracy

def tone_groups(count=210, low=0.02, high=0.48, ratio=1.5):
    """Geometric grid of `count` frequencies (fractions of FS), in groups of
    tones `ratio` apart or more, each group one call."""
    grid = np.geomspace(low, high, count)
    stride = int(np.ceil((count - 1) * np.log(ratio) / np.log(high / low)))
    return [grid[i::stride] for i in range(stride)]


def tone_gains(wavelet, n):
    """Complex gain of every tone over the middle 80 %, by least squares on the
    cosines and sines of all the tones of its call (tones far enough apart
    that their cells hardly mix: 1.5 for the bump, whose support is
    4 < u < 6, 2.5 for the Morlet). |gain - 1| bounds the tone's relative error. The tones are periodic
    in the record (DFT bins): the transform is circular, and a tone with a
    fractional number of periods would carry a jump whose content below the
    grid's lowest frequency no wavelet inverse returns.

    Returns rows (frequency / FS, |gain - 1|), one per tone, and the largest
    relative error of a call's whole reconstruction."""
    rng = np.random.default_rng(n)
    t = np.arange(n) / FS
    m = middle(n)
    rows = []
    worst_call = 0.0
    for group in tone_groups(ratio=1.5 if wavelet == "bump" else 2.5):
        freqs = np.round(group * n) / n * FS
        phases = rng.uniform(0, 2 * np.pi, len(freqs))
        analytic = np.exp(1j * (2 * np.pi * freqs[:, None] * t + phases[:, None]))
        x = analytic.real.sum(axis=0)
        _, _, y = weighted_inverse(x, wavelet)
        basis = np.concatenate([analytic.real, -analytic.imag])[:, m].T
        coef = np.linalg.lstsq(basis, y[m], rcond=None)[0]
        gains = coef[: len(freqs)] + 1j * coef[len(freqs):]
        rows += list(zip(freqs / FS, np.abs(gains - 1)))
        worst_call = max(worst_call, relative_error(y[m], x[m]))
    return np.array(rows), worst_call


def linear_chirp(n):
    """A cosine whose frequency rises linearly from 0.05 to 0.45 FS over the record."""
    t = np.arange(n) / FS
    duration = n / FS
    return np.cos(2 * np.pi * (0.05 * FS * t + 0.40 * FS / (2 * duration) * t**2))


def reachable(x, f):
    """x less its content below the axis's lowest frequency f[0] (the record's
    mean and first DFT bin), which the wavelets, zero at 0 Hz and centred no
    lower than two cycles per record, cannot see. The lowest row lies on the
    DFT bin of two cycles per record, which the inverse returns: it is kept,
    whichever way f[0] rounds."""
    n = len(x)
    X = np.fft.rfft(x)
    X[np.fft.rfftfreq(n, 1 / FS) < f[0] * (1 - 1e-9)] = 0
    return np.fft.irfft(X, n)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("wavelet", WAVELETS)
def test_tones_over_a_fine_frequency_grid(wavelet, n):
    rows, worst_call = tone_gains(wavelet, n)
    assert worst_call <= 1e-2
    assert len(rows) >= 200
    for low, high, bound in [(0.02, 0.05, 1e-3), (0.05, 0.40, 1e-3), (0.40, 0.481, 1e-2)]:
        part = rows[(rows[:, 0] >= low) & (rows[:, 0] < high)]
        assert len(part) > 10
        assert part[:, 1].max() <= bound, (low, high, part[:, 1].max())
    if wavelet == "bump":
        # The bump's sum over the scales ripples by 5.3e-4 peak to peak with
        # the grid's period; the weighted squeeze's constant, the ripple's
        # midrange, leaves half of it (2.6e-4; 3.6e-4 from the value at a
        # bin's centre).
        part = rows[(rows[:, 0] >= 0.05) & (rows[:, 0] < 0.40)]
        assert part[:, 1].max() <= 3e-4


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("wavelet", WAVELETS)
def test_linear_chirp(wavelet, n):
    x = linear_chirp(n)
    _, _, y = weighted_inverse(x, wavelet)
    m = middle(n)
    assert relative_error(y[m], x[m]) <= 2e-3


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_white_noise(wavelet, n, seed):
    """Compared with what the axis can reach (see reachable)."""
    x = np.random.default_rng(seed).standard_normal(n)
    _, f, y = weighted_inverse(x, wavelet)
    m = middle(n)
    assert relative_error(y[m], reachable(x, f)[m]) <= 0.03


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_nyquist_tone(wavelet):
    n = 1024
    x = np.cos(np.pi * np.arange(n))
    _, _, y = weighted_inverse(x, wavelet)
    np.testing.assert_allclose(y, x, rtol=0, atol=1e-3)
