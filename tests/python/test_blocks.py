"""tavi.blocks: block-wise transforms, band extraction and pictures against the
in-memory transforms of the whole record."""

import inspect
import os
from pathlib import Path

import numpy as np
import pytest
import soundfile

import tavi
import tavi.blocks as tb

FS = 8000.0


class SliceOnly:
    """A 1-D array-like that, like an h5py dataset, has shape and dtype and is
    read only through slices; it records the longest slice read."""

    def __init__(self, data, fail_after=None):
        self._data = np.asarray(data)
        self.shape = self._data.shape
        self.dtype = self._data.dtype
        self.longest_read = 0
        self._reads_left = fail_after

    def __getitem__(self, index):
        if not isinstance(index, slice) or index.step not in (None, 1):
            raise TypeError("only contiguous slices")
        if self._reads_left is not None:
            if self._reads_left == 0:
                raise OSError("the device went away")
            self._reads_left -= 1
        part = self._data[index]
        self.longest_read = max(self.longest_read, part.shape[0])
        return part.copy()


def float32_exact(n, seed):
    """Noise with two tones, each sample exact in float32 (so every source,
    FLOAT WAV files included, holds the same values)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / FS
    x = 0.2 * rng.standard_normal(n) + 0.3 * np.sin(2 * np.pi * 1000 * t + rng.uniform(0, 2 * np.pi))
    x += 0.2 * np.sin(2 * np.pi * (300 * t + 400 * t * t))
    return x.astype(np.float32).astype(np.float64)


def make_source(kind, x, tmp_path):
    """The signal x as a source of the given kind, and the sample rate to pass."""
    if kind == "ndarray":
        return x, FS
    if kind == "memmap":
        path = tmp_path / "x.dat"
        mapped = np.memmap(path, dtype=np.float32, mode="w+", shape=x.shape)
        mapped[:] = x
        mapped.flush()
        return np.memmap(path, dtype=np.float32, mode="r", shape=x.shape), FS
    if kind == "npy-path":
        path = tmp_path / "x.npy"
        np.save(path, x)
        return str(path), FS
    if kind == "slice-only":
        return SliceOnly(x), FS
    if kind in ("wav-float", "wav-double"):
        path = tmp_path / "x.wav"
        soundfile.write(path, x, int(FS), subtype=kind[4:].upper())
        return path, None
    raise AssertionError(kind)


SOURCES = ["ndarray", "memmap", "npy-path", "slice-only", "wav-float", "wav-double"]


def gather(blocks):
    """The blocks joined: (spectrum, frequencies, times), checking that they
    follow each other and share one frequency axis."""
    blocks = list(blocks)
    assert blocks, "no blocks"
    expected_first = 0
    for block in blocks:
        assert block.first_column == expected_first
        assert block.spectrum.shape[1] == block.times.shape[0]
        np.testing.assert_array_equal(block.frequencies, blocks[0].frequencies)
        expected_first += block.spectrum.shape[1]
    spectrum = np.concatenate([b.spectrum for b in blocks], axis=1)
    return spectrum, blocks[0].frequencies, np.concatenate([b.times for b in blocks])


def fsst_cases(count, seed):
    """Random (length, window length, block size, hop, band, dtype, order)."""
    rng = np.random.default_rng(seed)
    cases = []
    for _ in range(count):
        length = int(rng.integers(2, 300))
        n = int(rng.integers(1, 5000))
        block = int(rng.integers(length, 3 * length + 400))
        hop = int(rng.choice([1, 1, 2, 3, 5, 16]))
        band = None
        if rng.random() < 0.5:
            bins = np.arange(length // 2 + 1) * FS / length
            lo, hi = np.sort(rng.integers(0, bins.size, 2))
            band = (float(bins[lo]) - 0.1 * rng.random() * (lo > 0), float(bins[hi]))
        dtype = rng.choice([np.complex128, np.complex64])
        order = int(rng.choice([1, 2]))
        cases.append((n, length, block, hop, band, dtype, order))
    # Edges: a record shorter than the window, blocks that tile it exactly, a
    # hop longer than the window, blocks of exactly the window's length.
    cases += [(7, 64, 64, 1, None, np.complex128, 1), (1200, 40, 400, 1, None, np.complex128, 2),
              (1000, 16, 16, 37, None, np.complex64, 1), (999, 33, 33, 1, (500.0, 2000.0), np.complex128, 1)]
    return cases


@pytest.mark.parametrize("n, length, block, hop, band, dtype, order", fsst_cases(12, seed=7))
@pytest.mark.parametrize("kind", SOURCES)
def test_fsst_blocks_equal_the_whole_transform_bit_for_bit(kind, tmp_path, n, length, block, hop, band, dtype,
                                                           order):
    x = float32_exact(n, seed=n)
    w = tavi.windows.gaussian(length)
    source, fs = make_source(kind, x, tmp_path)
    expected, frequencies, times = tavi.fsst(x, FS, w, freqrange=band, hop=hop, dtype=dtype, order=order)
    spectrum, f, t = gather(tb.fsst(source, fs, w, freqrange=band, hop=hop, dtype=dtype, order=order,
                                    block_size=block))
    assert spectrum.dtype == expected.dtype
    np.testing.assert_array_equal(spectrum, expected)
    np.testing.assert_array_equal(f, frequencies)
    np.testing.assert_array_equal(t, times)
    if kind == "slice-only":
        # Bounded memory: no read longer than a block and its window's context.
        assert source.longest_read <= -(-block // hop) * hop + length - 1


def test_integer_samples_are_read_as_float64(tmp_path):
    x = np.random.default_rng(3).integers(-30000, 30000, 3000).astype(np.int16)
    path = tmp_path / "x.dat"
    mapped = np.memmap(path, dtype=np.int16, mode="w+", shape=x.shape)
    mapped[:] = x
    w = tavi.windows.hann(128)
    spectrum, _, _ = gather(tb.fsst(np.memmap(path, dtype=np.int16, mode="r"), FS, w, block_size=500))
    np.testing.assert_array_equal(spectrum, tavi.fsst(x.astype(np.float64), FS, w)[0])


@pytest.mark.parametrize("length, band, dtype, hop", [(4097, None, np.complex128, 200),
                                                      (4097, (1000.0, 1010.0), np.complex64, 50),
                                                      (64, (0.0, 200.0), np.complex128, 3)])
def test_default_block_size(length, band, dtype, hop):
    x = float32_exact(300_000, seed=1)
    source = SliceOnly(x)
    w = tavi.windows.hann(length)
    spectrum, _, _ = gather(tb.fsst(source, FS, w, hop=hop, freqrange=band, dtype=dtype))
    np.testing.assert_array_equal(spectrum, tavi.fsst(x, FS, w, hop=hop, freqrange=band, dtype=dtype)[0])
    assert source.longest_read <= tb.DEFAULT_BLOCK_SIZE + length - 1


def test_a_channel_of_a_multichannel_file(tmp_path):
    x = float32_exact(3000, seed=2)
    stereo = np.stack([x[::-1], x], axis=1)
    path = tmp_path / "stereo.wav"
    soundfile.write(path, stereo, int(FS), subtype="FLOAT")
    w = tavi.windows.hann(64)
    spectrum, _, _ = gather(tb.fsst(path, None, w, channel=1, block_size=700))
    np.testing.assert_array_equal(spectrum, tavi.fsst(x, FS, w)[0])
    assert tb.signal_info(path, channel=1) == (3000, FS)


# ---------------------------------------------------------------- band extraction


def extract_cases():
    """(window length, band, block size, order): wide and narrow bands, a band
    of a single row of an even window, one with no row, the whole axis."""
    return [
        (256, (900.0, 1100.0), 1000, 1),
        (256, (900.0, 1100.0), 256, 2),
        (101, (0.0, 4000.0), 777, 1),
        (128, (1000.0, 1000.0), 500, 1),  # one row, even window
        (128, (1001.0, 1040.0), 500, 1),  # between two rows
        (64, (0.0, 0.0), 300, 1),  # the zero row only
        (64, (4000.0, 4000.0), 300, 2),  # the Nyquist row only
        (255, (250.0, 1750.0), 4096, 2),
    ]


def assert_component(y, z, rtol=1e-12):
    scale = np.max(np.abs(z))
    if scale == 0:
        assert np.all(y == 0)
    else:
        assert np.max(np.abs(y - z)) <= rtol * scale


@pytest.mark.parametrize("length, band, block, order", extract_cases())
def test_extract_equals_the_in_memory_band_inverse(length, band, block, order):
    x = float32_exact(4321, seed=length)
    w = tavi.windows.hann(length)
    S, f, _ = tavi.fsst(x, FS, w, order=order)
    expected = tavi.ifsst(S, w, f, band)
    y = tb.extract(SliceOnly(x), FS, band, window=w, order=order, block_size=block)
    assert y.dtype == np.float64 and y.shape == x.shape
    assert_component(y, expected)


@pytest.mark.parametrize("out_kind", ["array", "memmap", "npy", "wav", "flac"])
def test_extract_writes_to_arrays_and_files(tmp_path, out_kind):
    x = 0.5 * float32_exact(6000, seed=11)
    w = tavi.windows.hann(200)
    band = (950.0, 1050.0)
    S, f, _ = tavi.fsst(x, FS, w)
    expected = tavi.ifsst(S, w, f, band)
    if out_kind == "array":
        out = np.full(x.shape, np.nan)
    elif out_kind == "memmap":
        out = np.memmap(tmp_path / "out.dat", dtype=np.float64, mode="w+", shape=x.shape)
    else:
        out = tmp_path / f"band.{out_kind}"
    result = tb.extract(x, FS, band, out, window=w, block_size=1500)
    assert result is out
    if out_kind in ("array", "memmap"):
        assert_component(np.asarray(out), expected)
    elif out_kind == "npy":
        assert_component(np.load(out), expected)
    else:
        data, rate = soundfile.read(out)
        info = soundfile.info(out)
        assert rate == int(FS) and info.channels == 1 and info.frames == x.shape[0]
        if out_kind == "wav":
            assert info.subtype == "DOUBLE"
            assert_component(data, expected)
        else:
            # FLAC stores integers: the finest it has is 24 bits.
            assert info.subtype == "PCM_24"
            np.testing.assert_allclose(data, expected, rtol=0, atol=2.0 ** -23)
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".tavi-")]


def test_extract_to_an_integer_format_clips_with_a_warning(tmp_path):
    x = 3.0 * np.sin(2 * np.pi * 1000 * np.arange(4000) / FS)
    out = tmp_path / "loud.flac"
    with pytest.warns(RuntimeWarning, match="clipped"):
        tb.extract(x, FS, (900.0, 1100.0), out, window=tavi.windows.hann(128))
    data, _ = soundfile.read(out)
    assert np.max(np.abs(data)) <= 1.0


def test_a_failed_extract_leaves_the_old_output_and_no_temporary_file(tmp_path):
    x = float32_exact(5000, seed=4)
    out = tmp_path / "band.npy"
    np.save(out, np.arange(3.0))
    with pytest.raises(OSError, match="went away"):
        tb.extract(SliceOnly(x, fail_after=2), FS, (900.0, 1100.0), out, window=tavi.windows.hann(64),
                   block_size=1000)
    np.testing.assert_array_equal(np.load(out), np.arange(3.0))
    assert os.listdir(tmp_path) == ["band.npy"]


# ---------------------------------------------------------------- pictures


def reduce_directly(magnitude, n_rows, n_cols, how):
    """The grid by NumPy's own splitting, cell by cell."""
    out = np.empty((n_rows, n_cols))
    for i, rows in enumerate(np.array_split(magnitude, n_rows, axis=0)):
        for j, cell in enumerate(np.array_split(rows, n_cols, axis=1)):
            out[i, j] = cell.max() if how == "max" else cell.mean()
    return out


