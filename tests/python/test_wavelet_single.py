"""wsst in single precision (dtype=numpy.complex64), whose wavelet transforms
run in float: agreement with the double-precision transform, the iwsst round
trip in both precisions, the options, exact power-of-two scaling over double's
range, sample rates far from 1, and the limits of float storage.

Every coefficient is computed to float precision, but a cell whose frequency
estimate lies within float rounding of a bin boundary may land in the
neighbouring bin: a few cells of the single-precision spectrum differ from the
double one by a whole coefficient. The tests therefore compare what such moves
leave alone (column sums of the plain squeeze, the weighted squeeze's inverse,
the round trip) tightly, and the cells by their share that agree."""

import numpy as np
import pytest

import tavi

FS = 1000.0
WAVELETS = ["amor", "bump"]


def signal(kind, n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / FS
    if kind == "tones":  # at random frequencies and phases
        f = rng.uniform(20.0, 400.0, 3)
        phase = rng.uniform(0.0, 2 * np.pi, 3)
        return np.cos(2 * np.pi * f[:, None] * t + phase[:, None]).sum(0)
    if kind == "chirp":
        return np.cos(2 * np.pi * (30.0 * t + 80.0 * t * t * FS / n) + rng.uniform(0.0, 2 * np.pi))
    return np.cos(2 * np.pi * (40.0 * t + 30.0 * t * t)) + 0.1 * rng.standard_normal(n)


SIGNALS = [("tones", 1000, 0), ("chirp", 2048, 1), ("noisy", 3001, 2), ("tones", 4099, 3)]


def both(x, wavelet, **options):
    double = tavi.wsst(x, FS, wavelet, 32, 0.0, **options)
    single = tavi.wsst(x, FS, wavelet, 32, 0.0, dtype=np.complex64, **options)
    assert single[0].dtype == np.complex64 and single[0].flags.f_contiguous
    np.testing.assert_array_equal(single[1], double[1])
    np.testing.assert_array_equal(single[2], double[2])
    return double[0], single[0], double[1]


@pytest.mark.parametrize("kind, n, seed", SIGNALS)
@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("preserve_inverse", [False, True])
@pytest.mark.parametrize("wavelet", WAVELETS)
def test_single_precision_agrees_with_double(kind, n, seed, wavelet, preserve_inverse, order):
    x = signal(kind, n, seed)
    S, S32, f = both(x, wavelet, preserve_inverse=preserve_inverse, order=order)
    largest = np.abs(S).max()
    if preserve_inverse:
        # The weighted squeeze's factors follow the estimate across bins, so
        # its inverse barely sees cells that move (the second-order estimate
        # moves many more of them).
        y = tavi.iwsst(S, f, wavelet)
        limit = 3e-6 if order == 1 else 1e-3
        assert np.abs(tavi.iwsst(S32, f, wavelet) - y).max() <= limit * np.abs(x).max()
    else:
        # Every coefficient lands in some bin: the column sums are those of
        # the transform itself, to float rounding.
        sums = S.sum(0)
        assert np.abs(S32.sum(0) - sums).max() <= 2e-6 * np.abs(sums).max()
    # Most cells agree to float rounding; the others are moved coefficients.
    close = np.abs(S32 - S) <= 1e-5 * largest
    assert close.mean() >= (0.99 if order == 1 else 0.9)


@pytest.mark.parametrize("kind, n, seed", SIGNALS[1:])
@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("preserve_inverse", [False, True])
@pytest.mark.parametrize("wavelet", WAVELETS)
def test_round_trip_is_as_good_in_single_precision(kind, n, seed, wavelet, preserve_inverse, order):
    x = signal(kind, n, seed)
    inner = slice(n // 8, n - n // 8)
    errors = []
    for dtype in (np.complex128, np.complex64):
        S, f, _ = tavi.wsst(x, FS, wavelet, 32, dtype=dtype, preserve_inverse=preserve_inverse, order=order)
        y = tavi.iwsst(S, f, wavelet)
        errors.append(np.linalg.norm(y[inner] - x[inner]) / np.linalg.norm(x[inner]))
    assert errors[1] <= 1.01 * errors[0] + 1e-5, errors


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("preserve_inverse", [False, True])
@pytest.mark.parametrize("wavelet", WAVELETS)
def test_options_in_single_precision(wavelet, preserve_inverse, order):
    x = signal("chirp", 3000, 7)
    options = dict(dtype=np.complex64, preserve_inverse=preserve_inverse, order=order)
    S, f, t = tavi.wsst(x, FS, wavelet, 16, **options)
    # Columns and hop only choose the columns of the same transforms.
    for hop, columns in [(3, None), (1, (100, 2900)), (7, (501, 2222))]:
        first, last = columns or (0, len(x))
        Sh, fh, th = tavi.wsst(x, FS, wavelet, 16, hop=hop, columns=columns, **options)
        np.testing.assert_array_equal(fh, f)
        np.testing.assert_array_equal(th, t[first:last:hop])
        np.testing.assert_array_equal(Sh, S[:, first:last:hop])
    # A band computes its scales as the whole transform does, so its rows are
    # the whole transform's but for the cells of the scales left out (as in
    # double precision).
    band = (40.0, 100.0)
    Sb, fb, _ = tavi.wsst(x, FS, wavelet, 16, freqrange=band, **options)
    rows = (f >= band[0]) & (f <= band[1])
    np.testing.assert_array_equal(fb, f[rows])
    if order == 2:
        # (the second-order estimates of scales further away reach into the
        # band in either precision): as the band in double precision
        double = tavi.wsst(x, FS, wavelet, 16, freqrange=band, preserve_inverse=preserve_inverse, order=2)[0]
        assert (np.abs(Sb - double) <= 1e-5 * np.abs(double).max()).mean() >= 0.9
    elif preserve_inverse:
        whole = tavi.iwsst(S, f, band, wavelet)
        limit = 1e-4 if wavelet == "amor" else 2e-3
        np.testing.assert_allclose(tavi.iwsst(Sb, fb, wavelet), whole, rtol=0, atol=limit * np.abs(whole).max())
    else:
        limit = 1e-6 if wavelet == "amor" else 1e-3
        np.testing.assert_allclose(Sb, S[rows], rtol=0, atol=limit * np.abs(S).max())


@pytest.mark.parametrize("k", [-1060, -900, -300, -140, -40, 0, 40, 90, 140, 600, 1000])
@pytest.mark.parametrize("order", [1, 2])
def test_power_of_two_amplitudes_scale_exactly(k, order):
    # The products are scaled into float's range by powers of two that follow
    # the signal's, so every amplitude whose result float can store gives the
    # same float digits, and the others are refused or stored as float's
    # subnormals and zeros, never as garbage.
    x = signal("noisy", 700, 5)
    base = tavi.wsst(x, FS, "amor", 16, 0.0, dtype=np.complex64, order=order)[0]
    scaled_signal = np.ldexp(x, k)
    if k >= 140:
        with pytest.raises(ValueError, match="^wsst: the spectrum's values exceed single precision's range"):
            tavi.wsst(scaled_signal, FS, "amor", 16, 0.0, dtype=np.complex64, order=order)
        return
    scaled, f, _ = tavi.wsst(scaled_signal, FS, "amor", 16, 0.0, dtype=np.complex64, order=order)
    if k >= -100:
        np.testing.assert_array_equal(scaled, np.ldexp(base.real, k) + 1j * np.ldexp(base.imag, k))
    else:
        assert np.all(np.isfinite(scaled))
        assert np.abs(scaled).max() <= np.ldexp(np.abs(base).max(), k + 1)
        # and double precision takes such a signal as it is
        double = tavi.wsst(scaled_signal, FS, "amor", 16, 0.0, order=order)[0]
        assert np.all(np.isfinite(double)) and np.abs(double).max() > 0.0


@pytest.mark.parametrize("fs", [1e-30, 1e-6, 1e6, 1e30])
@pytest.mark.parametrize("order", [1, 2])
def test_sample_rates_far_from_one(fs, order):
    # The derivatives grow with the sample rate (the second-order estimate's
    # with its square) and the coefficients with its inverse square root:
    # each is scaled into float's range on its own.
    x = signal("chirp", 1500, 9)
    S, f, _ = tavi.wsst(x, fs, "bump", 16, 0.0, order=order)
    S32, f32, _ = tavi.wsst(x, fs, "bump", 16, 0.0, order=order, dtype=np.complex64)
    np.testing.assert_array_equal(f32, f)
    sums = S.sum(0)
    assert np.abs(S32.sum(0) - sums).max() <= 2e-6 * np.abs(sums).max()
    assert (np.abs(S32 - S) <= 1e-5 * np.abs(S).max()).mean() >= (0.99 if order == 1 else 0.9)


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_a_transform_that_overflows_double_is_an_error_in_both_precisions(dtype):
    x = 1e306 * signal("tones", 1000, 4)
    with pytest.raises(ValueError, match="^wsst: the wavelet transform of the signal overflows"):
        tavi.wsst(x, FS, "amor", dtype=dtype)


@pytest.mark.parametrize("amplitude", [1e40, 1e100, 1e300])
def test_results_beyond_float_range_are_an_error(amplitude):
    x = amplitude * signal("tones", 800, 6)
    S = tavi.wsst(x, FS, "bump", 16)[0]  # fine in double
    assert np.all(np.isfinite(S))
    with pytest.raises(ValueError, match="use dtype complex128 or scale the signal down"):
        tavi.wsst(x, FS, "bump", 16, dtype=np.complex64)
