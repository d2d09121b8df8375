"""Block-wise synchrosqueezing of recordings of any length, in bounded memory.

A long recording is walked block by block: each block of the signal is read
with the context its columns need (half a window around a block of `fsst`, a
margin given by :func:`tavi.wsst_margin` around a block of `wsst`), transformed
with the ``columns`` option of :func:`tavi.fsst` / :func:`tavi.wsst`, and handed
on. Nothing ever holds more than one block's spectrum.

The signal may be a NumPy array, a :class:`numpy.memmap`, any sliceable 1-D
array-like (an ``h5py`` dataset or a ``zarr`` array works; tavi does not depend
on them: anything with ``shape``, ``dtype`` and ``source[start:stop]`` does),
the path of a ``.npy`` file (mapped, not loaded), or the path of an audio file
(WAV, FLAC, OGG, AIFF..., read in blocks with ``soundfile`` as float64 in
[-1, 1)).

Exactness:

- the blocks of :func:`fsst` are, bit for bit, the same columns of the whole
  record's ``tavi.fsst`` (a column depends only on the window's samples around
  it; the signal is zero beyond its true ends, as for the whole record);
- :func:`extract` with ``method="fsst"`` equals the in-memory band inverse
  ``tavi.ifsst(S, window, f, band)`` to rounding (1e-12 relative);
- the blocks of :func:`wsst` match the whole record's transform within
  ``tolerance`` times its largest magnitude in every column at least one
  margin away from the record's ends. Within a margin of the ends the block
  transform takes the signal as zero beyond them, whereas the in-memory
  transform is circular (it wraps the record around).

Example
-------
>>> import numpy as np, tavi, tavi.blocks
>>> x = np.lib.format.open_memmap("x.npy", mode="r")      # doctest: +SKIP
>>> w = tavi.windows.hann(256)
>>> blocks = tavi.blocks.fsst(x, 44100.0, w, hop=16)        # doctest: +SKIP
>>> pic = tavi.blocks.picture(blocks, tavi.blocks.column_count(len(x), 16))  # doctest: +SKIP
"""

from __future__ import annotations

import itertools
import os
import tempfile
import warnings
from collections.abc import Callable, Iterable, Iterator
from typing import Any, NamedTuple, TypeVar, overload

import numpy as np
import numpy.typing as npt

import tavi as _tavi

__all__ = ["Block", "Picture", "fsst", "wsst", "extract", "picture", "column_count", "signal_info",
           "DEFAULT_BLOCK_SIZE"]

#: Upper bound of the automatic block size of :func:`fsst` (signal samples per
#: block). The automatic size keeps a block's complex128 spectrum near
#: ``_BLOCK_BYTES`` (16 MB) and never below the window's length.
DEFAULT_BLOCK_SIZE = 1 << 18
# Below the C library's largest threshold for mapping memory afresh (32 MB), so
# that each block's spectrum reuses the memory the previous block freed instead
# of faulting in new pages every time.
_BLOCK_BYTES = 16 << 20

_T = TypeVar("_T")


class Block(NamedTuple):
    """One block of a block-wise transform.

    Attributes
    ----------
    spectrum : numpy.ndarray
        complex128 or complex64 (the `dtype` asked for), shape (rows, columns):
        the block's columns of the synchrosqueezed spectrum (the rows of the
        band, if one was given).
    frequencies : numpy.ndarray
        float64, shape (rows,), Hz; the same for every block.
    times : numpy.ndarray
        float64, shape (columns,), seconds from the record's first sample:
        exactly the whole record's time axis at these columns.
    first_column : int
        Index of the block's first column among all the columns of the record
        (with ``hop`` h, column c is signal sample c * h).
    """

    spectrum: npt.NDArray[np.complexfloating[Any, Any]]
    frequencies: npt.NDArray[np.float64]
    times: npt.NDArray[np.float64]
    first_column: int


class Picture(NamedTuple):
    """The magnitude of a spectrum reduced to a grid.

    Attributes
    ----------
    values : numpy.ndarray
        float64, shape (rows, columns): the reduced magnitude |S| of each cell
        of the grid (in the spectrum's units, or in dB relative to the largest
        cell); cells that no block reached are NaN.
    frequencies : numpy.ndarray
        float64, shape (rows,): the mean frequency (Hz) of each row group.
    times : numpy.ndarray
        float64, shape (columns,): the mean time (s) of each column group
        (NaN where no block reached).
    """

    values: npt.NDArray[np.float64]
    frequencies: npt.NDArray[np.float64]
    times: npt.NDArray[np.float64]


# ---------------------------------------------------------------------------
# Sources


def _is_path(value: object) -> bool:
    return isinstance(value, (str, bytes, os.PathLike))