@pytest.mark.parametrize("reduce", ["max", "mean"])
@pytest.mark.parametrize("scale", ["linear", "db"])
@pytest.mark.parametrize(
    "n, length, hop, block, max_columns, max_rows, band, dtype",
    [
        (5000, 128, 1, 700, 80, 20, None, np.complex128),
        (5003, 101, 3, 333, 37, 13, (500.0, 3000.0), np.complex64),
        (3000, 64, 7, 64, 1000, 1000, None, np.complex128),  # grid larger than the spectrum
        (4096, 256, 16, 2048, 256, 129, None, np.complex64),  # one cell per column and row
        (2500, 50, 1, 2500, 1, 1, None, np.complex128),  # a single cell
    ],
)
def test_picture_reduces_the_whole_magnitude(reduce, scale, n, length, hop, block, max_columns, max_rows, band,
                                             dtype):
    x = float32_exact(n, seed=n)
    w = tavi.windows.hann(length)
    S, f, t = tavi.fsst(x, FS, w, hop=hop, freqrange=band, dtype=dtype)
    magnitude = np.abs(S).astype(np.float64)
    n_rows, n_cols = min(max_rows, S.shape[0]), min(max_columns, S.shape[1])
    blocks = tb.fsst(x, FS, w, hop=hop, freqrange=band, dtype=dtype, block_size=block)
    pic = tb.picture(blocks, tb.column_count(n, hop), max_columns, max_rows, reduce=reduce, scale=scale)
    expected = reduce_directly(magnitude, n_rows, n_cols, reduce)
    if scale == "db":
        with np.errstate(divide="ignore"):
            expected = 20 * np.log10(expected / expected.max())
    assert pic.values.shape == (n_rows, n_cols)
    if reduce == "max" and scale == "linear":
        np.testing.assert_array_equal(pic.values, expected)
    else:
        np.testing.assert_allclose(pic.values, expected, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(pic.frequencies, [g.mean() for g in np.array_split(f, n_rows)], rtol=1e-14)
    np.testing.assert_allclose(pic.times, [g.mean() for g in np.array_split(t, n_cols)], rtol=1e-14)


def test_picture_of_blocks_in_any_order_and_of_missing_columns():
    x = float32_exact(3000, seed=5)
    w = tavi.windows.hann(64)
    blocks = list(tb.fsst(x, FS, w, block_size=600))  # 10 cells of 60 columns each
    forward = tb.picture(blocks, 3000, 50, 10)
    backward = tb.picture(blocks[::-1], 3000, 50, 10)
    np.testing.assert_array_equal(forward.values, backward.values)
    partial = tb.picture(blocks[:2], 3000, 50, 10)
    reached = np.arange(50) < 20
    assert np.all(np.isnan(partial.values[:, ~reached])) and np.all(np.isnan(partial.times[~reached]))
    np.testing.assert_array_equal(partial.values[:, reached], forward.values[:, reached])


def test_picture_of_silence_in_db_is_minus_infinity():
    pic = tb.picture(tb.fsst(np.zeros(1000), FS, tavi.windows.hann(32), 0.0), 1000, 10, 4, scale="db")
    assert np.all(pic.values == -np.inf)


# ---------------------------------------------------------------- bad input


@pytest.fixture
def wav_file(tmp_path):
    path = tmp_path / "in.wav"
    soundfile.write(path, float32_exact(2000, seed=9), int(FS), subtype="FLOAT")
    return path


W64 = tavi.windows.hann(64)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: tb.fsst(np.zeros(1000), FS, W64, block_size=63), ValueError, "block_size must be at least the window"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, block_size=0), ValueError, "block_size must be at least 1"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, block_size=100.0), TypeError, "block_size must be an int"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, hop=0), ValueError, "hop must be at least 1"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, freqrange=(-1.0, 100.0)), ValueError, "0 <= fmin <= fmax"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, freqrange=(10.0, 4000.5)), ValueError, "sample_rate/2 = 4000"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, freqrange=(300.0, 200.0)), ValueError, "0 <= fmin <= fmax"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, freqrange=(np.nan, 200.0)), ValueError, "0 <= fmin <= fmax"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, freqrange=5.0), TypeError, "freqrange must be a pair"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, freqrange=(10.0, 20.0)), ValueError, "holds no row"),
        (lambda: tb.fsst(np.zeros((1000, 2)), FS, W64), ValueError, r"1-D, got shape \(1000, 2\)"),
        (lambda: tb.fsst(np.float64(1.0), FS, W64), ValueError, r"1-D, got shape \(\)"),
        (lambda: tb.fsst(np.zeros(1000, complex), FS, W64), TypeError, "must be real"),
        (lambda: tb.fsst(SliceOnly(np.zeros(1000, complex)), FS, W64), TypeError, "must be real"),
        (lambda: tb.fsst(np.array(["a", "b"]), FS, W64), TypeError, "real numbers"),
        (lambda: tb.fsst(np.zeros(1000), None, W64), TypeError, "sample_rate is required"),
        (lambda: tb.fsst(np.zeros(1000), -FS, W64), ValueError, "sample_rate must be finite and positive"),
        (lambda: tb.fsst(np.zeros(1000), FS, np.ones(1)), ValueError, "window must be 1-D with at least 2"),
        (lambda: tb.fsst(np.zeros(1000), FS, np.ones((4, 4))), ValueError, "window must be 1-D"),
        (lambda: tb.fsst(np.zeros(1000), FS, W64, channel=0), ValueError, "channel= applies to audio files"),
        (lambda: tb.extract(np.zeros(1000), FS, (3000.0, 5000.0), window=W64), ValueError, "band must satisfy"),
        (lambda: tb.extract(np.zeros(1000), FS, None, window=W64), TypeError, "band must be a pair"),
        (lambda: tb.extract(np.zeros(1000), FS, (10.0, 20.0)), TypeError, "needs window="),
        (lambda: tb.extract(np.zeros(1000), FS, (10.0, 20.0), window=W64, method="stft"), ValueError, "method"),
        (lambda: tb.extract(np.zeros(1000), FS, (10.0, 20.0), np.zeros(999), window=W64), ValueError,
         r"shape \(1000,\)"),
        (lambda: tb.extract(np.zeros(1000), FS, (10.0, 20.0), np.zeros(1000, int), window=W64), TypeError,
         "floating-point"),
        (lambda: tb.picture(iter([]), 100), ValueError, "no blocks"),
        (lambda: tb.picture(tb.fsst(np.zeros(1000), FS, W64), 999), ValueError, "reach beyond total_columns"),
        (lambda: tb.picture(tb.fsst(np.zeros(1000), FS, W64), 1000, reduce="median"), ValueError, "reduce"),
        (lambda: tb.picture(tb.fsst(np.zeros(1000), FS, W64), 1000, scale="log"), ValueError, "scale"),
    ],
)
def test_bad_input_is_refused_when_called(call, error, match):
    # The generators check their arguments at the call, before any block.
    with pytest.raises(error, match=match):
        result = call()
        if hasattr(result, "__next__"):
            pytest.fail("the call returned an iterator instead of refusing")


