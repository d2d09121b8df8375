"""wsst's keyword-only options that shrink the work: freqrange, hop, columns
and dtype, and iwsst on the results they give."""

import numpy as np
import pytest

import tavi

FS = 1000.0
WAVELETS = ("amor", "bump")


def two_tones(n=4096):
    t = np.arange(n) / FS
    return np.cos(2 * np.pi * 60 * t) + 0.5 * np.cos(2 * np.pi * 230 * t + 1.0)


@pytest.mark.parametrize("preserve_inverse", [False, True])
@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("hop, columns", [(1, (0, 4096)), (7, None), (5, (100, 3001)), (3, (17, 17)),
                                          (2**63 - 50, None), (2**63 - 1, (5, 900))])
def test_hop_and_columns_are_columns_of_the_whole(wavelet, preserve_inverse, hop, columns):
    x = two_tones() + 0.1 * np.random.default_rng(3).standard_normal(4096)
    S, f, t = tavi.wsst(x, FS, wavelet, preserve_inverse=preserve_inverse)
    first, last = columns or (0, len(x))
    Sh, fh, th = tavi.wsst(x, FS, wavelet, hop=hop, columns=columns, preserve_inverse=preserve_inverse)
    np.testing.assert_array_equal(fh, f)
    np.testing.assert_array_equal(th, t[first:last:hop])
    np.testing.assert_array_equal(Sh, S[:, first:last:hop])


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_single_precision_result(wavelet):
    x = two_tones(2048)
    S, f, _ = tavi.wsst(x, FS, wavelet)
    S32, f32, _ = tavi.wsst(x, FS, wavelet, dtype=np.complex64)
    assert S32.dtype == np.complex64 and S32.flags.f_contiguous and S32.shape == S.shape
    assert S32.nbytes * 2 == S.nbytes
    np.testing.assert_array_equal(f32, f)
    # Computed in float: a cell whose estimate lies within float rounding of
    # a bin boundary may take the neighbouring bin; the others agree.
    assert (np.abs(S32 - S) <= 1e-6 * np.abs(S).max()).mean() >= 0.999
    y = tavi.iwsst(S, f, wavelet)
    np.testing.assert_allclose(tavi.iwsst(S32, f32, wavelet), y, rtol=0, atol=1e-5 * np.abs(y).max())


@pytest.mark.parametrize("preserve_inverse", [False, True])
@pytest.mark.parametrize("wavelet", WAVELETS)
def test_band_limited_transform(wavelet, preserve_inverse):
    """The band's rows are the whole transform's (weighted: scaled to the band
    axis's own inverse weights), and iwsst of the band-limited result is the
    whole result's band inverse, up to the cells of the scales not computed:
    for the Morlet, its response beyond them (below 1e-6); for the bump, cells
    of the tones' spectral leakage whose estimates interference pulls into the
    band from scales further away (a few 1e-4 here)."""
    rows_tol, inverse_tol = (1e-6, 1e-4) if wavelet == "amor" else (1e-3, 2e-3)
    x = two_tones()
    band = (40.0, 100.0)
    S, f, t = tavi.wsst(x, FS, wavelet, preserve_inverse=preserve_inverse)
    Sb, fb, tb = tavi.wsst(x, FS, wavelet, freqrange=band, preserve_inverse=preserve_inverse)
    rows = (f >= band[0]) & (f <= band[1])
    np.testing.assert_array_equal(fb, f[rows])
    np.testing.assert_array_equal(tb, t)
    if preserve_inverse:
        whole = tavi.iwsst(S, f, band, wavelet)
        limited = tavi.iwsst(Sb, fb, wavelet)
        np.testing.assert_allclose(limited, whole, rtol=0, atol=inverse_tol * np.abs(whole).max())
    else:
        np.testing.assert_allclose(Sb, S[rows], rtol=0, atol=rows_tol * np.abs(S).max())
    # a band between two rows holds none, as beyond either end of the axis
    for empty in ((f[3] * 1.001, f[3] * 1.002), (f[-1] * 1.01, f[-1] * 2), (0.0, f[0] * 0.99)):
        with pytest.raises(ValueError, match=r"wsst: freqrange \(.*\) holds no row of the frequency axis "
                                             r"\(rows from .* to .* Hz, 32 per octave\)"):
            tavi.wsst(x, FS, wavelet, freqrange=empty)


@pytest.mark.parametrize("kwargs, text", [
    (dict(hop=0), "wsst: hop must be at least 1, got 0"),
    (dict(columns=(5, 3)), "wsst: columns must be (first, last) with 0 <= first <= last <= 64"),
    (dict(columns=(0, 65)), "wsst: columns must be (first, last)"),
    (dict(columns=(-1, 3)), "wsst: columns must be (first, last)"),
    (dict(order=3), "wsst: order must be 1 or 2, got 3"),
    (dict(dtype=np.float64), "wsst: dtype must be numpy.complex128 or numpy.complex64"),
    (dict(freqrange=(100.0, 50.0)), "wsst: freqrange must be (fmin, fmax) with fmin <= fmax"),
])
def test_bad_options(kwargs, text):
    with pytest.raises(ValueError) as err:
        tavi.wsst(np.ones(64), FS, **kwargs)
    assert str(err.value).startswith(text)


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_wsst_margin_grows_with_the_scale_and_the_accuracy(wavelet):
    m = tavi.wsst_margin(50.0, 1000.0, wavelet)
    assert isinstance(m, int) and m > 0
    # the largest scale's reach doubles; the crossover's at Nyquist does not
    assert tavi.wsst_margin(25.0, 1000.0, wavelet) >= 1.3 * m
    assert tavi.wsst_margin(50.0, 2000.0, wavelet) >= 1.3 * m
    assert tavi.wsst_margin(50.0, 1000.0, wavelet, tolerance=1e-10) > m
    for bad in [dict(lowest_frequency=0.0), dict(lowest_frequency=600.0), dict(tolerance=0.0),
                dict(tolerance=1.5), dict(sample_rate=-1.0)]:
        args = dict(lowest_frequency=50.0, sample_rate=1000.0, wavelet=wavelet) | bad
        with pytest.raises(ValueError, match="^wsst_margin: "):
            tavi.wsst_margin(**args)


def test_record_length_gives_the_record_rows():
    x = two_tones(4096)
    _, f, _ = tavi.wsst(x, FS)
    _, fb, tb = tavi.wsst(x[1000:1500], FS, record_length=4096, columns=(100, 400))
    np.testing.assert_array_equal(fb, f)
    np.testing.assert_array_equal(tb, tavi.wsst(x[1000:1500], FS)[2][100:400])
    with pytest.raises(ValueError, match="^wsst: record_length must be at least 0"):
        tavi.wsst(x, FS, record_length=-1)
