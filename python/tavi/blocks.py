"""Block-wise synchrosqueezing of recordings of any length, in bounded memory.

A long recording is walked block by block: each block of the signal is read
with the context its columns need (half a window around a block of `fsst`, a
margin given by :func:`tavi.wsst_margin` around a block of `wsst`), transformed
with the ``columns`` option of :func:`tavi.fsst` / :func:`tavi.wsst`, and handed
on. Nothing ever holds more than one block's spectrum.

The signal may be a NumPy array, a :class:`numpy.memmap`, any sliceable 1-D
array-like (an ``h5py`` dataset or a ``zarr`` array works; tavi does not depend
on them), or the path of an audio file (read in blocks with ``soundfile``).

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
"""

from __future__ import annotations

import os
from typing import Any, Iterator, NamedTuple

import numpy as np

import tavi as _tavi

__all__ = ["Block", "fsst", "wsst", "extract", "picture", "DEFAULT_BLOCK_SIZE"]

#: Columns per block unless the caller says otherwise: a few hundred windows of
#: a typical length, small enough that a block's spectrum stays in the tens of MB.
DEFAULT_BLOCK_SIZE = 1 << 16


class Block(NamedTuple):
    """One block of a block-wise transform.

    Attributes
    ----------
    spectrum : numpy.ndarray
        complex128 or complex64, shape (rows, columns): the block's columns of
        the synchrosqueezed spectrum (the rows of the band, if one was given).
    frequencies : numpy.ndarray
        float64, shape (rows,), Hz.
    times : numpy.ndarray
        float64, shape (columns,), seconds from the record's first sample.
    first_column : int
        Index of the block's first column among all the columns of the record
        (with ``hop`` h, column c is signal sample c * h).
    """

    spectrum: np.ndarray
    frequencies: np.ndarray
    times: np.ndarray
    first_column: int


# ---------------------------------------------------------------------------
# Sources


class _Source:
    """Reads stretches of a 1-D signal from an array-like or an audio file."""

    def __init__(self, source: Any, sample_rate: float | None, channel: int | None) -> None:
        self._file = None
        if isinstance(source, (str, bytes, os.PathLike)):
            import soundfile  # only needed for files

            path = os.fsdecode(source)
            try:
                self._file = soundfile.SoundFile(path)
            except (RuntimeError, OSError, soundfile.LibsndfileError) as error:
                raise ValueError(f"cannot read audio file {path!r}: {error}") from None
            channels = self._file.channels
            if channel is None:
                if channels != 1:
                    self._file.close()
                    raise ValueError(f"{path!r} has {channels} channels: pass channel= (0 to {channels - 1})")
                channel = 0
            if not 0 <= channel < channels:
                self._file.close()
                raise ValueError(f"channel must be 0 to {channels - 1} for {path!r}, got {channel}")
            self.channel = channel
            self.length = int(self._file.frames)
            file_rate = float(self._file.samplerate)
            if sample_rate is not None and sample_rate != file_rate:
                self._file.close()
                raise ValueError(f"sample_rate {sample_rate} differs from the file's {file_rate} Hz")
            self.sample_rate = file_rate
            return
        if channel is not None:
            raise ValueError("channel= applies to audio files only; pass a 1-D signal")
        shape = getattr(source, "shape", None)
        if shape is None:
            source = np.asarray(source)
            shape = source.shape
        if len(shape) != 1:
            raise ValueError(f"the signal must be 1-D, got shape {tuple(shape)}")
        dtype = getattr(source, "dtype", None)
        if dtype is not None and np.dtype(dtype).kind == "c":
            raise TypeError("the signal must be real, got a complex array")
        if sample_rate is None:
            raise TypeError("sample_rate is required for an array signal")
        self._array = source
        self.length = int(shape[0])
        self.sample_rate = float(sample_rate)

    def read(self, start: int, stop: int) -> np.ndarray:
        """Samples [start, stop) as a contiguous float64 array."""
        if self._file is not None:
            self._file.seek(start)
            data = self._file.read(stop - start, dtype="float64", always_2d=True)
            return np.ascontiguousarray(data[:, self.channel])
        data = np.asarray(self._array[start:stop])
        if data.dtype.kind == "c":
            raise TypeError("the signal must be real, got a complex array")
        return np.ascontiguousarray(data, dtype=np.float64)

    def close(self) -> None:
        if self._file is not None:
            self._file.close()