def test_unreadable_and_missing_files(tmp_path):
    junk = tmp_path / "junk.wav"
    junk.write_text("not audio")
    with pytest.raises(ValueError, match="cannot read .*junk.wav.* as audio"):
        tb.fsst(junk, None, W64)
    with pytest.raises(FileNotFoundError, match="no such file"):
        tb.extract(tmp_path / "missing.wav", None, (10.0, 20.0), window=W64)
    bad_npy = tmp_path / "bad.npy"
    bad_npy.write_text("not an array")
    with pytest.raises(ValueError, match="as a .npy array"):
        tb.fsst(bad_npy, FS, W64)


def test_file_options_are_checked(wav_file, tmp_path):
    with pytest.raises(ValueError, match="differs from the file's 8000 Hz"):
        tb.fsst(wav_file, 44100.0, W64)
    stereo = tmp_path / "stereo.wav"
    soundfile.write(stereo, np.zeros((100, 2)), 8000)
    with pytest.raises(ValueError, match="has 2 channels: pass channel="):
        tb.fsst(stereo, None, W64)
    with pytest.raises(ValueError, match="channel must be an int from 0 to 1"):
        tb.fsst(stereo, None, W64, channel=2)


def test_output_that_is_the_input_is_refused(wav_file, tmp_path):
    before = wav_file.read_bytes()
    with pytest.raises(ValueError, match="is the input file"):
        tb.extract(wav_file, None, (900.0, 1100.0), wav_file, window=W64)
    assert wav_file.read_bytes() == before
    x = float32_exact(1000, seed=0)
    for out in (x, x[:]):
        with pytest.raises(ValueError, match="out is the input signal"):
            tb.extract(x, FS, (900.0, 1100.0), out, window=W64)
    npy = tmp_path / "x.npy"
    np.save(npy, x)
    mapped = np.load(npy, mmap_mode="r")
    with pytest.raises(ValueError, match="is the input file"):
        tb.extract(mapped, FS, (900.0, 1100.0), npy, window=W64)
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "x.npy"]