class _Source:
    """Reads stretches of a 1-D real signal from an array-like or a file."""

    def __init__(self, source: Any, sample_rate: float | None, channel: int | None) -> None:
        self._file: Any = None
        self.path: str | None = None
        if _is_path(source):
            path = self.path = os.fsdecode(source)
            if not os.path.exists(path):
                raise FileNotFoundError(f"no such file: {path!r}")
            if path.lower().endswith(".npy"):
                try:
                    source = np.load(path, mmap_mode="r")
                except (OSError, ValueError) as error:
                    raise ValueError(f"cannot read {path!r} as a .npy array: {error}") from None
            else:
                self._open_audio(path, sample_rate, channel)
                return
        elif isinstance(source, np.memmap) and source.filename is not None:
            self.path = os.fsdecode(str(source.filename))
        if channel is not None:
            raise ValueError("channel= applies to audio files only; pass a 1-D signal")
        shape = getattr(source, "shape", None)
        if shape is None or getattr(source, "dtype", None) is None:
            source = np.asarray(source)
            shape = source.shape
        if len(shape) != 1:
            raise ValueError(f"the signal must be 1-D, got shape {tuple(shape)}")
        kind = np.dtype(source.dtype).kind
        if kind == "c":
            raise TypeError("the signal must be real, got a complex array (transform the real and "
                            "imaginary parts separately)")
        if kind not in "biuf":
            raise TypeError(f"the signal must hold real numbers, got dtype {np.dtype(source.dtype)}")
        if sample_rate is None:
            raise TypeError("sample_rate is required for a signal that is not an audio file")
        self._array = source
        self.length = int(shape[0])
        self.sample_rate = _sample_rate(sample_rate)

    def _open_audio(self, path: str, sample_rate: float | None, channel: int | None) -> None:
        import soundfile  # type: ignore[import-untyped, unused-ignore]  # needed for audio files only

        try:
            self._file = soundfile.SoundFile(path)
        except (RuntimeError, OSError) as error:
            raise ValueError(f"cannot read {path!r} as audio: {error}") from None
        channels = self._file.channels
        if channel is None:
            if channels != 1:
                self.close()
                raise ValueError(f"{path!r} has {channels} channels: pass channel= (0 to {channels - 1})")
            channel = 0
        if isinstance(channel, bool) or not isinstance(channel, (int, np.integer)) or \
                not 0 <= channel < channels:
            self.close()
            raise ValueError(f"channel must be an int from 0 to {channels - 1} for {path!r}, got {channel!r}")
        self.channel = int(channel)
        self.length = int(self._file.frames)
        file_rate = float(self._file.samplerate)
        if sample_rate is not None and _sample_rate(sample_rate) != file_rate:
            self.close()
            raise ValueError(f"sample_rate {sample_rate} differs from the file's {file_rate:g} Hz "
                             "(pass None to use the file's)")
        self.sample_rate = file_rate

    def read(self, start: int, stop: int) -> npt.NDArray[np.float64]:
        """Samples [start, stop) as a contiguous float64 array."""
        if self._file is not None:
            self._file.seek(start)
            data = self._file.read(stop - start, dtype="float64", always_2d=True)
            if data.shape[0] != stop - start:
                raise ValueError(f"{self.path!r} ended after {start + data.shape[0]} of its "
                                 f"{self.length} frames")
            return np.ascontiguousarray(data[:, self.channel])
        data = np.asarray(self._array[start:stop])
        if data.shape != (stop - start,):
            raise ValueError(f"slicing the signal [{start}:{stop}] gave shape {data.shape}, "
                             f"expected ({stop - start},)")
        return np.ascontiguousarray(data, dtype=np.float64)

    def close(self) -> None:
        if self._file is not None:
            self._file.close()


def _sample_rate(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"sample_rate must be a real number, got {type(value).__name__}")
    rate = float(value)
    if not (np.isfinite(rate) and rate > 0):
        raise ValueError(f"sample_rate must be finite and positive, got {rate:g}")
    return rate


def _positive_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def _check_band(freqrange: Any, nyquist: float, name: str = "freqrange") -> tuple[float, float] | None:
    if freqrange is None:
        return None
    try:
        fmin, fmax = (float(v) for v in freqrange)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a pair (fmin, fmax) of numbers in Hz, got {freqrange!r:.80}") from None
    if not (0.0 <= fmin <= fmax <= nyquist):
        raise ValueError(f"{name} must satisfy 0 <= fmin <= fmax <= sample_rate/2 = {nyquist:g} Hz, "
                         f"got ({fmin:g}, {fmax:g})")
    return fmin, fmax