def _positive_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def _check_band(freqrange: Any, nyquist: float) -> tuple[float, float] | None:
    if freqrange is None:
        return None
    try:
        fmin, fmax = (float(v) for v in freqrange)
    except (TypeError, ValueError):
        raise TypeError(f"freqrange must be a pair (fmin, fmax) of numbers, got {freqrange!r:.80}") from None
    if not (0.0 <= fmin <= fmax <= nyquist):
        raise ValueError(f"freqrange must satisfy 0 <= fmin <= fmax <= sample_rate/2 = {nyquist:g} Hz, "
                         f"got ({fmin:g}, {fmax:g})")
    return fmin, fmax


def _record_times(columns: np.ndarray, length: int, sample_rate: float) -> np.ndarray:
    """Times of signal samples `columns` on the whole record's time axis."""
    if length <= 1:
        return columns.astype(np.float64) / sample_rate
    span = (length - 1) / sample_rate
    times = columns * (span / (length - 1))
    times[columns == length - 1] = span
    return times


class _Plan(NamedTuple):
    """Where each block's columns and samples lie."""

    length: int
    block: int
    before: int  # context samples before a block
    after: int  # context samples after a block

    def blocks(self) -> Iterator[tuple[int, int, int, int]]:
        """(first, last, start, stop): columns [first, last) read from samples [start, stop)."""
        for first in range(0, self.length, self.block):
            last = min(self.length, first + self.block)
            yield first, last, max(0, first - self.before), min(self.length, last + self.after)


