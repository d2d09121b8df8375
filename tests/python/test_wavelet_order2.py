"""wsst(order=2): the second-order estimate from the local linear-chirp model."""

import numpy as np
import pytest

import tavi

FS = 1000.0
WAVELETS = ("amor", "bump")


def near_share(S, f, f_true, columns):
    """Share of the squeezed energy of `columns` within one row of the true
    instantaneous frequency (nearest row on the logarithmic axis)."""
    E = np.abs(S[:, columns]) ** 2
    k = np.abs(np.log(f)[:, None] - np.log(f_true[columns])[None, :]).argmin(axis=0)
    near = np.abs(np.arange(len(f))[:, None] - k[None, :]) <= 1
    return (E * near).sum() / E.sum()


@pytest.mark.parametrize("preserve_inverse", [False, True])
@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("n, rate, f0", [(1024, 400.0, 30.0), (1024, 400.0, 2.0), (4096, 10.0, 5.0),
                                         (2048, 150.0, 20.0)])
def test_linear_chirp_is_sharper(wavelet, preserve_inverse, n, rate, f0):
    """The energy that lands more than one row from the chirp's frequency at
    least halves (the first-order share within one row is already 0.77 to
    0.999 for these chirps, so it cannot double), in the columns an eighth of
    the record from the ends."""
    t = np.arange(n) / FS
    x = np.cos(2 * np.pi * (f0 * t + rate / 2 * t**2))
    columns = np.arange(n // 8, n - n // 8)
    shares = []
    for order in (1, 2):
        S, f, _ = tavi.wsst(x, FS, wavelet, order=order, preserve_inverse=preserve_inverse)
        shares.append(near_share(S, f, f0 + rate * t, columns))
    assert 1 - shares[1] <= 0.5 * (1 - shares[0]), shares


@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("cycles", [3, 61.3 * 2048 / FS, 257, 900])
def test_tone_gives_the_first_order_picture(wavelet, cycles):
    """A tone periodic in the record has chirp rate 0 in every cell."""
    n = 2048
    x = np.cos(2 * np.pi * round(cycles) * np.arange(n) / n + 0.3)
    S1, f1, t1 = tavi.wsst(x, FS, wavelet)
    S2, f2, t2 = tavi.wsst(x, FS, wavelet, order=2)
    np.testing.assert_array_equal(f2, f1)
    np.testing.assert_array_equal(t2, t1)
    np.testing.assert_allclose(S2, S1, rtol=0, atol=1e-12 * np.abs(S1).max())


@pytest.mark.parametrize("n", [2048, 16384])
@pytest.mark.parametrize("wavelet", WAVELETS)
def test_inverse_of_the_weighted_squeeze(wavelet, n):
    """iwsst of a weighted second-order squeeze: a chirp 0.05-0.45 fs to the
    first order's target (2e-3 over the middle 80 %); in white noise, whose
    cells have erratic chirp-rate estimates, as accurate as the first order
    (the normalisation is taken at the first-order estimate, so the
    reconstruction does not depend on which bin a cell moved to)."""
    t = np.arange(n) / FS
    m = slice(n // 10, n - n // 10)
    chirp = np.cos(2 * np.pi * (0.05 * FS * t + 0.40 * FS * FS / (2 * n) * t**2))
    noisy = chirp + np.random.default_rng(n).standard_normal(n)
    errors = {}
    for name, x in (("chirp", chirp), ("noisy", noisy)):
        for order in (1, 2):
            S, f, _ = tavi.wsst(x, FS, wavelet, order=order, preserve_inverse=True)
            y = tavi.iwsst(S, f, wavelet)
            errors[name, order] = np.linalg.norm(y[m] - x[m]) / np.linalg.norm(x[m])
    assert errors["chirp", 2] <= 2e-3, errors
    assert errors["noisy", 2] <= 1.01 * errors["noisy", 1], errors


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_options_combine_with_order_2(wavelet):
    x = np.cos(2 * np.pi * (20 * np.arange(3000) / FS) ** 1.5)
    S, f, t = tavi.wsst(x, FS, wavelet, order=2, preserve_inverse=True)
    Sh, fh, th = tavi.wsst(x, FS, wavelet, order=2, preserve_inverse=True, hop=3, columns=(100, 2900))
    np.testing.assert_array_equal(Sh, S[:, 100:2900:3])
    S32, _, _ = tavi.wsst(x, FS, wavelet, order=2, dtype=np.complex64)
    S64, _, _ = tavi.wsst(x, FS, wavelet, order=2)
    # Computed in float, the second-order estimates of the cells far from
    # the ridge move some of them to neighbouring bins.
    assert (np.abs(S32 - S64) <= 1e-5 * np.abs(S64).max()).mean() >= 0.9
