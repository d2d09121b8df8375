"""Synchrosqueezing on Dask arrays: lazy graphs that run on any Dask scheduler.

Each function takes ``dask.array`` arrays and returns them, building a graph
of one task per chunk and computing nothing until asked. A chunk of the
signal is transformed with the context its columns need, sliced from its
neighbours: half a window for :func:`fsst` (so every chunk of the spectrum
equals the same columns of the in-memory :func:`tavi.fsst` bit for bit), the
margin of :func:`tavi.wsst_margin` for :func:`wsst`, widened as
:func:`tavi.blocks.wsst` widens it to a length FFTW transforms fast (so a
chunk equals the block of :func:`tavi.blocks.wsst` over the same samples). The
inverses need no context.

Chunk sizes: a chunk should hold many windows (tens of thousands of samples or
more); it must be at least as long as the context it lends its neighbours
(half a window for ``fsst``, the margin for ``wsst``), and with ``hop`` h every
chunk but the last must hold whole hops. When the given chunking breaks either
rule the functions rechunk the signal: chunks of the largest given size
(rounded up to whole hops), a short tail joined to the chunk before it. The
spectrum has one chunk of columns per chunk of the signal so rechunked.

Threads: each task runs tavi's native code with `threads` OpenMP threads
(default 1), on the worker thread that runs it, without the interpreter lock,
and gives that thread its previous setting back when it ends (the synchronous
scheduler runs tasks on the caller's thread). Keep workers x threads per
worker x `threads` at most the cores of a machine; for a
``LocalCluster(n_workers=2, threads_per_worker=1)`` on two cores, keep
``threads=1``.

Bit for bit: every worker process plans its FFTs itself, and FFTW's default
measuring planner may pick other plans in another process, which round
differently (by about 1e-16 relative). Set ``TAVI_FFTW_PLANNER=estimate`` in
the workers' environment (and the client's) when chunks must equal an
in-memory result bit for bit.

Importing this module needs ``dask[array]`` (``pip install "tavi[dask]"``);
``import tavi`` never imports Dask.
"""

from __future__ import annotations

import contextlib
import functools
import math
from typing import Any, Iterator

import numpy as np

try:
    import dask.array as da
except ImportError as error:  # pragma: no cover - exercised only without dask
    raise ImportError('tavi.dask needs Dask: pip install "tavi[dask]"') from error

import tavi as _tavi
from tavi.blocks import _check_band, _context, _positive_int, _record_times

__all__ = ["fsst", "ifsst", "wsst", "iwsst"]


def _signal(x: Any, name: str = "x") -> "da.Array":
    if not isinstance(x, da.Array):
        raise TypeError(f"{name} must be a dask.array.Array, got {type(x).__name__} "
                        "(use tavi.fsst/tavi.wsst for in-memory arrays)")
    if x.ndim not in (1, 2):
        raise ValueError(f"{name} must be 1-D (samples) or 2-D (recordings x samples), got {x.ndim}-D")
    if x.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, got dtype {x.dtype}")
    if any(math.isnan(c) for c in x.chunks[-1]):
        raise ValueError(f"{name} has unknown chunk sizes along time: call {name}.compute_chunk_sizes() first")
    return x.astype(np.float64) if x.dtype != np.float64 else x