def _block_size(block_size: Any, hop: int, least: int) -> int:
    block = _positive_int(block_size, "block_size")
    if block < least:
        raise ValueError(f"block_size must be at least the window's length {least}, got {block}")
    return -(-block // hop) * hop  # whole hops, so every block starts on the hop grid


# ---------------------------------------------------------------------------
# Transforms


def fsst(source: Any, sample_rate: float | None, window: Any, threshold: float = 1e-6, *,
         freqrange: tuple[float, float] | None = None, hop: int = 1, dtype: Any = np.complex128,
         order: int = 1, block_size: int = DEFAULT_BLOCK_SIZE, channel: int | None = None) -> Iterator[Block]:
    """Fourier synchrosqueezed transform of a long signal, block by block.

    Parameters
    ----------
    source : array_like or path
        The signal: a 1-D array-like of real samples (NumPy array, memmap,
        h5py dataset, zarr array...) or the path of an audio file.
    sample_rate : float or None
        Sampling frequency in Hz; None for an audio file (taken from it).
    window : array_like
        Analysis window, float64, at least 2 samples (see ``tavi.windows``).
    threshold : float
        Absolute magnitude at or below which coefficients are dropped, as in
        :func:`tavi.fsst`.
    freqrange : (float, float), optional
        Only the rows of this band (Hz) are computed and returned.
    hop : int
        Only every hop-th column (samples 0, hop, 2 hop, ...) is computed.
    dtype : numpy.complex128 or numpy.complex64
        Storage of the spectra.
    order : int
        Synchrosqueezing order, 1 or 2.
    block_size : int
        Signal samples per block (rounded up to whole hops); at least the
        window's length.
    channel : int, optional
        Channel of a multi-channel audio file.

    Yields
    ------
    Block
        (spectrum, frequencies, times, first_column) of each block, in order.
        Every block's spectrum equals, bit for bit, the same columns of
        ``tavi.fsst`` of the whole signal with the same options.
    """
    window = np.ascontiguousarray(window, dtype=np.float64)
    hop = _positive_int(hop, "hop")
    src = _Source(source, sample_rate, channel)
    try:
        fs = src.sample_rate
        band = _check_band(freqrange, fs / 2)
        length = window.shape[0] if window.ndim == 1 else 0
        block = _block_size(block_size, hop, max(length, 2))
        half = length // 2
        plan = _Plan(src.length, block, half, max(length - 1 - half, 0))
        for first, last, start, stop in plan.blocks():
            chunk = src.read(start, stop)
            spectrum, frequencies, _ = _tavi.fsst(chunk, fs, window, threshold, freqrange=band, hop=hop,
                                                  dtype=dtype, columns=(first - start, last - start),
                                                  order=order)
            columns = np.arange(first, last, hop)
            yield Block(spectrum, frequencies, _record_times(columns, src.length, fs), first // hop)
    finally:
        src.close()


def wsst(source: Any, sample_rate: float | None, wavelet: str = "amor", num_voices: int = 32,
         threshold: float = 1e-6, *, freqrange: tuple[float, float] | None = None, hop: int = 1,
         dtype: Any = np.complex128, order: int = 1, tolerance: float = 1e-6,
         block_size: int = DEFAULT_BLOCK_SIZE, channel: int | None = None) -> Iterator[Block]:
    """Wavelet synchrosqueezed transform of a long signal, block by block.

    Each block is transformed with a margin of context on each side, the
    number of samples :func:`tavi.wsst_margin` gives for the band's lowest
    frequency, the wavelet and `tolerance`. The frequency axis is the whole
    record's (the scale grid of a signal of the record's length), limited to
    `freqrange`; the squeeze preserves the inverse (``preserve_inverse=True``),
    so :func:`tavi.iwsst` of the blocks reconstructs the signal.

    Parameters
    ----------
    source, sample_rate, threshold, hop, dtype, order, channel
        As for :func:`fsst` (`hop` thins the squeezed columns).
    wavelet : str
        'amor' (analytic Morlet), 'morlet' (the same) or 'bump'.
    num_voices : int
        Voices (scales) per octave.
    freqrange : (float, float), optional
        The band in Hz. Its lower edge sets the margin: a long recording
        needs one (the whole record's lowest frequency is about two cycles per
        record, whose margin is the record itself).
    tolerance : float
        Largest deviation, relative to the spectrum's largest magnitude, of a
        block's columns from the whole record's (away from its ends).
    block_size : int
        Signal samples per block (rounded up to whole hops).

    Yields
    ------
    Block
        (spectrum, frequencies, times, first_column) of each block.
    """
    hop = _positive_int(hop, "hop")
    src = _Source(source, sample_rate, channel)
    try:
        fs = src.sample_rate
        band = _check_band(freqrange, fs / 2)
        block = _block_size(block_size, hop, 1)
        lowest = band[0] if band is not None and band[0] > 0 else _lowest_wsst_frequency(src.length, fs, wavelet,
                                                                                         num_voices)
        margin = _tavi.wsst_margin(lowest, fs, wavelet, tolerance)
        plan = _Plan(src.length, block, margin, margin)
        for first, last, start, stop in plan.blocks():
            chunk = src.read(start, stop)
            spectrum, frequencies, _ = _tavi.wsst(chunk, fs, wavelet, num_voices, threshold, freqrange=band,
                                                  hop=hop, dtype=dtype, columns=(first - start, last - start),
                                                  preserve_inverse=True, order=order, record_length=src.length)
            columns = np.arange(first, last, hop)
            yield Block(spectrum, frequencies, _record_times(columns, src.length, fs), first // hop)
    finally:
        src.close()


def _lowest_wsst_frequency(length: int, sample_rate: float, wavelet: str, num_voices: int) -> float:
    """The lowest frequency of the whole record's wavelet axis."""
    _, frequencies, _ = _tavi.wsst(np.zeros(2), sample_rate, wavelet, num_voices, 0.0,
                                   columns=(0, 0), record_length=max(length, 2))
    return float(frequencies[0])


# ---------------------------------------------------------------------------
# Band extraction


def extract(source: Any, sample_rate: float | None, band: tuple[float, float], out: Any = None, *,
            method: str = "fsst", window: Any = None, wavelet: str = "amor", num_voices: int = 32,
            threshold: float = 1e-6, order: int = 1, tolerance: float = 1e-6,
            block_size: int = DEFAULT_BLOCK_SIZE, channel: int | None = None) -> Any:
    """The component of a frequency band, written block by block.

    Never holds more than one block's spectrum, and only the band's rows of
    it. With ``method="fsst"`` the result equals the in-memory band inverse
    ``tavi.ifsst(S, window, f, band)`` of ``S, f, _ = tavi.fsst(x, fs, window)``
    to rounding; with ``method="wsst"`` it equals the weighted squeeze's band
    inverse within the block-wise tolerance.

    Parameters
    ----------
    source, sample_rate, channel
        The signal, as for :func:`fsst`.
    band : (float, float)
        (fmin, fmax) in Hz, within 0 .. sample_rate / 2.
    out : array-like, path or None
        Where the component goes: an array-like of the signal's length that
        accepts slice assignment (NumPy array, memmap, h5py dataset...), a
        path ending in ``.npy`` (written through a memmap) or in an audio
        extension soundfile knows (``.wav``, ``.flac``, ...; written as 64-bit
        float where the format allows, else its default subtype), or None
        for a new float64 array.
    method : {'fsst', 'wsst'}
    window : array_like
        Analysis window of ``fsst`` (required for it).
    wavelet, num_voices, order, tolerance, threshold, block_size
        As for :func:`fsst` and :func:`wsst`.

    Returns
    -------
    numpy.ndarray or the array-like or path given as `out`.
    """
    if method not in ("fsst", "wsst"):
        raise ValueError(f"method must be 'fsst' or 'wsst', got {method!r}")
    if method == "fsst" and window is None:
        raise TypeError("extract with method='fsst' needs window=")
    src = _Source(source, sample_rate, channel)
    length, fs = src.length, src.sample_rate
    src.close()
    band = _check_band(band, fs / 2)
    if band is None:
        raise TypeError("band must be a pair (fmin, fmax)")
    target, finish = _open_output(out, length, fs, source)
    try:
        if method == "fsst":
            window = np.ascontiguousarray(window, dtype=np.float64)
            blocks = fsst(source, sample_rate, window, threshold, freqrange=band, order=order,
                          block_size=block_size, channel=channel)
            for block in blocks:
                piece = _tavi.ifsst(block.spectrum, window, block.frequencies, band)
                target[block.first_column:block.first_column + piece.shape[0]] = piece
        else:
            blocks = wsst(source, sample_rate, wavelet, num_voices, threshold, freqrange=band, order=order,
                          tolerance=tolerance, block_size=block_size, channel=channel)
            for block in blocks:
                piece = _tavi.iwsst(block.spectrum, block.frequencies, band, wavelet)
                target[block.first_column:block.first_column + piece.shape[0]] = piece
    except BaseException:
        finish(False)
        raise
    return finish(True)


def _open_output(out: Any, length: int, sample_rate: float, source: Any):
    """(target, finish): slice-assignable storage and a function that completes it."""
    if out is None:
        array = np.zeros(length)
        return array, lambda ok: array
    if not isinstance(out, (str, bytes, os.PathLike)):
        if len(out) != length:
            raise ValueError(f"out must hold the signal's {length} samples, it holds {len(out)}")
        return out, lambda ok: out
    path = os.fsdecode(out)
    if isinstance(source, (str, bytes, os.PathLike)) and os.path.exists(path) and \
            os.path.samefile(path, os.fsdecode(source)):
        raise ValueError(f"out {path!r} is the input file: refusing to overwrite it")
    directory = os.path.dirname(os.path.abspath(path))
    import tempfile

    handle, temporary = tempfile.mkstemp(prefix=".tavi-", suffix=os.path.splitext(path)[1], dir=directory)
    os.close(handle)

    def finish_file(ok: bool, closing: Any) -> Any:
        try:
            closing()
        finally:
            if not ok:
                os.unlink(temporary)
        if ok:
            os.replace(temporary, path)
        return path

    if path.lower().endswith(".npy"):
        memmap = np.lib.format.open_memmap(temporary, mode="w+", dtype=np.float64, shape=(length,))

        def close_memmap() -> None:
            memmap.flush()

        return memmap, lambda ok: finish_file(ok, close_memmap)
    import soundfile

    subtype = "DOUBLE" if soundfile.check_format(_audio_format(path), "DOUBLE") else None
    sound = soundfile.SoundFile(temporary, mode="w", samplerate=int(round(sample_rate)), channels=1,
                                format=_audio_format(path), subtype=subtype)
    return _SoundWriter(sound), lambda ok: finish_file(ok, sound.close)


def _audio_format(path: str) -> str:
    extension = os.path.splitext(path)[1].lstrip(".").upper()
    return {"AIF": "AIFF", "OGA": "OGG"}.get(extension, extension)


class _SoundWriter:
    """Slice assignment onto a sound file written in order, block after block."""

    def __init__(self, sound: Any) -> None:
        self._sound = sound
        self._position = 0

    def __setitem__(self, index: slice, values: np.ndarray) -> None:
        if index.start != self._position:
            raise ValueError("blocks must be written in order")
        self._sound.write(np.asarray(values, dtype=np.float64))
        self._position += len(values)


# ---------------------------------------------------------------------------
# Pictures


class Picture(NamedTuple):
    """The magnitude of a spectrum reduced to a grid.

    Attributes
    ----------
    values : numpy.ndarray
        float64, shape (rows, columns): the reduced magnitude |S| of each cell
        of the grid (in dB relative to the largest cell if asked for; cells no
        column reached are NaN).
    frequencies : numpy.ndarray
        float64, shape (rows,): the mean frequency (Hz) of each row group.
    times : numpy.ndarray
        float64, shape (columns,): the mean time (s) of each column group.
    """

    values: np.ndarray
    frequencies: np.ndarray
    times: np.ndarray


def picture(blocks: Iterator[Block], total_columns: int, max_columns: int = 800, max_rows: int = 600, *,
            reduce: str = "max", scale: str = "linear") -> Picture:
    """Reduces a block-wise spectrum to a grid of at most max_rows x max_columns.

    Parameters
    ----------
    blocks : iterable of Block
        The blocks of :func:`fsst` or :func:`wsst`, in order.
    total_columns : int
        How many columns all blocks hold together (the signal's length, or
        ceil(length / hop)).
    max_columns, max_rows : int
        The grid's largest size; consecutive columns (rows) are grouped
        evenly into at most this many cells.
    reduce : {'max', 'mean'}
        The largest or the mean |S| of each cell.
    scale : {'linear', 'db'}
        'db' gives 20 log10 of the value relative to the largest cell
        (-inf where a cell is zero).

    Returns
    -------
    Picture
    """
    if reduce not in ("max", "mean"):
        raise ValueError(f"reduce must be 'max' or 'mean', got {reduce!r}")
    if scale not in ("linear", "db"):
        raise ValueError(f"scale must be 'linear' or 'db', got {scale!r}")
    total_columns = _positive_int(total_columns, "total_columns")
    max_columns = _positive_int(max_columns, "max_columns")
    max_rows = _positive_int(max_rows, "max_rows")
    n_cols = min(max_columns, total_columns)
    column_group = np.minimum((np.arange(total_columns) * n_cols) // total_columns, n_cols - 1)
    values = None
    row_group = frequencies = None
    time_sum = np.zeros(n_cols)
    time_count = np.zeros(n_cols)
    for block in blocks:
        magnitude = np.abs(block.spectrum).astype(np.float64, copy=False)
        rows = magnitude.shape[0]
        if values is None:
            n_rows = max(1, min(max_rows, rows))
            row_group = np.minimum((np.arange(rows) * n_rows) // max(rows, 1), n_rows - 1)
            frequencies = np.bincount(row_group, weights=block.frequencies, minlength=n_rows) / \
                np.maximum(np.bincount(row_group, minlength=n_rows), 1)
            values = np.full((n_rows, n_cols), -np.inf if reduce == "max" else 0.0)
        if magnitude.shape[0] != row_group.shape[0]:
            raise ValueError("every block must have the same rows")
        # Rows first: group them, then the block's columns into the grid's.
        if reduce == "max":
            by_rows = np.full((values.shape[0], magnitude.shape[1]), -np.inf)
            np.maximum.at(by_rows, row_group, magnitude)
        else:
            by_rows = np.zeros((values.shape[0], magnitude.shape[1]))
            np.add.at(by_rows, row_group, magnitude)
        groups = column_group[block.first_column:block.first_column + magnitude.shape[1]]
        if reduce == "max":
            np.maximum.at(values.T, groups, by_rows.T)
        else:
            np.add.at(values.T, groups, by_rows.T)
        np.add.at(time_sum, groups, block.times)
        np.add.at(time_count, groups, 1.0)
    if values is None:
        raise ValueError("no blocks to draw")
    reached = time_count > 0
    if reduce == "mean":
        cells = np.bincount(row_group, minlength=values.shape[0])[:, None] * time_count[None, :]
        with np.errstate(invalid="ignore", divide="ignore"):
            values = values / cells
    values[:, ~reached] = np.nan
    times = np.divide(time_sum, time_count, out=np.full(n_cols, np.nan), where=reached)
    if scale == "db":
        peak = np.nanmax(values) if np.any(reached) else 0.0
        with np.errstate(divide="ignore", invalid="ignore"):
            values = 20.0 * np.log10(values / peak) if peak > 0 else np.full_like(values, -np.inf)
    return Picture(values, frequencies, times)


def column_count(length: int, hop: int = 1) -> int:
    """How many columns a transform with `hop` gives for `length` samples."""
    return -(-int(length) // int(hop))


def signal_info(source: Any, sample_rate: float | None = None, channel: int | None = None) -> tuple[int, float]:
    """(length in samples, sample rate in Hz) of a signal or audio file, without reading it."""
    src = _Source(source, sample_rate, channel)
    src.close()
    return src.length, src.sample_rate


__all__ += ["Picture", "column_count", "signal_info"]
