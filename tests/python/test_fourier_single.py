"""fsst in single precision (dtype=numpy.complex64): the ifsst round trip, its
agreement with the double-precision transform, exact power-of-two scaling over
the whole double range, and the limits of float storage."""

import numpy as np
import pytest

import tavi
from fourier_helpers import row_weights, window


def signal(kind, n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    if kind == "noise":
        return rng.standard_normal(n)
    if kind == "chirp":
        return np.cos(2 * np.pi * (0.02 * t + 0.3 * t * t / n) + rng.uniform(0, 2 * np.pi))
    # Tones at random frequencies and phases over a little noise.
    f = rng.uniform(0.01, 0.49, 3)
    phase = rng.uniform(0, 2 * np.pi, 3)
    return np.cos(2 * np.pi * f[:, None] * t + phase[:, None]).sum(0) + 0.01 * rng.standard_normal(n)


CASES = [(kind, name, length, n, seed)
         for seed, (kind, name, length, n) in enumerate([
             ("noise", "hann", 256, 3000), ("noise", "kaiser", 33, 1001), ("noise", "gaussian", 100, 2048),
             ("chirp", "hann", 64, 4099), ("chirp", "hamming", 255, 2500), ("chirp", "kaiser", 128, 1500),
             ("tones", "hann", 512, 4096), ("tones", "gaussian", 31, 777), ("tones", "hamming", 1024, 5000),
             ("noise", "hamming", 2, 300), ("tones", "kaiser", 3, 200)])]


@pytest.mark.parametrize("kind, name, length, n, seed", CASES)
@pytest.mark.parametrize("order", [1, 2])
def test_round_trip_within_a_millionth_in_both_precisions(kind, name, length, n, seed, order):
    x = signal(kind, n, seed)
    w = window(name, length)
    scale = np.abs(x).max()
    for dtype, limit in ((np.complex128, 1e-12), (np.complex64, 1e-6)):
        spectrum = tavi.fsst(x, 1000.0, w, 0.0, dtype=dtype, order=order)[0]
        assert spectrum.dtype == dtype
        restored = tavi.ifsst(spectrum, w)
        assert np.abs(restored - x).max() <= limit * scale, dtype


@pytest.mark.parametrize("kind, name, length, n, seed", CASES[:6])
def test_single_precision_agrees_with_double_to_float_rounding(kind, name, length, n, seed):
    x = signal(kind, n, seed)
    w = window(name, length)
    double = tavi.fsst(x, 1000.0, w)[0]
    single = tavi.fsst(x, 1000.0, w, dtype=np.complex64)[0]
    # Column sums (the inverse's) agree to float rounding of the column's mass;
    # entries too, except the few cells that float rounding moves across a
    # row boundary or the threshold.
    c = row_weights(length)[:, None]
    np.testing.assert_allclose((c * single.real).sum(0), (c * double.real).sum(0), rtol=0,
                               atol=1e-6 * (c * np.abs(double)).sum(0).max())
    close = np.abs(single - double) <= 1e-5 * np.abs(double).max()
    assert close.mean() > 0.98


@pytest.mark.parametrize("k", [-1060, -900, -500, -126, -40, 0, 40, 90, 130, 500, 900, 980])
def test_power_of_two_amplitudes_scale_exactly(k):
    # The frames are scaled into float's range before the FFT, so every
    # amplitude whose result float can store gives the same float digits.
    x = signal("noise", 400, 5)
    w = tavi.windows.hann(64)
    base = tavi.fsst(x, 1000.0, w, 0.0, dtype=np.complex64)[0]
    if k >= 130:  # beyond float's range: refused
        with pytest.raises(ValueError, match="exceed single precision's range"):
            tavi.fsst(np.ldexp(x, k), 1000.0, w, 0.0, dtype=np.complex64)
        return
    scaled = tavi.fsst(np.ldexp(x, k), 1000.0, w, 0.0, dtype=np.complex64)[0]
    if k >= -100:  # the result itself is within float's normal range
        np.testing.assert_array_equal(scaled, np.ldexp(base.real, k) + 1j * np.ldexp(base.imag, k))
        restored = tavi.ifsst(scaled, w)
        assert np.abs(np.ldexp(restored, -k) - x).max() <= 1e-6 * np.abs(x).max()
    else:
        # Below float's range: stored as float's subnormals or zeros, never garbage.
        assert np.all(np.isfinite(scaled))
        assert np.abs(scaled).max() <= np.ldexp(1.0, k + 12)


@pytest.mark.parametrize("amplitude", [1e38, 1e60, 1e300, 1e307])
def test_results_beyond_float_range_are_an_error(amplitude):
    x = amplitude * signal("tones", 300, 1) / 3
    with pytest.raises(ValueError, match="exceed single precision's range"):
        tavi.fsst(x, 1000.0, tavi.windows.hann(32), dtype=np.complex64)


@pytest.mark.parametrize("window_scale", [1e-200, 1e200])
def test_windows_far_from_unit_scale(window_scale):
    # Signal and window magnitudes whose product is ordinary: computed in float.
    x = signal("chirp", 600, 3) / window_scale
    w = tavi.windows.hann(48) * window_scale
    single = tavi.fsst(x, 1000.0, w, 0.0, dtype=np.complex64)[0]
    assert np.abs(tavi.ifsst(single, w) - x).max() <= 1e-6 * np.abs(x).max()
    double = tavi.fsst(x, 1000.0, w, 0.0)[0]
    c = row_weights(48)[:, None]
    np.testing.assert_allclose((c * single.real).sum(0), (c * double.real).sum(0), rtol=0,
                               atol=1e-6 * (c * np.abs(double)).sum(0).max())


def test_threshold_and_statistics_in_single_precision():
    # A quiet stretch below the threshold: dropped in both precisions alike,
    # and the dropped share (the warning) is reported for both.
    x = signal("tones", 2000, 2)
    x[1000:] *= 1e-9
    w = tavi.windows.hann(64)
    for dtype in (np.complex128, np.complex64):
        with pytest.warns(RuntimeWarning, match="threshold"):
            s = tavi.fsst(x, 1000.0, w, 1.0, dtype=dtype)[0]
        assert np.all(s[:, 1100:] == 0)
    # Threshold zero keeps every cell of a quiet signal however small.
    tiny = 1e-30 * signal("tones", 500, 4)
    s = tavi.fsst(tiny, 1000.0, w, 0.0, dtype=np.complex64)[0]
    assert np.abs(tavi.ifsst(s, w) - tiny).max() <= 1e-6 * np.abs(tiny).max()


@pytest.mark.parametrize("quiet", [1e-5, 1e-16, 1e-18, 1e-25, 1e-35])
def test_loud_and_quiet_stretches_each_restored_to_their_own_scale(quiet):
    # Columns of ordinary magnitude are squeezed in float; those whose squared
    # bins fall far below the loudest frames' (here the quiet half's beyond
    # about 1e-15) are squeezed in double. Both kinds in one call, each
    # restored to a millionth of its own scale.
    n, length = 4000, 64
    x = signal("tones", n, 6)
    x[n // 2:] *= quiet
    w = tavi.windows.hann(length)
    restored = tavi.ifsst(tavi.fsst(x, 1000.0, w, 0.0, dtype=np.complex64)[0], w)
    for part in (slice(0, n // 2 - length), slice(n // 2 + length, n)):
        assert np.abs(restored[part] - x[part]).max() <= 1e-6 * np.abs(x[part]).max()