def test_unknown_output_extension_creates_nothing(tmp_path):
    with pytest.raises(ValueError, match="unknown extension"):
        tb.extract(np.zeros(1000), FS, (10.0, 20.0), tmp_path / "out.xyz", window=W64)
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- wavelet blocks

needs_wavelet_columns = pytest.mark.skipif(not hasattr(tavi, "wsst_margin"),
                                           reason="needs the wavelet column range")

WSST_CASES = [
    # (band, block size in margins, hop, dtype, wavelet)
    ((50.0, 4000.0), 1.0, 1, np.complex128, "amor"),
    ((100.0, 1500.0), 2.5, 1, np.complex64, "amor"),
    ((200.0, 3000.0), 0.7, 3, np.complex128, "bump"),
]


def wsst_reference(x, band, hop, dtype, wavelet):
    return tavi.wsst(x, FS, wavelet, 16, 1e-6, freqrange=band, hop=hop, dtype=dtype, preserve_inverse=True)


@needs_wavelet_columns
@pytest.mark.parametrize("band, margins, hop, dtype, wavelet", WSST_CASES)
@pytest.mark.parametrize("kind", ["ndarray", "slice-only", "wav-double"])
def test_wsst_blocks_match_the_whole_transform_away_from_the_ends(kind, tmp_path, band, margins, hop, dtype,
                                                                  wavelet):
    margin = tavi.wsst_margin(band[0], FS, wavelet, 1e-6)
    n = 4 * margin + 3001
    x = float32_exact(n, seed=margin)
    source, fs = make_source(kind, x, tmp_path)
    expected, frequencies, times = wsst_reference(x, band, hop, dtype, wavelet)
    block = max(1, int(margins * margin))
    spectrum, f, t = gather(tb.wsst(source, fs, wavelet, 16, freqrange=band, hop=hop, dtype=dtype,
                                    block_size=block))
    assert spectrum.shape == expected.shape and spectrum.dtype == expected.dtype
    np.testing.assert_array_equal(f, frequencies)
    np.testing.assert_array_equal(t, times)
    inner = slice(-(-margin // hop), (n - margin) // hop)
    error = np.abs(spectrum[:, inner] - expected[:, inner])
    if dtype == np.complex64:
        # Transforms in float: a cell whose estimate lies within float
        # rounding of a bin boundary may take the neighbouring bin.
        assert np.mean(error <= 1e-6 * np.max(np.abs(expected))) >= 0.999
    else:
        assert np.max(error) <= 1e-6 * np.max(np.abs(expected))


@needs_wavelet_columns
@pytest.mark.parametrize("band", [(900.0, 1100.0), (100.0, 3900.0)])
def test_wsst_extract_matches_the_in_memory_band_inverse(band):
    margin = tavi.wsst_margin(band[0], FS, "amor", 1e-6)
    n = 4 * margin + 2000
    x = float32_exact(n, seed=1)
    S, f, _ = wsst_reference(x, band, 1, np.complex128, "amor")
    expected = tavi.iwsst(S, f, band, "amor")
    y = tb.extract(x, FS, band, method="wsst", num_voices=16, block_size=margin)
    # Each row's error is within 1e-6 of the largest magnitude; the inverse
    # adds the rows, so the component's is within rows x 1e-6.
    inner = slice(margin, n - margin)
    assert np.max(np.abs(y[inner] - expected[inner])) <= S.shape[0] * 1e-6 * np.max(np.abs(expected))


# ---------------------------------------------------------------- documentation


@pytest.mark.parametrize("name", tb.__all__)
def test_public_names_document_every_parameter(name):
    value = getattr(tb, name)
    if not callable(value) or isinstance(value, type):
        return
    doc = inspect.getdoc(value)
    assert "Returns\n-------" in doc or "Yields\n------" in doc
    section = doc.split("Parameters\n----------\n", 1)[1]
    section = section.split("\n\n" + next(h for h in ("Returns", "Yields") if h + "\n" in section), 1)[0]
    documented = set()
    for line in section.splitlines():
        if line and not line[0].isspace():
            documented.update(part.strip() for part in line.split(" : ")[0].split(","))
    assert set(inspect.signature(value).parameters) <= documented


def test_the_readme_example_runs(tmp_path, monkeypatch, capsys):
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("## Long recordings"):]
    code = section[section.index("```python\n") + 10:]
    code = code[:code.index("```")]
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    printed = capsys.readouterr().out.split()
    assert os.path.getsize("long.png") > 0
    tone = np.load("tone.npy")
    # The 1 kHz tone of amplitude 0.2, alone in its band away from the ends.
    assert np.max(np.abs(tone[1000:-1000])) == pytest.approx(0.2, rel=0.01)
    np.testing.assert_array_equal(soundfile.read("tone.wav")[0], tone)
    assert printed