def _window(window: Any) -> npt.NDArray[np.float64]:
    array = np.asarray(window)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"window must hold real numbers, got dtype {array.dtype}")
    if array.ndim != 1 or array.shape[0] < 2:
        raise ValueError(f"window must be 1-D with at least 2 samples, got shape {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float64)


def _record_times(columns: npt.NDArray[np.int64], length: int, sample_rate: float) -> npt.NDArray[np.float64]:
    """Times of signal samples `columns` on the whole record's time axis.

    The axis of the in-memory transforms runs evenly from 0 to exactly
    (length - 1) / sample_rate, sample t at t times the step; the same
    arithmetic here gives the same numbers.
    """
    if length <= 1:
        return columns.astype(np.float64) / sample_rate
    span = (length - 1) / sample_rate
    times = np.multiply(columns, span / (length - 1), dtype=np.float64)
    times[columns == length - 1] = span
    return times


def _fft_friendly(n: int) -> int:
    """The smallest length at least `n` (>= 1) whose prime factors are all 2, 3, 5 or 7.

    FFTW transforms such lengths fastest; a length with a large prime factor
    costs about twice as much per sample.
    """
    if n <= 1:
        return 1
    best = 1 << (n - 1).bit_length()  # the next power of two
    p7 = 1
    while p7 < best:
        p5 = p7
        while p5 < best:
            p3 = p5
            while p3 < best:
                # the least power of two taking p3 to n or beyond
                candidate = p3 << max(0, (-(-n // p3) - 1).bit_length())
                best = min(best, candidate)
                p3 *= 3
            p5 *= 5
        p7 *= 7
    return best


def _context(first: int, last: int, length: int, before: int, after: int,
             fft_friendly: bool) -> tuple[int, int]:
    """The samples [start, stop) read for the columns of samples [first, last).

    At least `before` samples before the block and `after` after it (fewer at
    the record's ends). With `fft_friendly`, whose transform is one FFT of the
    whole stretch (wsst), the stretch is widened within the record to a length
    FFTW transforms fast, half of the extra context on each side where the
    record allows: more context only brings the block's columns closer to the
    whole record's. A stretch that is the whole record stays as it is.
    """
    start, stop = max(0, first - before), min(length, last + after)
    if not fft_friendly:
        return start, stop
    target = _fft_friendly(stop - start)
    if target > length:
        return start, stop
    extra = target - (stop - start)
    right = min(length - stop, extra - min(start, extra // 2))
    return start - (extra - right), stop + right


class _Plan(NamedTuple):
    """Where each block's columns and samples lie."""

    length: int
    block: int
    before: int  # context samples before a block
    after: int  # context samples after a block
    fft_friendly: bool = False  # widen each block's stretch to a fast FFT length

    def blocks(self) -> Iterator[tuple[int, int, int, int]]:
        """(first, last, start, stop): columns of samples [first, last) read from samples [start, stop)."""
        for first in range(0, self.length, self.block):
            last = min(self.length, first + self.block)
            yield (first, last, *_context(first, last, self.length, self.before, self.after, self.fft_friendly))


def _whole_hops(samples: int, hop: int) -> int:
    """`samples` rounded up to whole hops, so that every block starts on the hop grid."""
    return -(-samples // hop) * hop


def _fsst_block_size(block_size: Any, hop: int, window_length: int, rows: int, itemsize: int) -> int:
    """The block size asked for, checked, or by default one of about _BLOCK_BYTES
    of spectrum (`rows` of `itemsize` bytes per column)."""
    if block_size is None:
        columns = _BLOCK_BYTES // (itemsize * max(rows, 1))
        return _whole_hops(max(window_length, min(DEFAULT_BLOCK_SIZE, columns * hop)), hop)
    block = _positive_int(block_size, "block_size")
    if block < window_length:
        raise ValueError(f"block_size must be at least the window's length {window_length}, got {block}")
    return _whole_hops(block, hop)


# ---------------------------------------------------------------------------
# Transforms


def fsst(source: Any, sample_rate: float | None, window: npt.ArrayLike, threshold: float = 1e-6, *,
         freqrange: tuple[float, float] | None = None, hop: int = 1, dtype: npt.DTypeLike = np.complex128,
         order: int = 1, block_size: int | None = None, channel: int | None = None) -> Iterator[Block]:
    """Fourier synchrosqueezed transform of a long signal, block by block.

    The arguments are checked, and the source opened, when this function is
    called; the blocks are computed as the iterator is consumed.

    Parameters
    ----------
    source : array_like or path
        The signal: a 1-D array-like of real samples, shape (N,) (NumPy array,
        memmap, h5py dataset, zarr array...; any real dtype, read as float64),
        the path of a ``.npy`` file, or the path of an audio file.
    sample_rate : float or None
        Sampling frequency in Hz; None for an audio file (taken from it).
    window : array_like of float64, shape (L,)
        Analysis window, at least 2 samples (see ``tavi.windows``); the FFT
        length is L.
    threshold : float, default 1e-6
        Absolute magnitude at or below which coefficients are dropped, as in
        :func:`tavi.fsst`.
    freqrange : (float, float), optional
        (fmin, fmax) in Hz, within 0 .. sample_rate / 2: only the rows of this
        band are returned.
    hop : int, default 1
        Only every hop-th column (samples 0, hop, 2 hop, ...) is computed.
    dtype : numpy.complex128 or numpy.complex64, default numpy.complex128
        Storage of the spectra (computed in double either way).
    order : {1, 2}, default 1
        Synchrosqueezing order.
    block_size : int, optional
        Signal samples per block (rounded up to whole hops); at least the
        window's length. By default about 16 MB of complex128 spectrum per
        block, at most ``DEFAULT_BLOCK_SIZE`` samples.
    channel : int, optional
        Channel (from 0) of a multi-channel audio file.

    Yields
    ------
    Block
        (spectrum, frequencies, times, first_column) of each block, in order.
        Every block's spectrum, shape (rows, columns of the block), equals bit
        for bit the same columns of ``tavi.fsst`` of the whole signal with the
        same options; its times are the whole record's.

    Raises
    ------
    ValueError, TypeError
        For a signal that is not 1-D and real, a window of fewer than 2
        samples, a block size below the window's length, a band outside
        0 .. sample_rate / 2, or an audio file that cannot be read.
    FileNotFoundError
        For a path that does not exist.
    """
    window = _window(window)
    hop = _positive_int(hop, "hop")
    length = window.shape[0]
    if block_size is not None:
        block_size = _fsst_block_size(block_size, hop, length, 0, 0)
    src = _Source(source, sample_rate, channel)
    try:
        band = _check_band(freqrange, src.sample_rate / 2)
        # The band's rows (a band holding none is refused here, not at the first block).
        rows = _fsst_axis(window, src.sample_rate, band).shape[0]
        block = _fsst_block_size(block_size, hop, length, rows, np.dtype(dtype).itemsize)
    except BaseException:
        src.close()
        raise
    half = length // 2
    plan = _Plan(src.length, block, half, length - 1 - half)
    return _fsst_blocks(src, plan, window, threshold,
                        dict(freqrange=band, hop=hop, dtype=dtype, order=order))


def _fsst_blocks(src: _Source, plan: _Plan, window: npt.NDArray[np.float64], threshold: float,
                 options: dict[str, Any]) -> Iterator[Block]:
    hop = options["hop"]
    try:
        for first, last, start, stop in plan.blocks():
            chunk = src.read(start, stop)
            spectrum, frequencies, _ = _tavi.fsst(chunk, src.sample_rate, window, threshold,
                                                  columns=(first - start, last - start), **options)
            columns = np.arange(first, last, hop)
            yield Block(spectrum, frequencies, _record_times(columns, src.length, src.sample_rate), first // hop)
    finally:
        src.close()


def wsst(source: Any, sample_rate: float | None, wavelet: str = "amor", num_voices: int = 32,
         threshold: float = 1e-6, *, freqrange: tuple[float, float] | None = None, hop: int = 1,
         dtype: npt.DTypeLike = np.complex128, order: int = 1, tolerance: float = 1e-6,
         block_size: int | None = None, channel: int | None = None) -> Iterator[Block]:
    """Wavelet synchrosqueezed transform of a long signal, block by block.

    Each block is transformed with a margin of context on each side, the
    number of samples :func:`tavi.wsst_margin` gives for the band's lowest
    frequency, the wavelet, the sample rate and `tolerance`. The frequency
    axis is the whole record's (the scale grid of a signal of the record's
    length), limited to `freqrange`; the squeeze preserves the inverse
    (``preserve_inverse=True``), so :func:`tavi.iwsst` of the blocks
    reconstructs the signal.

    The transform of a block is one FFT of its whole stretch (block and
    margins), so each stretch is widened within the record, by at most a few
    per cent, to a length whose prime factors are 2, 3, 5 and 7, which FFTW
    transforms about twice as fast as a length with a large prime factor; the
    extra context only brings the block's columns closer to the whole
    record's. A block size need not be chosen with the FFT in mind.

    Parameters
    ----------
    source, sample_rate, threshold, dtype, order, channel
        As for :func:`fsst`.
    wavelet : str, default 'amor'
        'amor' (analytic Morlet), 'morlet' (the same) or 'bump'.
    num_voices : int, default 32
        Voices (scales) per octave.
    freqrange : (float, float), optional
        The band in Hz, within 0 .. sample_rate / 2. Its lower edge sets the
        margin: a long recording needs one, since the whole record's lowest
        frequency is about two cycles per record, whose margin is the record.
    hop : int, default 1
        Only every hop-th column is squeezed and returned (the wavelet
        transform itself still needs every sample).
    tolerance : float, default 1e-6
        Largest deviation, relative to the spectrum's largest magnitude, of a
        block's columns from the whole record's (away from its ends).
    block_size : int, optional
        Signal samples per block (rounded up to whole hops); by default the
        larger of 4 margins and 65536 samples, so that the margins cost at
        most about half of the block's work.

    Yields
    ------
    Block
        (spectrum, frequencies, times, first_column) of each block, in order;
        spectrum has shape (rows of the band, columns of the block).
    Raises
    ------
    ValueError, TypeError
        For a signal that is not 1-D and real, a band outside
        0 .. sample_rate / 2, a margin that cannot meet `tolerance`, an
        unknown wavelet, or an audio file that cannot be read.
    FileNotFoundError
        For a path that does not exist.
    """
    hop = _positive_int(hop, "hop")
    if block_size is not None:
        block_size = _positive_int(block_size, "block_size")
    src = _Source(source, sample_rate, channel)
    try:
        fs = src.sample_rate
        band = _check_band(freqrange, fs / 2)
        lowest = band[0] if band is not None and band[0] > 0 else _lowest_wsst_frequency(src.length, fs, wavelet,
                                                                                         num_voices)
        margin = int(_tavi.wsst_margin(lowest, fs, wavelet, tolerance))
    except BaseException:
        src.close()
        raise
    block = _whole_hops(block_size if block_size is not None else max(4 * margin, 1 << 16), hop)
    plan = _Plan(src.length, block, margin, margin, fft_friendly=True)
    return _wsst_blocks(src, plan, wavelet, num_voices, threshold,
                        dict(freqrange=band, hop=hop, dtype=dtype, order=order))


def _wsst_blocks(src: _Source, plan: _Plan, wavelet: str, num_voices: int, threshold: float,
                 options: dict[str, Any]) -> Iterator[Block]:
    hop = options["hop"]
    try:
        for first, last, start, stop in plan.blocks():
            chunk = src.read(start, stop)
            spectrum, frequencies, _ = _tavi.wsst(chunk, src.sample_rate, wavelet, num_voices, threshold,
                                                  columns=(first - start, last - start), preserve_inverse=True,
                                                  record_length=src.length, **options)
            columns = np.arange(first, last, hop)
            yield Block(spectrum, frequencies, _record_times(columns, src.length, src.sample_rate), first // hop)
    finally:
        src.close()


def _lowest_wsst_frequency(length: int, sample_rate: float, wavelet: str, num_voices: int) -> float:
    """The lowest frequency of the whole record's wavelet axis."""
    _, frequencies, _ = _tavi.wsst(np.zeros(2), sample_rate, wavelet, num_voices, 0.0,
                                   columns=(0, 0), record_length=max(length, 2))
    return float(frequencies[0])


def _fsst_axis(window: npt.NDArray[np.float64], sample_rate: float,
               freqrange: tuple[float, float] | None = None) -> npt.NDArray[np.float64]:
    """The frequency axis (Hz) of fsst with this window and band, without transforming anything."""
    _, frequencies, _ = _tavi.fsst(np.zeros(window.shape[0]), sample_rate, window, 0.0, freqrange=freqrange,
                                   columns=(0, 0))
    return np.asarray(frequencies)


# ---------------------------------------------------------------------------
# Band extraction


@overload
def extract(source: Any, sample_rate: float | None, band: tuple[float, float], out: None = None, *,
            method: str = "fsst", window: npt.ArrayLike | None = None, wavelet: str = "amor",
            num_voices: int = 32, threshold: float = 1e-6, order: int = 1, tolerance: float = 1e-6,
            block_size: int | None = None, channel: int | None = None) -> npt.NDArray[np.float64]: ...
@overload
def extract(source: Any, sample_rate: float | None, band: tuple[float, float], out: _T, *,
            method: str = "fsst", window: npt.ArrayLike | None = None, wavelet: str = "amor",
            num_voices: int = 32, threshold: float = 1e-6, order: int = 1, tolerance: float = 1e-6,
            block_size: int | None = None, channel: int | None = None) -> _T: ...


def extract(source: Any, sample_rate: float | None, band: tuple[float, float], out: Any = None, *,
            method: str = "fsst", window: npt.ArrayLike | None = None, wavelet: str = "amor",
            num_voices: int = 32, threshold: float = 1e-6, order: int = 1, tolerance: float = 1e-6,
            block_size: int | None = None, channel: int | None = None) -> Any:
    """The component of a frequency band, written block by block.

    Never holds more than one block's spectrum, and only the band's rows of
    it. With ``method="fsst"`` the result equals the in-memory band inverse
    ``tavi.ifsst(S, window, f, band)`` of ``S, f, _ = tavi.fsst(x, fs, window,
    threshold, order=order)`` to rounding (1e-12 relative); with
    ``method="wsst"`` it equals the band inverse ``tavi.iwsst`` of the
    inverse-preserving squeeze within the block-wise tolerance.

    Parameters
    ----------
    source, sample_rate, channel
        The signal, as for :func:`fsst`.
    band : (float, float)
        (fmin, fmax) in Hz, within 0 .. sample_rate / 2; rows with
        fmin <= f <= fmax make the component.
    out : array-like, path or None
        Where the component goes: a float array-like of shape (N,) that takes
        slice assignment (NumPy array, memmap, h5py dataset...), a path
        ending in ``.npy`` (float64) or in an audio
        extension soundfile writes (``.wav``, ``.flac``, ``.ogg``,
        ``.aiff``...: mono, at the sample rate rounded to whole Hz, in 64-bit
        float where the format has it, else its finest integer format, with
        values beyond [-1, 1] clipped and a RuntimeWarning), or None for a
        new float64 array. A file is written under a temporary name beside
        it and renamed when complete, so a failure leaves nothing behind. The
        output may not be the input.
    method : {'fsst', 'wsst'}, default 'fsst'
    window : array_like of float64, shape (L,)
        Analysis window of ``fsst`` (required for it).
    wavelet, num_voices, tolerance
        As for :func:`wsst` (``method="wsst"``).
    threshold, order, block_size
        As for :func:`fsst` and :func:`wsst`.

    Returns
    -------
    numpy.ndarray of float64, shape (N,), or `out` as given
        The component, in the signal's units.

    Raises
    ------
    ValueError, TypeError
        For bad input as in :func:`fsst`, a band outside 0 .. sample_rate / 2,
        an output of the wrong shape or dtype, an unknown audio extension, or
        an output that is the input.
    """
    if method not in ("fsst", "wsst"):
        raise ValueError(f"method must be 'fsst' or 'wsst', got {method!r}")
    if method == "fsst" and window is None:
        raise TypeError("extract with method='fsst' needs window=")
    if band is None:
        raise TypeError("band must be a pair (fmin, fmax) in Hz")
    src = _Source(source, sample_rate, channel)
    src.close()
    length, fs = src.length, src.sample_rate
    limits = _check_band(band, fs / 2, "band")
    assert limits is not None
    pieces: Iterator[tuple[int, npt.NDArray[np.float64]]]
    if method == "fsst":
        pieces = _fsst_band(source, sample_rate, limits, _window(window), threshold, order, block_size,
                            channel, length, fs)
    else:
        pieces = ((item.first_column, _tavi.iwsst(item.spectrum, item.frequencies, limits, wavelet))
                  for item in wsst(source, sample_rate, wavelet, num_voices, threshold, freqrange=limits,
                                   order=order, tolerance=tolerance, block_size=block_size, channel=channel))
    target, finish = _open_output(out, length, fs, source, src.path)
    try:
        for first, piece in pieces:
            target[first:first + piece.shape[0]] = piece
    except BaseException:
        finish(False)
        raise
    return finish(True)


def _fsst_band(source: Any, sample_rate: float | None, band: tuple[float, float],
               window: npt.NDArray[np.float64], threshold: float, order: int, block_size: int | None,
               channel: int | None, length: int, fs: float) -> Iterator[tuple[int, npt.NDArray[np.float64]]]:
    """(first sample, component) of each block of the band."""
    if block_size is not None:
        block_size = _fsst_block_size(block_size, 1, window.shape[0], 0, 0)
    frequencies = _fsst_axis(window, fs)
    rows = np.flatnonzero((frequencies >= band[0]) & (frequencies <= band[1]))
    if rows.size == 0:
        # No bin lies in the band: the band inverse is zero.
        step = block_size or DEFAULT_BLOCK_SIZE
        return ((first, np.zeros(min(step, length - first))) for first in range(0, length, step))
    # A lone row of an even window is ambiguous to the band inverse (it tells a
    # band's bins by their frequencies); computing a neighbour with it changes
    # nothing, since the inverse sums only the rows inside `band`.
    low, high = rows[0], rows[-1]
    if low == high:
        low, high = (low - 1, high) if low > 0 else (low, high + 1)
    computed = (float(frequencies[low]), float(frequencies[high]))
    blocks = fsst(source, sample_rate, window, threshold, freqrange=computed, order=order, block_size=block_size,
                  channel=channel)
    return ((item.first_column, _tavi.ifsst(item.spectrum, window, item.frequencies, band)) for item in blocks)


def _same_file(a: str, b: str | None) -> bool:
    return b is not None and os.path.exists(a) and os.path.exists(b) and os.path.samefile(a, b)


def _open_output(out: Any, length: int, sample_rate: float, source: Any,
                 source_path: str | None) -> tuple[Any, Callable[[bool], Any]]:
    """(target, finish): slice-assignable storage and a function that completes it.

    finish(True) completes the output and returns what extract returns;
    finish(False) discards a file being written.
    """
    if out is None:
        array = np.zeros(length)
        return array, lambda ok: array
    if not _is_path(out):
        if out is source or (isinstance(out, np.ndarray) and isinstance(source, np.ndarray)
                             and np.may_share_memory(out, source)):
            raise ValueError("out is the input signal: the blocks read context the output would overwrite")
        shape = getattr(out, "shape", None)
        if shape is None or tuple(shape) != (length,):
            raise ValueError(f"out must have shape ({length},) like the signal, got {shape}")
        kind = np.dtype(getattr(out, "dtype", np.float64)).kind
        if kind != "f":
            raise TypeError(f"out must hold floating-point numbers, got dtype {np.dtype(out.dtype)}")
        return out, lambda ok: out
    path = os.fsdecode(out)
    if _same_file(path, source_path):
        raise ValueError(f"out {path!r} is the input file: refusing to overwrite it")
    is_npy = path.lower().endswith(".npy")
    if not is_npy:
        import soundfile  # type: ignore[import-untyped, unused-ignore]

        audio_format = _audio_format(path)
        if audio_format not in soundfile.available_formats():
            raise ValueError(f"out {path!r}: unknown extension (use .npy or an audio format soundfile "
                             f"writes: {', '.join(sorted(soundfile.available_formats()))})")
        subtype = next((s for s in ("DOUBLE", "FLOAT", "PCM_32", "PCM_24", "PCM_16")
                        if soundfile.check_format(audio_format, s)), soundfile.default_subtype(audio_format))
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".tavi-", suffix=os.path.splitext(path)[1], dir=directory)
    os.close(handle)

    def finish_file(ok: bool, close: Callable[[], None]) -> Any:
        try:
            close()
        finally:
            if not ok:
                os.unlink(temporary)
        if ok:
            os.replace(temporary, path)
        return out

    try:
        if is_npy:
            file = open(temporary, "wb")
            try:
                header = {"descr": "<f8", "fortran_order": False, "shape": (length,)}
                np.lib.format.write_array_header_1_0(file, header)  # type: ignore[no-untyped-call, unused-ignore]
            except BaseException:
                file.close()
                raise
            writer = _InOrder(lambda values: values.astype("<f8", copy=False).tofile(file), file.close, False,
                              path)
        else:
            sound = soundfile.SoundFile(temporary, mode="w", samplerate=int(round(sample_rate)), channels=1,
                                        format=audio_format, subtype=subtype)
            writer = _InOrder(sound.write, sound.close, subtype not in ("DOUBLE", "FLOAT"), path)
    except BaseException:
        os.unlink(temporary)
        raise
    return writer, lambda ok: finish_file(ok, writer.close)


def _audio_format(path: str) -> str:
    extension = os.path.splitext(path)[1].lstrip(".").upper()
    return {"AIF": "AIFF", "OGA": "OGG", "SND": "AU"}.get(extension, extension)


class _InOrder:
    """Slice assignment onto a file written in order, block after block.

    Written sequentially rather than through a memory map, whose written pages
    would count in the process's resident memory up to the whole output.
    """

    def __init__(self, write: Callable[[npt.NDArray[np.float64]], Any], close: Callable[[], Any], clip: bool,
                 name: str) -> None:
        self._write = write
        self._close = close
        self._position = 0
        self._clip = clip
        self._clipped = 0
        self._name = name

    def __setitem__(self, index: slice, values: npt.NDArray[np.float64]) -> None:
        if index.start != self._position:
            raise ValueError("blocks must be written in order")
        values = np.asarray(values, dtype=np.float64)
        if self._clip:
            # Integer formats wrap around beyond full scale instead of saturating.
            beyond = np.abs(values) > 1.0
            if beyond.any():
                self._clipped += int(np.count_nonzero(beyond))
                values = np.clip(values, -1.0, 1.0)
        self._write(values)
        self._position += values.shape[0]

    def close(self) -> None:
        self._close()
        if self._clipped:
            warnings.warn(f"extract: {self._clipped} samples beyond [-1, 1] were clipped in {self._name!r} "
                          f"(its format stores full scale 1); write .npy or .wav for the exact values",
                          RuntimeWarning, stacklevel=4)


# ---------------------------------------------------------------------------
# Pictures


def _group_starts(count: int, groups: int) -> npt.NDArray[np.intp]:
    """First index of each of `groups` consecutive groups of `count` items, as
    numpy.array_split makes them (the first count % groups one item longer)."""
    size, extra = divmod(count, groups)
    sizes = np.full(groups, size, dtype=np.intp)
    sizes[:extra] += 1
    return np.concatenate(([0], np.cumsum(sizes)[:-1])).astype(np.intp)


def picture(blocks: Iterable[Block], total_columns: int, max_columns: int = 800, max_rows: int = 600, *,
            reduce: str = "max", scale: str = "linear") -> Picture:
    """Reduces a block-wise spectrum's magnitude to a grid of at most max_rows x max_columns.

    The rows (columns) of the spectrum are split into consecutive groups as
    ``numpy.array_split`` splits them (sizes differ by at most one, the longer
    first); each cell of the grid holds the largest or the mean |S| of its
    group of rows and group of columns. Only one block is held at a time.

    Parameters
    ----------
    blocks : iterable of Block
        The blocks of :func:`fsst` or :func:`wsst` (any order; each column once).
    total_columns : int
        How many columns all blocks hold together: ``column_count(N, hop)``.
    max_columns, max_rows : int, default 800 and 600
        The grid's largest size; a spectrum with fewer columns (rows) keeps
        one cell per column (row).
    reduce : {'max', 'mean'}, default 'max'
        The largest or the mean |S| of each cell.
    scale : {'linear', 'db'}, default 'linear'
        'db' gives 20 log10 of each value relative to the largest cell
        (-inf where a cell is zero).

    Returns
    -------
    Picture
        values float64 (rows, columns), frequencies float64 (rows,) in Hz,
        times float64 (columns,) in seconds.

    Raises
    ------
    ValueError
        For no blocks, blocks whose rows differ or that reach beyond
        `total_columns`, or an unknown `reduce` or `scale`.
    """
    if reduce not in ("max", "mean"):
        raise ValueError(f"reduce must be 'max' or 'mean', got {reduce!r}")
    if scale not in ("linear", "db"):
        raise ValueError(f"scale must be 'linear' or 'db', got {scale!r}")
    total_columns = _positive_int(total_columns, "total_columns")
    max_columns = _positive_int(max_columns, "max_columns")
    max_rows = _positive_int(max_rows, "max_rows")
    n_cols = min(max_columns, total_columns)
    column_starts = _group_starts(total_columns, n_cols)
    combine = np.maximum if reduce == "max" else np.add
    # The largest value is exact in any precision; sums of complex64 spectra
    # accumulate in double.
    accumulate = None if reduce == "max" else np.float64
    walk = iter(blocks)
    head = next(walk, None)
    if head is None:
        raise ValueError("picture: no blocks to draw")
    rows = head.spectrum.shape[0]
    n_rows = max(1, min(max_rows, rows))
    row_starts = _group_starts(rows, n_rows)
    row_sizes = np.diff(np.append(row_starts, rows))
    frequencies = np.add.reduceat(np.asarray(head.frequencies, dtype=np.float64), row_starts) / row_sizes
    values = np.full((n_rows, n_cols), -np.inf if reduce == "max" else 0.0)
    time_sum = np.zeros(n_cols)
    column_count_ = np.zeros(n_cols, dtype=np.int64)
    scratch = np.empty((0, rows))  # |S| of a block, reused from block to block
    for block in itertools.chain([head], walk):
        spectrum = block.spectrum
        if spectrum.shape[0] != rows:
            raise ValueError(f"every block must have the same rows: {spectrum.shape[0]} after {rows}")
        first, columns = int(block.first_column), spectrum.shape[1]
        if first < 0 or first + columns > total_columns:
            raise ValueError(f"a block's columns [{first}, {first + columns}) reach beyond total_columns "
                             f"{total_columns}")
        if columns == 0:
            continue
        # The transforms' spectra are column-major, so the transpose's rows are
        # the columns, contiguous: each cell's columns reduce in one pass.
        real = np.finfo(spectrum.dtype).dtype
        if scratch.dtype != real or scratch.shape[0] < columns:
            scratch = np.empty((columns, rows), dtype=real)
        magnitude = np.abs(spectrum.T, out=scratch[:columns])
        # The column groups of this block's columns only: a table over all the
        # record's columns would hold 8 bytes per column (1.3 GB for an hour
        # at 44.1 kHz and hop 1).
        groups = np.searchsorted(column_starts, np.arange(first, first + columns), side="right") - 1
        bounds = np.append(np.flatnonzero(np.diff(groups, prepend=-1)), columns)
        for start, stop in zip(bounds[:-1], bounds[1:]):
            cell = groups[start]
            part = combine.reduce(magnitude[start:stop], axis=0, dtype=accumulate)
            if n_rows < rows:
                part = combine.reduceat(part, row_starts)
            values[:, cell] = combine(values[:, cell], part.astype(np.float64, copy=False))
            time_sum[cell] += np.sum(block.times[start:stop], dtype=np.float64)
            column_count_[cell] += stop - start
    reached = column_count_ > 0
    if reduce == "mean":
        values = values / (row_sizes[:, None] * np.maximum(column_count_, 1)[None, :])
    values[:, ~reached] = np.nan
    times = np.divide(time_sum, column_count_, out=np.full(n_cols, np.nan), where=reached)
    if scale == "db":
        peak = np.nanmax(values) if reached.any() else 0.0
        with np.errstate(divide="ignore", invalid="ignore"):
            values = 20.0 * np.log10(values / peak) if peak > 0 else np.where(reached, -np.inf, np.nan)
    return Picture(values, frequencies, times)


def column_count(length: int, hop: int = 1) -> int:
    """How many columns a transform with `hop` gives for `length` samples.

    Parameters
    ----------
    length : int
        Signal samples, N >= 0.
    hop : int, default 1
        Column spacing in samples.

    Returns
    -------
    int
        ceil(N / hop).
    """
    hop = _positive_int(hop, "hop")
    return -(-int(length) // hop)


def signal_info(source: Any, sample_rate: float | None = None, channel: int | None = None) -> tuple[int, float]:
    """Length and sample rate of a signal or audio file, without reading its samples.

    Parameters
    ----------
    source, sample_rate, channel
        As for :func:`fsst`.

    Returns
    -------
    (int, float)
        The number of samples N and the sample rate in Hz.
    """
    src = _Source(source, sample_rate, channel)
    src.close()
    return src.length, src.sample_rate