def _concrete(value: Any, name: str) -> np.ndarray:
    """A small argument (a window) as a NumPy array, computing it if it is a Dask array."""
    if isinstance(value, da.Array):
        value = value.compute()
    array = np.ascontiguousarray(value, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {array.shape}")
    return array


def _time_chunks(x: "da.Array", hop: int, least: int) -> "da.Array":
    """Rechunks the time axis so that every chunk holds whole hops and at least `least` samples.

    A chunk lends up to `least` samples of context to each neighbour, and the
    columns of a chunk start on the hop grid only if every chunk before it
    holds whole hops. A chunking that breaks either rule becomes chunks of the
    largest given size (at least `least`, rounded up to whole hops), a short
    tail joining the chunk before it.
    """
    chunks = x.chunks[-1]
    if len(chunks) == 1 or (all(c % hop == 0 for c in chunks[:-1]) and min(chunks) >= least):
        return x
    length = x.shape[-1]
    size = -(-max(max(chunks), least) // hop) * hop
    plan = [size] * (length // size)
    tail = length - size * len(plan)
    if tail and plan and tail < least:
        plan[-1] += tail
    elif tail:
        plan.append(tail)
    return x.rechunk({x.ndim - 1: tuple(plan)})


@contextlib.contextmanager
def _limit_threads(threads: int) -> Iterator[None]:
    """OpenMP threads of the native calls made on this thread meanwhile.

    The setting is the calling thread's; restoring it matters on the
    synchronous scheduler, whose tasks run on the thread that called compute.
    """
    previous = _tavi.set_num_threads(threads)
    try:
        yield
    finally:
        _tavi.set_num_threads(previous)


def _axes(frequencies: np.ndarray, length: int, hop: int, sample_rate: float) -> tuple[np.ndarray, np.ndarray]:
    return frequencies, _record_times(np.arange(0, length, hop), length, float(sample_rate))


def fsst(x: Any, sample_rate: float, window: Any, threshold: float = 1e-6, *,
         freqrange: tuple[float, float] | None = None, hop: int = 1, dtype: Any = np.complex128,
         order: int = 1, threads: int = 1) -> tuple["da.Array", np.ndarray, np.ndarray]:
    """Fourier synchrosqueezed transform of a Dask array, lazily.

    Parameters
    ----------
    x : dask.array.Array
        float64 (or any real dtype, converted), shape (samples,) chunked
        along time, or (recordings, samples) for a batch.
    sample_rate : float
        Hz.
    window : array_like or dask.array.Array
        Analysis window (a Dask array is computed first: it is small).
    threshold, freqrange, hop, dtype, order
        As for :func:`tavi.fsst`.
    threads : int
        OpenMP threads of each task (see the module's notes).

    Returns
    -------
    spectrum : dask.array.Array
        (rows, columns), or (recordings, rows, columns) for a batch, of
        `dtype`; one chunk of columns per chunk of `x` (rechunked first if
        a chunk is shorter than half a window or, with `hop`, not whole
        hops), one chunk of recordings per chunk of them; each equal, bit
        for bit, to the same columns of ``tavi.fsst`` of the whole signal.
    frequencies : numpy.ndarray
        float64 (rows,), Hz.
    times : numpy.ndarray
        float64 (columns,), s.

    Raises
    ------
    TypeError
        For `x` that is not a Dask array of real numbers.
    ValueError
        For `x` of more than 2 dimensions or unknown chunk sizes, and, from
        the call that checks the arguments at once, what :func:`tavi.fsst`
        refuses (a bad window, sample rate, threshold, band, dtype or order).
    """
    x = _signal(x)
    window = _concrete(window, "window")
    hop = _positive_int(hop, "hop")
    threads = _positive_int(threads, "threads")
    # The frequency axis (and the checks of every argument) from a tiny call.
    probe, frequencies, _ = _tavi.fsst(np.zeros(1), sample_rate, window, threshold, freqrange=freqrange,
                                       dtype=dtype, order=order)
    # A column sees the window's samples around it: half a window before it
    # and the rest after, nothing else, so a chunk with that context gives
    # the whole record's columns exactly.
    before = window.shape[0] // 2
    after = max(window.shape[0] - 1 - before, 0)

    def one(row: np.ndarray, columns: tuple[int, int]) -> np.ndarray:
        return _tavi.fsst(row, sample_rate, window, threshold, freqrange=freqrange, hop=hop, dtype=dtype,
                          columns=columns, order=order)[0]

    spectrum = _lazy_transform(x, one, frequencies.shape[0], probe.dtype, hop, before, after, threads)
    return (spectrum, *_axes(frequencies, x.shape[-1], hop, sample_rate))


def _lazy_transform(x: "da.Array", one: Any, rows: int, dtype: np.dtype, hop: int, before: int, after: int,
                    threads: int, fft_friendly: bool = False) -> "da.Array":
    """The spectrum of every chunk of `x`, each transformed with its context by `one(row, columns)`.

    Each chunk reads the stretch of samples that :func:`tavi.blocks` reads for
    a block of the same samples (the same context, the same widening to a fast
    FFT length), so a chunk equals that block bit for bit.
    """
    x = _time_chunks(x, hop, max(before, after, 1))
    axis = x.ndim - 1
    length = x.shape[-1]

    def transform(block: np.ndarray, columns: tuple[int, int]) -> np.ndarray:
        with _limit_threads(threads):
            if block.ndim == 1:
                return one(block, columns)
            return np.stack([one(row, columns) for row in block])

    pieces = []
    first = 0
    for size in x.chunks[-1]:
        last = first + size
        start, stop = _context(first, last, length, before, after, fft_friendly)
        stretch = x[..., start:stop]
        if len(stretch.chunks[-1]) > 1:
            stretch = stretch.rechunk({axis: -1})
        chunks = ((rows,), (-(-size // hop),))
        pieces.append(da.map_blocks(functools.partial(transform, columns=(first - start, last - start)), stretch,
                                    dtype=dtype, chunks=x.chunks[:-1] + chunks, new_axis=axis,
                                    meta=np.empty((0,) * (x.ndim + 1), dtype)))
        first = last
    return pieces[0] if len(pieces) == 1 else da.concatenate(pieces, axis=axis + 1)


def ifsst(spectrum: Any, window: Any, frequencies: Any = None,
          freqrange: tuple[float, float] | None = None, *, threads: int = 1) -> "da.Array":
    """Inverse of :func:`fsst`, chunk by chunk (whole, or over a band).

    Parameters
    ----------
    spectrum : dask.array.Array
        (rows, columns) or (recordings, rows, columns), complex; any chunking
        of the columns (the rows are joined into one chunk).
    window : array_like
        The analysis window.
    frequencies, freqrange
        Both or neither: the band inverse of :func:`tavi.ifsst` (the rows'
        frequencies in Hz, as :func:`fsst` returned them, and the band).
    threads : int
        OpenMP threads of each task.

    Returns
    -------
    dask.array.Array
        float64 (columns,) or (recordings, columns).
    Raises
    ------
    TypeError
        For a spectrum that is not a complex Dask array, or `frequencies`
        and `freqrange` given one without the other.
    ValueError
        For a spectrum of other than 2 or 3 dimensions; each task raises
        what :func:`tavi.ifsst` refuses when the result is computed.
    """
    spectrum = _spectrum(spectrum)
    window = _concrete(window, "window")
    threads = _positive_int(threads, "threads")
    if (frequencies is None) != (freqrange is None):
        raise TypeError("ifsst takes frequencies and freqrange together, or neither")
    if frequencies is not None:
        frequencies = _concrete(frequencies, "frequencies")

    def invert(block: np.ndarray) -> np.ndarray:
        if frequencies is None:
            return _tavi.ifsst(block, window)
        return _tavi.ifsst(block, window, frequencies, freqrange)

    return _inverse(invert, spectrum, threads)


def wsst(x: Any, sample_rate: float, *, wavelet: str = "amor", num_voices: int = 32, threshold: float = 1e-6,
         freqrange: tuple[float, float] | None = None, hop: int = 1, dtype: Any = np.complex128, order: int = 1,
         tolerance: float = 1e-6, threads: int = 1) -> tuple["da.Array", np.ndarray, np.ndarray]:
    """Wavelet synchrosqueezed transform of a Dask array, lazily.

    Each chunk is transformed with the margin that the band's lowest
    frequency needs (:func:`tavi.wsst_margin`), on the whole record's scale
    grid, with the weighted squeeze (``preserve_inverse=True``); its columns
    match the in-memory transform within `tolerance` times the largest
    magnitude, away from the record's ends (near them, the signal is taken as
    zero beyond the record).

    Parameters
    ----------
    x : dask.array.Array
        As for :func:`fsst`.
    sample_rate : float
        Hz.
    wavelet, num_voices, threshold, freqrange, hop, dtype, order
        As for :func:`tavi.wsst`. Give `freqrange` for long records: its
        lower edge sets the margin, and the whole record's lowest frequency
        (about two cycles per record) needs the whole record.
    tolerance : float
        Largest deviation from the in-memory transform, relative to its
        largest magnitude, that the margin allows.
    threads : int
        OpenMP threads of each task.

    Returns
    -------
    spectrum : dask.array.Array
        complex (rows, columns) or (recordings, rows, columns), chunked as
        for :func:`fsst` (a chunk at least a margin long).
    frequencies : numpy.ndarray
        float64 (rows,), Hz.
    times : numpy.ndarray
        float64 (columns,), s.

    Raises
    ------
    TypeError
        For `x` that is not a Dask array of real numbers.
    ValueError
        For `x` of more than 2 dimensions or unknown chunk sizes, a band
        holding no row, and what :func:`tavi.wsst` and
        :func:`tavi.wsst_margin` refuse.
    """
    x = _signal(x)
    hop = _positive_int(hop, "hop")
    threads = _positive_int(threads, "threads")
    length = x.shape[-1]
    probe, frequencies, _ = _tavi.wsst(np.zeros(2), sample_rate, wavelet, num_voices, threshold,
                                       freqrange=freqrange, dtype=dtype, columns=(0, 0),
                                       preserve_inverse=True, record_length=max(length, 2))
    if frequencies.shape[0] == 0:
        raise ValueError("freqrange holds none of the transform's frequencies")
    # The band's lower edge sets the margin, as for tavi.blocks.wsst: the
    # longest wavelet the band's rows can gather energy from.
    band = _check_band(freqrange, float(sample_rate) / 2)
    lowest = band[0] if band is not None and band[0] > 0 else float(np.min(frequencies))
    margin = _tavi.wsst_margin(lowest, sample_rate, wavelet, tolerance)

    def one(row: np.ndarray, columns: tuple[int, int]) -> np.ndarray:
        return _tavi.wsst(row, sample_rate, wavelet, num_voices, threshold, freqrange=freqrange, hop=hop,
                          dtype=dtype, columns=columns, preserve_inverse=True, order=order,
                          record_length=length)[0]

    spectrum = _lazy_transform(x, one, frequencies.shape[0], probe.dtype, hop, margin, margin, threads,
                               fft_friendly=True)
    return (spectrum, *_axes(frequencies, length, hop, sample_rate))


def iwsst(spectrum: Any, frequencies: Any, freqrange: tuple[float, float] | None = None, *,
          wavelet: str = "amor", threads: int = 1) -> "da.Array":
    """Inverse of :func:`wsst`, chunk by chunk (whole, or over a band); see :func:`tavi.iwsst`.

    Parameters
    ----------
    spectrum : dask.array.Array
        (rows, columns) or (recordings, rows, columns), complex; any chunking
        of the columns (the rows are joined into one chunk).
    frequencies : array_like
        float64 (rows,), Hz, as :func:`wsst` returned them.
    freqrange : (float, float), optional
        Only the component of this band (Hz).
    wavelet : str
        The wavelet of the transform.
    threads : int
        OpenMP threads of each task.

    Returns
    -------
    dask.array.Array
        The signal (or the band's component), float64, one value per
        column: (columns,), or (recordings, columns) for a batch.
    Raises
    ------
    TypeError
        For a spectrum that is not a complex Dask array.
    ValueError
        For a spectrum of other than 2 or 3 dimensions, or `frequencies` not
        1-D; each task raises what :func:`tavi.iwsst` refuses when the
        result is computed.
    """
    spectrum = _spectrum(spectrum)
    frequencies = _concrete(frequencies, "frequencies")
    threads = _positive_int(threads, "threads")

    def invert(block: np.ndarray) -> np.ndarray:
        if freqrange is None:
            return _tavi.iwsst(block, frequencies, wavelet)
        return _tavi.iwsst(block, frequencies, freqrange, wavelet)

    return _inverse(invert, spectrum, threads)


def _spectrum(spectrum: Any) -> "da.Array":
    if not isinstance(spectrum, da.Array):
        raise TypeError(f"spectrum must be a dask.array.Array, got {type(spectrum).__name__}")
    if spectrum.ndim not in (2, 3):
        raise ValueError(f"spectrum must be 2-D (rows, columns) or 3-D (recordings, rows, columns), "
                         f"got {spectrum.ndim}-D")
    if spectrum.dtype.kind != "c":
        raise TypeError(f"spectrum must be complex, got dtype {spectrum.dtype}")
    rows_axis = spectrum.ndim - 2
    if len(spectrum.chunks[rows_axis]) > 1:
        spectrum = spectrum.rechunk({rows_axis: -1})
    return spectrum


def _inverse(invert: Any, spectrum: "da.Array", threads: int) -> "da.Array":
    """`invert` (a 2-D spectrum to its signal) of every chunk, recording by recording in a batch."""

    def task(block: np.ndarray) -> np.ndarray:
        with _limit_threads(threads):
            if block.ndim == 2:
                return invert(block)
            return np.stack([invert(s) for s in block])

    rows_axis = spectrum.ndim - 2
    return da.map_blocks(task, spectrum, dtype=np.float64, drop_axis=rows_axis,
                         meta=np.empty((0,) * (spectrum.ndim - 1), np.float64))
