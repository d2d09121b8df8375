"""tavi.windows against SciPy's symmetric windows and the bindings' contract."""

import numpy as np
import pytest
import scipy.signal.windows as sw
from scipy.special import i0, i0e

from tavi import windows

SIG = 'typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]'


@pytest.mark.parametrize("n", [2, 3, 4, 5, 16, 33, 256, 257])
@pytest.mark.parametrize(
    "ours,theirs",
    [
        (lambda n: windows.hann(n), lambda n: sw.hann(n, sym=True)),
        (lambda n: windows.hamming(n), lambda n: sw.hamming(n, sym=True)),
        (lambda n: windows.kaiser(n), lambda n: sw.kaiser(n, 8.6, sym=True)),
        (lambda n: windows.kaiser(n, 0.5), lambda n: sw.kaiser(n, 0.5, sym=True)),
        (lambda n: windows.gaussian(n, 2.5), lambda n: sw.gaussian(n, 2.5, sym=True)),
        (lambda n: windows.gaussian(n), lambda n: sw.gaussian(n, n / 6.0, sym=True)),
    ],
    ids=["hann", "hamming", "kaiser", "kaiser0.5", "gaussian", "gaussian-default"],
)
def test_agrees_with_scipy(ours, theirs, n):
    np.testing.assert_allclose(ours(n), theirs(n), rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("beta", [39.0, 50.0, 100.0, 300.0, 699.0, 700.0])
@pytest.mark.parametrize("n", [2, 7, 64, 101])
def test_kaiser_large_beta_agrees_with_scipy(beta, n):
    np.testing.assert_allclose(windows.kaiser(n, beta), sw.kaiser(n, beta, sym=True), rtol=1e-12, atol=0)


@pytest.mark.parametrize("beta", [700.5, 713.0, 1000.0, 1e4, 1e100])
def test_kaiser_beyond_double_range_of_i0(beta):
    w = windows.kaiser(129, beta)
    assert np.all(np.isfinite(w))
    assert w[64] == 1.0
    # Closed form of the ratio through the scaled Bessel function, where it is representable.
    r = 2 * np.arange(129) / 128 - 1
    a = beta * np.sqrt(1 - r * r)
    with np.errstate(under="ignore"):
        expected = np.exp(a - beta) * i0e(a) / i0e(beta)
    np.testing.assert_allclose(w, expected, rtol=1e-12, atol=1e-300)


def test_kaiser_i0_at_100_is_not_truncated():
    # The ends of the window are 1 / I0(beta).
    assert windows.kaiser(2, 100.0)[0] == pytest.approx(1 / i0(100.0), rel=1e-13)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
@pytest.mark.parametrize("make,name", [(windows.kaiser, "beta"), (windows.gaussian, "sigma")])
def test_non_finite_shape_parameter_is_a_value_error(make, name, value):
    with pytest.raises(ValueError, match=f"^{make.__name__}: {name} must be finite, got"):
        make(8, value)


@pytest.mark.parametrize("beta", [2.9e307, 1e308, -1.7e308])
def test_kaiser_of_the_largest_betas_is_finite(beta):
    # Only the two ends exist and they equal exactly 1 (r = +-1 gives I0(0) / I0(beta) scaled by
    # exp(beta): both ends are exp(-|beta|) I0e(0) / I0e(|beta|) underflowing to 0 against the
    # centre; a two-sample window is just its ends, where a = 0).
    w = windows.kaiser(3, beta)
    assert np.all(np.isfinite(w)) and w[1] == 1.0 and w[0] == 0.0


@pytest.mark.parametrize("fn", [windows.kaiser, windows.hamming, windows.hann, windows.gaussian])
@pytest.mark.parametrize("n", [0, -3])
def test_non_positive_length_is_empty(fn, n):
    w = fn(n)
    assert w.dtype == np.float64 and w.shape == (0,)


@pytest.mark.parametrize("call", [
    lambda: windows.kaiser(1), lambda: windows.kaiser(1, 100.0), lambda: windows.hamming(1),
    lambda: windows.hann(1), lambda: windows.gaussian(1), lambda: windows.gaussian(1, -5.0),
])
def test_length_one(call):
    assert call().tolist() == [1.0]


def test_defaults_and_keywords():
    np.testing.assert_array_equal(windows.kaiser(9), windows.kaiser(9, 8.6))
    np.testing.assert_array_equal(windows.kaiser(length=9, beta=3.0), windows.kaiser(9, 3.0))
    g = windows.gaussian(10)
    for other in (windows.gaussian(10, 0.0), windows.gaussian(10, -1.0), windows.gaussian(10, 10 / 6),
                  windows.gaussian(length=10, sigma=0.0)):
        np.testing.assert_array_equal(g, other)
    np.testing.assert_array_equal(windows.hann(length=5), windows.hann(5))
    np.testing.assert_array_equal(windows.kaiser(9, 5), windows.kaiser(9, 5.0))
    np.testing.assert_array_equal(windows.kaiser(np.int64(9)), windows.kaiser(9))


@pytest.mark.parametrize("call", [
    lambda: windows.hann(8.0), lambda: windows.hann("8"), lambda: windows.hann(None),
    lambda: windows.hann(2**63), lambda: windows.kaiser(8, "x"), lambda: windows.gaussian(8, None),
    lambda: windows.hamming(), lambda: windows.hann(4, 1.0),
])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_results_are_new_writeable_arrays():
    a, b = windows.hann(8), windows.hann(8)
    assert a.flags.writeable and a.flags.c_contiguous and a.strides == (8,)
    assert not np.shares_memory(a, b)
    a[0] = 5.0
    assert b[0] == 0.0


@pytest.mark.parametrize("name,signature,text", [
    ("kaiser", f"kaiser(length: typing.SupportsInt, beta: typing.SupportsFloat = 8.6) -> {SIG}",
     "Kaiser window\n\nArgs:\n    length: Window length\n    beta: Shape parameter (default 8.6)\n\nReturns:\n    Window array"),
    ("hamming", f"hamming(length: typing.SupportsInt) -> {SIG}",
     "Hamming window\n\nArgs:\n    length: Window length\n\nReturns:\n    Window array"),
    ("hann", f"hann(length: typing.SupportsInt) -> {SIG}",
     "Hann window\n\nArgs:\n    length: Window length\n\nReturns:\n    Window array"),
    ("gaussian", f"gaussian(length: typing.SupportsInt, sigma: typing.SupportsFloat = 0.0) -> {SIG}",
     "Gaussian window\n\nArgs:\n    length: Window length\n    sigma: Standard deviation (default length/6)\n\nReturns:\n    Window array"),
])
def test_docstrings(name, signature, text):
    # The established text first, then the NumPy-style sections.
    doc = getattr(windows, name).__doc__
    assert doc.startswith(f"{signature}\n\n{text}\n\nParameters\n----------\nlength : int\n")
    for section in ("Returns\n-------\nnumpy.ndarray of float64, shape (N,)\n", "Raises\n------\n"):
        assert section in doc
