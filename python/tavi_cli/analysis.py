"""Running the transforms for the command: window specs, memory planning, the jobs.

A recording of any length is walked block by block (tavi.blocks): a picture is
reduced to its grid as the blocks come, a band is written out as it is
inverted, so only one block's spectrum is held at a time. Only the ridges need
a whole spectrum: they are searched on the hop-thinned spectrum, stored in
single precision, which must fit in memory.

Every job is planned before it runs: the size of what it holds at once (a
block's spectrum, or the whole spectrum where it needs one) is announced and
checked against the memory the system has available, so a job that cannot fit
is refused before anything is allocated.

The wavelet transform runs block by block when the library has the column
range it needs (tavi.wsst_margin); otherwise it runs on the whole stretch at
once, as a single block.
"""

from __future__ import annotations

import logging
import math
import os
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TypeVar

import numpy as np
import tavi
import tavi.blocks
import tavi.windows

from tavi_cli.errors import Failure
from tavi_cli.files import ChannelView, Recording, SignalWriter
from tavi_cli.grid import MAX_COLUMNS, MAX_ROWS, SpectrumImage, Waveform, edges, envelope, rows_in_range
from tavi_cli.progress import progress_bar

log = logging.getLogger("tavi_cli")
T = TypeVar("T")

WINDOW_PARAMETERS = {"hann": None, "hamming": None, "kaiser": "beta", "gaussian": "sigma"}
DEFAULT_WINDOW = "hann:256"
WAVELETS = ("amor", "morlet", "bump")
METHOD_NAMES = {"fsst": "Fourier synchrosqueezed", "wsst": "wavelet synchrosqueezed"}
# The squeeze ignores cells at most this share of the signal's peak magnitude, so
# a recording's pictures and components do not depend on its units.
THRESHOLD_SHARE = 1e-6
# Sample rates whose time and frequency axes stay finite, normal and strictly
# increasing for any signal and window length the machine can hold.
SAMPLE_RATE_RANGE = (1e-12, 1e15)
MAX_WINDOW_LENGTH = 1 << 31
PROBE_LENGTH = 1 << 22

# Peak memory of a transform: its result times this factor plus a fixed overhead,
# plus the frame buffers that grow with the window's length (a shared part and
# one set per thread).
PEAK_FACTOR = 1.3
# A block's spectrum is about this large (complex128): large enough that the
# context read around each block is a small share of its work, small enough to
# stay far below any machine's memory.
BLOCK_BYTES = 32 * 2**20
# While a block is reduced to the picture's grid its magnitudes and their row
# groups (float64) live beside its spectrum.
PICTURE_FACTOR = 1.0
# The ridge search keeps two single-precision matrices of the searched cells.
RIDGE_SEARCH_BYTES = 8
SINGLE_BYTES = 8  # a complex64 cell
READ_SAMPLES = 1 << 18  # samples read at once when a recording is surveyed
# A block of few rows (a narrow band) holds many columns: its signal-sized
# buffers (the samples read, their conversions, the component and its
# quantised copy) are capped by this many samples per block.
BLOCK_SAMPLES = 1 << 18
SAMPLE_COPIES = 10  # float64 copies of a block's samples alive at once while it is read, inverted and written
MODE_COLUMNS = 1 << 16  # columns of a spectrum whose mode envelope is taken at once
PEAK_OVERHEAD = 64 * 2**20
COMPLEX_BYTES = 16
REAL_BYTES = 8
WINDOW_SHARED_BYTES = 40
WINDOW_THREAD_BYTES = 32


@dataclass(frozen=True)
class WindowSpec:
    """An analysis window as the user wrote it: name, length and optional shape parameter."""

    name: str
    length: int
    parameter: float | None = None

    def build(self) -> np.ndarray:
        """The window's samples as a float64 array."""
        make = getattr(tavi.windows, self.name)
        arguments = (self.length,) if self.parameter is None else (self.length, self.parameter)
        samples: np.ndarray = make(*arguments)
        return samples

    def __str__(self) -> str:
        text = f"{self.name}:{self.length}"
        return text if self.parameter is None else f"{text}:{self.parameter:g}"


def parse_window(text: str) -> WindowSpec:
    """Parses NAME[:LENGTH[:PARAMETER]] (e.g. hann:256, kaiser:512:8.6) into a WindowSpec.

    Raises ValueError with a one-line reason for text it cannot parse and for a
    window whose samples are not finite or are zero everywhere (a Gaussian far
    narrower than a sample, a Kaiser window of enormous beta).
    """
    def fail(reason: str) -> None:
        raise ValueError(f"cannot parse window '{text}': {reason} "
                         f"(expected NAME:LENGTH[:PARAM], NAME one of {', '.join(WINDOW_PARAMETERS)})")

    name, *rest = text.strip().lower().split(":")
    if name not in WINDOW_PARAMETERS:
        fail(f"unknown window '{name}'")
    if len(rest) > (2 if WINDOW_PARAMETERS[name] else 1):
        fail("too many fields")
    length = 256
    try:
        length = int(rest[0]) if rest else 256
    except ValueError:
        fail(f"length '{rest[0]}' is not a whole number")
    if not 4 <= length <= MAX_WINDOW_LENGTH:
        fail(f"the length must be from 4 to {MAX_WINDOW_LENGTH} samples")
    if len(rest) < 2:
        return WindowSpec(name, length)
    parameter = math.nan
    try:
        parameter = float(rest[1])
    except ValueError:
        fail(f"{WINDOW_PARAMETERS[name]} '{rest[1]}' is not a number")
    if not math.isfinite(parameter) or parameter < 0 or (name == "gaussian" and parameter == 0):
        fail(f"{WINDOW_PARAMETERS[name]} must be a {'positive' if name == 'gaussian' else 'non-negative'} number")
    spec = WindowSpec(name, length, parameter)
    # Only the shape parameter can make a window degenerate. A long window is
    # checked on a shorter one of the same parity (the same samples nearest its
    # centre), whose samples are never larger than the long one's.
    probe_length = length if length <= PROBE_LENGTH else PROBE_LENGTH + length % 2
    probe = WindowSpec(name, probe_length, parameter).build()
    if not np.isfinite(probe).all() or not np.max(np.abs(probe)) > 0:
        fail(f"{WINDOW_PARAMETERS[name]} {parameter:g} gives a window that is zero everywhere or not finite")
    return spec


@dataclass(frozen=True)
class Settings:
    """How to transform: the window (Fourier) and the wavelet and voices (wavelet)."""

    window: WindowSpec
    wavelet: str = "amor"
    voices: int = 32
    order: int = 1
    window_samples: np.ndarray | None = field(default=None, compare=False, repr=False)

    def window_array(self) -> np.ndarray:
        """The Fourier window's samples (built once)."""
        if self.window_samples is None:
            object.__setattr__(self, "window_samples", self.window.build())
        assert self.window_samples is not None
        return self.window_samples

    def describe(self, method: str) -> str:
        """Short text of the settings that matter for `method`."""
        text = f"window {self.window}" if method == "fsst" else f"{self.wavelet} wavelet, {self.voices} voices"
        return text if self.order == 1 else f"{text}, second order"


def wsst_octaves(samples: int) -> float:
    """Octaves spanned by the scales of the wavelet transform of `samples` samples.

    The scales run from the one whose centre is the Nyquist frequency to the
    one whose period is half the signal, and span at least an octave (a signal
    of 4 samples or fewer).
    """
    return math.log2(samples / 4) if samples > 4 else 1.0


def wsst_rows(samples: int, voices: int) -> int:
    """Number of frequency rows of the wavelet transform of `samples` samples: `voices` per octave, at least two."""
    return max(math.ceil(voices * wsst_octaves(samples)), 2)


def wsst_lowest_frequency(samples: int, sample_rate: float) -> float:
    """Frequency (Hz) of the lowest row of the wavelet transform of `samples` samples.

    The scales' octaves below the Nyquist frequency: two cycles per signal
    (2 fs / samples), and a quarter of the sample rate for a signal of 4
    samples or fewer.
    """
    return sample_rate / 2 / 2**wsst_octaves(samples)


def wavelet_blockwise() -> bool:
    """Whether this tavi has the wavelet transform's column range (and so its block-wise walk)."""
    return hasattr(tavi, "wsst_margin")


def wavelet_axis(samples: int, sample_rate: float, settings: Settings) -> np.ndarray | None:
    """The rows (Hz, ascending) of the block-wise wavelet transform of `samples` samples, transforming nothing.

    None for a tavi without the column range, whose whole-stretch transform
    keeps the nearest row of a band that holds none (`rows_in_range`).
    """
    if not wavelet_blockwise():
        return None
    _, frequencies, _ = library_call(
        "wsst", lambda: tavi.wsst(np.zeros(2), sample_rate, settings.wavelet, settings.voices, 0.0,
                                  columns=(0, 0), record_length=max(samples, 2)))
    return np.asarray(frequencies)


def holds_a_row(frequencies: np.ndarray | None, band: tuple[float, float]) -> bool:
    """Whether some frequency lies in `band` = (low, high), edges included (True for None: rows unknown)."""
    return frequencies is None or bool(np.any((frequencies >= band[0]) & (frequencies <= band[1])))


def no_row_message(method: str, option: str, band: tuple[float, float], frequencies: np.ndarray) -> str:
    """The refusal of a band that holds no row of `method`'s spectrum, whose rows are `frequencies` (Hz)."""
    rows = (f", whose rows for this input run from {frequencies[0]:g} to {frequencies[-1]:g} Hz"
            if len(frequencies) else "")
    return (f"{option} {band[0]:g} {band[1]:g} Hz holds no row of the {METHOD_NAMES[method]} spectrum{rows}: "
            f"widen the band")


def fourier_bins(settings: Settings, sample_rate: float, frequency_range: tuple[float, float] | None) -> int:
    """Rows of the Fourier spectrum inside `frequency_range` (Hz; None for all)."""
    length = settings.window.length
    if frequency_range is None:
        return length // 2 + 1
    step = sample_rate / length
    low = math.ceil(frequency_range[0] / step)
    high = min(math.floor(frequency_range[1] / step), length // 2)
    return max(high - low + 1, 1)


def worker_threads() -> int:
    """Threads the transforms run on: OMP_NUM_THREADS when set, else the usable cores."""
    try:
        return max(1, int(os.environ.get("OMP_NUM_THREADS", "")))
    except ValueError:
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def frame_bytes(method: str, settings: Settings) -> int:
    """Frame buffers of the Fourier transform, which grow with the window (a shared set and one per thread)."""
    if method != "fsst":
        return 0
    return settings.window.length * (WINDOW_SHARED_BYTES + WINDOW_THREAD_BYTES * worker_threads())


@dataclass(frozen=True)
class Job:
    """One transform of a stretch as it will run: whole or by blocks, and what it holds at once.

    `rows` are the rows computed, `block` the signal samples per block (the
    whole stretch when the transform is not block-wise), `margin` the context
    samples read on each side of a wavelet block; `kept_bytes` the whole
    spectrum a ridge search keeps, `search_bytes` that search's own matrices.
    """

    method: str
    samples: int
    rows: int
    hop: int
    block: int
    blockwise: bool
    margin: int = 0
    kept_bytes: int = 0
    search_bytes: int = 0

    @property
    def columns(self) -> int:
        """Columns of the whole (hop-thinned) spectrum."""
        return -(-self.samples // self.hop)

    def block_bytes(self) -> int:
        """Size of the spectrum a block transform makes (complex128), context included for a wavelet block."""
        if not self.blockwise:
            return self.rows * self.samples * COMPLEX_BYTES
        columns = -(-min(self.block, self.samples) // self.hop)
        # The wavelet transform of a block covers its context too before the squeeze keeps its columns.
        if self.method == "wsst":
            columns = min(self.block, self.samples) + 2 * self.margin
        return self.rows * columns * COMPLEX_BYTES

    def peak_bytes(self, settings: Settings, extra: int = 0) -> int:
        """Estimated peak memory: a block's transform and its reduction, what is kept, and `extra`."""
        block = int((PEAK_FACTOR + PICTURE_FACTOR) * self.block_bytes())
        block += SAMPLE_COPIES * REAL_BYTES * (min(self.block, self.samples) + 2 * self.margin)
        return block + PEAK_OVERHEAD + frame_bytes(self.method, settings) + self.kept_bytes + self.search_bytes + extra


def plan_job(method: str, samples: int, sample_rate: float, settings: Settings,
             frequency_range: tuple[float, float] | None = None, hop: int = 1, keep: int = 0) -> Job:
    """How `method` will run on `samples` samples.

    `frequency_range` (Hz) limits the rows computed, `hop` thins the columns;
    `keep` is the bytes per cell of a whole spectrum kept for a ridge search
    (0: nothing kept). A hop of the stretch's length or more gives its one
    column, at its first sample: it is brought down to the length, so that
    neither this program's arithmetic nor the transforms' handle hops near
    the largest integer.
    """
    hop = min(hop, max(samples, 1))
    if method == "fsst":
        rows = fourier_bins(settings, sample_rate, frequency_range)
        # Blocks of whole hops, at least a window long (a block's columns need a window of samples).
        columns = max(1, BLOCK_BYTES // (rows * COMPLEX_BYTES))
        block = max(settings.window.length, min(columns * hop, samples, BLOCK_SAMPLES))
        job = Job(method, samples, rows, hop, block, blockwise=True)
    elif wavelet_blockwise():
        rows = wsst_rows(samples, settings.voices)
        lowest = frequency_range[0] if frequency_range and frequency_range[0] > 0 else \
            wsst_lowest_frequency(samples, sample_rate)
        margin = library_call("wsst", tavi.wsst_margin, lowest, sample_rate, settings.wavelet)
        # Blocks long beside their margins, so the context is a modest share of the work.
        block = max(min(BLOCK_BYTES // (rows * COMPLEX_BYTES) * hop, BLOCK_SAMPLES), 4 * margin, hop)
        job = Job(method, samples, rows, hop, min(block, samples), blockwise=True, margin=margin)
    else:
        job = Job(method, samples, wsst_rows(samples, settings.voices), hop, samples, blockwise=False)
    if keep:
        cells = job.rows * job.columns
        job = Job(job.method, samples, job.rows, hop, job.block, job.blockwise, job.margin,
                  kept_bytes=cells * keep, search_bytes=cells * RIDGE_SEARCH_BYTES)
    return job


def available_memory() -> int | None:
    """MemAvailable of /proc/meminfo in bytes, or None where the system does not say."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def format_bytes(count: float) -> str:
    """Human-readable size in powers of 1000, e.g. '33.0 MB'."""
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if count < 1000 or unit == "TB":
            break
        count /= 1000
    return f"{count:.1f} {unit}"


def shorter_settings_hint(method: str) -> str:
    """What to change to make a transform smaller."""
    if method == "fsst":
        return "a shorter window"
    # A block-wise wavelet transform reads a margin of context set by the band's lowest frequency.
    return "fewer voices (--voices) or a higher --fmin" if wavelet_blockwise() else "fewer voices (--voices)"


def check_memory(jobs: Sequence[Job], settings: Settings, extra: int = 0, hint: str | None = None) -> None:
    """Announces each job's size and refuses, before allocating, one that cannot fit.

    `extra` is memory the job needs beside the transform (the signal blocks of
    an inverse, say); `hint` says how to make a job that keeps a whole
    spectrum smaller, where the command's options differ from the usual ones.
    """
    available = available_memory()
    for job in jobs:
        needed = job.peak_bytes(settings, extra)
        how = (f"in blocks of {min(job.block, job.samples)} samples" if job.blockwise and job.block < job.samples
               else "at once")
        kept = f", keeps the whole spectrum ({format_bytes(job.kept_bytes)})" if job.kept_bytes else ""
        log.info(f"{job.method} ({settings.describe(job.method)}): spectrum of {job.rows} x {job.columns}, "
                 f"computed {how}{kept}, about {format_bytes(needed)} at peak")
        if available is not None and needed > available:
            if job.kept_bytes and hint is None:
                hint = "thin its columns with --hop, narrow it with --fmin/--fmax or analyse a shorter stretch " \
                       "with --tmin/--tmax"
            elif hint is None:
                hint = f"analyse a shorter stretch with --tmin/--tmax or use {shorter_settings_hint(job.method)}"
            raise Failure(f"the {job.method} of this input needs about {format_bytes(needed)} but only "
                          f"{format_bytes(available)} is available: {hint}")


def threshold_for(peak: float) -> float:
    """The squeeze threshold of a signal whose largest magnitude is `peak`: a fixed share of it."""
    return THRESHOLD_SHARE * peak


@contextmanager
def library_errors(method: str, seen: set[str] | None = None) -> Iterator[None]:
    """Turns the library's refusals into Failures and its warnings into log lines (each once per `seen`)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        try:
            yield
        except (ValueError, TypeError) as error:
            raise Failure(f"the {method} refused the input: {' '.join(str(error).split())}") from None
        except MemoryError:
            raise Failure(f"out of memory in the {method}: analyse a shorter stretch with --tmin/--tmax "
                          f"or use {shorter_settings_hint(method)}") from None
    for warning in caught:
        message = f"{method}: {' '.join(str(warning.message).split())}"
        if seen is None or message not in seen:
            log.warning(message)
            if seen is not None:
                seen.add(message)


def library_call(method: str, call: Callable[..., T], *args: object) -> T:
    """Calls a tavi function; its refusals become Failures and its warnings log lines."""
    with library_errors(method):
        return call(*args)


def guarded(method: str, blocks: Iterator[tavi.blocks.Block]) -> Iterator[tavi.blocks.Block]:
    """The blocks of a block-wise transform, each computed under `library_errors` (a warning logged once)."""
    seen: set[str] = set()
    while True:
        with library_errors(method, seen):
            block = next(blocks, None)
        if block is None:
            return
        yield block


def whole_wavelet(signal: ChannelView, sample_rate: float, settings: Settings, threshold: float,
                  frequency_range: tuple[float, float] | None, hop: int,
                  dtype: type) -> Iterator[tavi.blocks.Block]:
    """The wavelet transform of a whole stretch as a single block, for a tavi without its column range.

    The rows outside `frequency_range` and the columns off the hop grid are
    dropped after the transform.
    """
    samples = signal[0:len(signal)]
    options: dict[str, object] = {"preserve_inverse": True}
    if settings.order != 1:
        options["order"] = settings.order
    try:
        spectrum, frequencies, times = tavi.wsst(samples, sample_rate, settings.wavelet, settings.voices, threshold,
                                                 **options)
    except (TypeError, ValueError) as error:
        if settings.order == 1 or "order" not in str(error):
            raise
        raise Failure(f"the wavelet transform of this tavi has no order {settings.order}: "
                      f"use --method fsst for --order {settings.order}") from None
    del samples
    rows = rows_in_range(frequencies, frequency_range) if frequency_range else slice(None)
    spectrum = spectrum[rows, ::hop]
    yield tavi.blocks.Block(spectrum.astype(dtype, copy=False), frequencies[rows], times[::hop], 0)


def spectrum_blocks(job: Job, signal: ChannelView, sample_rate: float, settings: Settings, threshold: float,
                    frequency_range: tuple[float, float] | None,
                    dtype: type = np.complex128) -> Iterator[tavi.blocks.Block]:
    """The blocks of `job`'s transform of `signal`, in order (rows of `frequency_range` in Hz, or all)."""
    log.debug(f"{job.method}: squeeze threshold {threshold:.3g} ({THRESHOLD_SHARE:g} of the peak)")
    blocks: Iterator[tavi.blocks.Block]
    if job.method == "fsst":
        blocks = tavi.blocks.fsst(signal, sample_rate, settings.window_array(), threshold, freqrange=frequency_range,
                                  hop=job.hop, dtype=dtype, order=settings.order, block_size=job.block)
    elif job.blockwise:
        blocks = tavi.blocks.wsst(signal, sample_rate, settings.wavelet, settings.voices, threshold,
                                  freqrange=frequency_range, hop=job.hop, dtype=dtype, order=settings.order,
                                  block_size=job.block)
    else:
        blocks = whole_wavelet(signal, sample_rate, settings, threshold, frequency_range, job.hop, dtype)
    return guarded(job.method, blocks)


@contextmanager
def timed(job: Job, what: str) -> Iterator[Callable[[tavi.blocks.Block], None]]:
    """A progress bar over `job`'s signal samples, advanced per block; logs the time taken."""
    start = time.perf_counter()
    with progress_bar(job.samples, what) as advance:
        yield lambda block: advance(min(block.spectrum.shape[1] * job.hop,
                                        job.samples - block.first_column * job.hop))
    log.info(f"{what} took {time.perf_counter() - start:.2f} s")


@dataclass
class Survey:
    """What one pass over a stretch finds: each channel's largest magnitude, scale and energy, and its waveform.

    Each channel is analysed times 2^-exponent, the power of two that brings
    its peak into [0.5, 1), so that its spectra and components neither
    overflow nor vanish below the precision they are computed in, whatever
    the recording's units; its energy is that of the scaled samples. Results
    in the signal's units are scaled back by `unscale`.
    """

    peaks: np.ndarray
    energies: np.ndarray
    exponents: np.ndarray
    waveform: Waveform | None = None

    def view(self, recording: Recording, index: int, channel: int, first: int, last: int) -> ChannelView:
        """The scaled samples first..last-1 of `channel`, the `index`-th channel surveyed."""
        return ChannelView(recording, channel, first, last, int(self.exponents[index]))

    def threshold(self, index: int) -> float:
        """The squeeze threshold of the `index`-th channel's scaled samples."""
        return threshold_for(float(np.ldexp(self.peaks[index], -int(self.exponents[index]))))

    def unscale(self, values: np.ndarray, index: int) -> np.ndarray:
        """Values computed from the `index`-th channel's scaled samples, in the signal's units.

        Raises Failure where they exceed the largest float64 (a signal within
        a few times of it).
        """
        with np.errstate(over="ignore"):
            result: np.ndarray = np.ldexp(values, int(self.exponents[index]))
        if not np.isfinite(result).all():
            raise Failure("the result exceeds the largest float64 number: scale the recording down")
        return result

    def total(self, energies: np.ndarray) -> float:
        """The sum of the channels' scaled `energies`, each brought to the scale of the loudest channel."""
        sounding = self.exponents[self.peaks > 0]  # a silent channel's scale is 2^0, whatever the others'
        largest = int(np.max(sounding)) if sounding.size else 0
        return float(np.sum(np.ldexp(energies, 2 * (self.exponents - largest))))


def survey(recording: Recording, first: int, last: int, channels: Sequence[int], waveform: bool = False) -> Survey:
    """Reads samples first..last-1 of `channels` once, in blocks: peaks, scales, energies and (if asked)
    the first channel's min/max envelope for drawing."""
    peaks = np.zeros(len(channels))
    energies = np.zeros(len(channels))
    exponents = np.zeros(len(channels), dtype=np.int64)
    points = 4 * MAX_COLUMNS
    step = max(1, -(-(last - first) // points))
    lows: list[np.ndarray] = []
    highs: list[np.ndarray] = []
    read = max(step, READ_SAMPLES // step * step)  # whole envelope steps per read
    with progress_bar(last - first, f"reading {recording.path.name}") as advance:
        for start in range(first, last, read):
            samples = recording.read(start, min(start + read, last), channels)
            peaks = np.maximum(peaks, np.max(np.abs(samples), axis=0))
            # Energies are summed at the scale of the peak so far, brought along exactly as it grows.
            scales = np.frexp(peaks)[1].astype(np.int64)
            energies = np.ldexp(energies, 2 * (exponents - scales))
            exponents = scales
            energies += np.sum(np.ldexp(samples, -exponents) ** 2, axis=0)
            if waveform:
                lows.append(envelope(samples[:, 0], step, np.minimum))
                highs.append(envelope(samples[:, 0], step, np.maximum))
            advance(len(samples))
    shape = None
    if waveform:
        rate = recording.sample_rate
        times = (first + np.arange(0, last - first, step)) / rate
        shape = Waveform(times, np.concatenate(lows), np.concatenate(highs), first / rate, last / rate, step > 1)
    return Survey(peaks, energies, exponents, shape)


def picture_grid(job: Job, title: str, signal: ChannelView, sample_rate: float, start_time: float,
                 settings: Settings, frequency_range: tuple[float, float], threshold: float,
                 ridges: int = 0) -> SpectrumImage:
    """The magnitude of `signal`'s squeezed spectrum reduced to the picture's grid, block by block.

    Parameters: `signal` (samples,) read in blocks, `sample_rate` in Hz,
    `start_time` in s (the first sample's time), `frequency_range` (low, high)
    in Hz: the rows computed. With `ridges` > 0 the hop-thinned spectrum is
    kept (complex64) and the strongest `ridges` ridges are searched on it.
    """
    frequencies = np.empty(0)
    kept: np.ndarray | None = None
    with timed(job, job.method) as advance:
        def walk() -> Iterator[tavi.blocks.Block]:
            nonlocal frequencies, kept
            # A picture needs no more than single precision, which halves the
            # memory the reduction reads and lets the transform compute in float.
            for block in spectrum_blocks(job, signal, sample_rate, settings, threshold, frequency_range,
                                         np.complex64):
                if not len(block.frequencies):
                    raise Failure(no_row_message(job.method, "--fmin/--fmax", frequency_range, block.frequencies))
                if kept is None:
                    frequencies = block.frequencies
                    kept = np.empty((len(frequencies), job.columns), np.complex64, order="F") if ridges else None
                if kept is not None:
                    kept[:, block.first_column:block.first_column + block.spectrum.shape[1]] = block.spectrum
                yield block
                advance(block)

        grid = tavi.blocks.picture(walk(), job.columns, MAX_COLUMNS, MAX_ROWS)
    image = SpectrumImage(job.method, title, grid.values, edges(grid.frequencies, logarithmic=job.method == "wsst"),
                          start_time + edges(grid.times, logarithmic=False))
    if kept is not None:
        rows, found = library_call("ridges", tavi.ridges, kept, frequencies, ridges)
        del kept
        # A line needs no more points than the picture has pixels across.
        shown = np.unique(np.linspace(0, job.columns - 1, min(job.columns, 4 * MAX_COLUMNS)).astype(np.int64))
        image.ridge_times = start_time + shown * job.hop / sample_rate
        image.ridge_frequencies = found[:, shown]
    return image


@dataclass
class Extraction:
    """What an extraction did: the energy of the signal and of the component (at one scale), and clipped samples."""

    signal_energy: float = 0.0
    band_energy: float = 0.0
    clipped: int = 0

    @property
    def fraction(self) -> float:
        """The component's share of the signal's energy (0 for a silent signal)."""
        return self.band_energy / self.signal_energy if self.signal_energy > 0 else 0.0


def band_rows(method: str, settings: Settings, sample_rate: float, band: tuple[float, float]) -> tuple[float, float]:
    """The rows to compute for the band inverse over `band` (Hz).

    A Fourier band is widened by a bin on each side: the band inverse of an
    even window needs at least two rows, and the rows outside `band` are
    left out by the inverse anyway.
    """
    if method != "fsst":
        return band
    step = sample_rate / settings.window.length
    return max(band[0] - step, 0.0), min(band[1] + step, sample_rate / 2)


def invert_band(job: Job, block: tavi.blocks.Block, settings: Settings, band: tuple[float, float]) -> np.ndarray:
    """The band inverse of one block's spectrum (float64, one sample per column)."""
    if job.method == "fsst":
        return library_call("ifsst", tavi.ifsst, block.spectrum, settings.window_array(), block.frequencies, band)
    # The reconstruction constant depends on the wavelet that made the spectrum.
    return library_call("iwsst", lambda s, f, b: tavi.iwsst(s, f, b, wavelet=settings.wavelet),
                        block.spectrum, block.frequencies, band)


def extract_band(job: Job, recording: Recording, first: int, last: int, channels: Sequence[int], settings: Settings,
                 band: tuple[float, float], found: Survey, writer: SignalWriter) -> np.ndarray:
    """Writes the band (fmin, fmax) Hz of samples first..last-1 of `channels` to `writer`, block by block.

    The channels are walked side by side over the same blocks, so each block
    of the component (samples x channels, float64) is written in order of
    time. `found` is the survey of `channels` (their scales and squeeze
    thresholds). Returns each channel's component energy, at its scale.
    """
    rate = recording.sample_rate
    energies = np.zeros(len(channels))
    if job.method == "wsst" and not holds_a_row(wavelet_axis(job.samples, rate, settings), band):
        # No row, no component: zero, as the Fourier band inverse gives for a band between two bins.
        for start in range(0, job.samples, BLOCK_SAMPLES):
            writer.write(np.zeros((min(BLOCK_SAMPLES, job.samples - start), len(channels))))
        return energies
    # The whole-stretch wavelet transform gives every row: its band inverse picks the band's.
    rows = band_rows(job.method, settings, rate, band) if job.blockwise else None
    walks = [spectrum_blocks(job, found.view(recording, index, channel, first, last), rate, settings,
                             found.threshold(index), rows) for index, channel in enumerate(channels)]
    with timed(job, f"{job.method} and its inverse") as advance:
        for blocks in zip(*walks):
            component = np.column_stack([invert_band(job, block, settings, band) for block in blocks])
            energies += np.sum(component**2, axis=0)
            writer.write(np.column_stack([found.unscale(column, index) for index, column in enumerate(component.T)]))
            advance(blocks[0])
    return energies


def whole_spectrum(job: Job, signal: ChannelView, sample_rate: float, settings: Settings, threshold: float,
                   frequency_range: tuple[float, float] | None,
                   dtype: type) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The whole (hop-thinned) spectrum of `signal` gathered from its blocks: (spectrum, frequencies, times)."""
    spectrum: np.ndarray | None = None
    frequencies = np.empty(0)
    times = np.empty(job.columns)
    with timed(job, job.method) as advance:
        for block in spectrum_blocks(job, signal, sample_rate, settings, threshold, frequency_range, dtype):
            if spectrum is None:
                frequencies = block.frequencies
                spectrum = np.empty((len(frequencies), job.columns), dtype, order="F")
            columns = slice(block.first_column, block.first_column + block.spectrum.shape[1])
            spectrum[:, columns] = block.spectrum
            times[columns] = block.times
            advance(block)
    assert spectrum is not None
    return spectrum, frequencies, times


def mode(method: str, spectrum: np.ndarray, frequencies: np.ndarray, ridge: np.ndarray, halfwidth: int,
         settings: Settings) -> np.ndarray:
    """The component along `ridge` (rows, int64 (columns,) or (n, columns)) within `halfwidth` rows."""
    if method == "fsst":
        return library_call("ifsst_mode", tavi.ifsst_mode, spectrum, settings.window_array(), ridge, halfwidth)
    return library_call("iwsst_mode", lambda *a: tavi.iwsst_mode(*a, wavelet=settings.wavelet),
                        spectrum, frequencies, ridge, halfwidth)


def mode_amplitudes(method: str, spectrum: np.ndarray, frequencies: np.ndarray, ridges: np.ndarray,
                    halfwidth: int, settings: Settings) -> np.ndarray:
    """The amplitude (envelope) of the component along each ridge, in the signal's units.

    A mode is the real part of a real-weighted sum of the kept cells, so the
    same sum over the cells times -i gives its imaginary part: together they
    are the component's analytic signal, whose magnitude is its amplitude.
    Taken a slab of columns at a time, so no second whole spectrum is made.
    """
    amplitudes = np.empty(ridges.shape)
    for start in range(0, spectrum.shape[1], MODE_COLUMNS):
        columns = slice(start, start + MODE_COLUMNS)
        slab, path = spectrum[:, columns], np.ascontiguousarray(ridges[:, columns])
        real = mode(method, slab, frequencies, path, halfwidth, settings)
        imaginary = mode(method, -1j * slab, frequencies, path, halfwidth, settings)
        amplitudes[:, columns] = np.hypot(real, imaginary)
    return amplitudes


@dataclass
class RidgeTable:
    """Ridges of a stretch: time (s, (columns,)), frequency (Hz) and amplitude of each ((n, columns))."""

    times: np.ndarray
    frequencies: np.ndarray
    amplitudes: np.ndarray


def ridge_table(job: Job, signal: ChannelView, sample_rate: float, start_time: float, settings: Settings,
                count: int, frequency_range: tuple[float, float], halfwidth: int, threshold: float) -> RidgeTable:
    """The `count` strongest ridges of `signal`'s hop-thinned spectrum inside `frequency_range` (Hz).

    The spectrum keeps every Fourier row (the mode along a Fourier ridge
    needs them); the search looks only at the rows in the range. The
    amplitudes are in the units of `signal`'s samples (as it scales them).
    """
    rows = frequency_range if job.method == "wsst" else None
    spectrum, frequencies, times = whole_spectrum(job, signal, sample_rate, settings, threshold, rows, np.complex64)
    with library_errors("ridges"):
        found, ridge_frequencies = tavi.ridges(spectrum, frequencies, count, freqrange=frequency_range,
                                               smoothing=ridge_smoothing(job, settings))
    amplitudes = mode_amplitudes(job.method, spectrum, frequencies, found, halfwidth, settings)
    return RidgeTable(start_time + times, ridge_frequencies, amplitudes)


def ridge_smoothing(job: Job, settings: Settings) -> tuple[int, int] | None:
    """The ridge search's box on a hop-thinned wavelet spectrum: the default
    (2 round(V / 16) + 1 rows by 65 columns at V voices) with its columns
    counted in samples, so a thinned spectrum is smoothed over the same time;
    None (the library's default) for Fourier spectra and hop 1."""
    if job.method != "wsst" or job.hop == 1:
        return None
    return 2 * round(settings.voices / 16) + 1, max(1, 65 // job.hop) | 1


def extract_ridge(job: Job, recording: Recording, first: int, last: int, channels: Sequence[int],
                  settings: Settings, ridge: int, halfwidth: int, found: Survey,
                  writer: SignalWriter) -> np.ndarray:
    """Writes the component along the `ridge`-th strongest ridge (from 1) of each channel to `writer`.

    The ridge is searched on each channel's whole spectrum (held in memory at
    full resolution); the component keeps the rows within `halfwidth` of it.
    `found` is the survey of `channels`. Returns each channel's component
    energy, at its scale.
    """
    rate = recording.sample_rate
    component = np.empty((last - first, len(channels)))
    energies = np.zeros(len(channels))
    for index, channel in enumerate(channels):
        spectrum, frequencies, _ = whole_spectrum(job, found.view(recording, index, channel, first, last), rate,
                                                  settings, found.threshold(index), None, np.complex128)
        with library_errors("ridges"):
            rows, _ = tavi.ridges(spectrum, frequencies, ridge)
        scaled = mode(job.method, spectrum, frequencies, rows[ridge - 1], halfwidth, settings)
        del spectrum
        energies[index] = np.sum(scaled**2)
        component[:, index] = found.unscale(scaled, index)
    writer.write(component)
    return energies


def transform(method: str, signal: np.ndarray, sample_rate: float,
              settings: Settings) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Runs the forward transform of a signal in memory; returns (spectrum, frequencies, times)."""
    threshold = threshold_for(float(np.max(np.abs(signal)))) if len(signal) else 0.0
    if method == "fsst":
        return library_call(method, lambda *a: tavi.fsst(*a, order=settings.order), signal, sample_rate,
                            settings.window_array(), threshold)
    # The weighted squeeze, so that the wavelet inverses (band, ridge, whole) are exact on the scale grid.
    options = {"preserve_inverse": True} if settings.order == 1 else {"preserve_inverse": True,
                                                                      "order": settings.order}
    return library_call(method, lambda *a: tavi.wsst(*a, **options), signal, sample_rate, settings.wavelet,
                        settings.voices, threshold)


def reconstruct(method: str, spectrum: np.ndarray, frequencies: np.ndarray, settings: Settings,
                band: tuple[float, float] | None = None) -> np.ndarray:
    """Inverts a squeezed spectrum, whole or only the rows in `band` = (fmin, fmax) Hz."""
    if method == "fsst":
        window = settings.window_array()
        if band is None:
            return library_call("ifsst", tavi.ifsst, spectrum, window)
        return library_call("ifsst", tavi.ifsst, spectrum, window, frequencies, tuple(band))
    if band is None:
        return library_call("iwsst", lambda s, f: tavi.iwsst(s, f, wavelet=settings.wavelet), spectrum, frequencies)
    return library_call("iwsst", lambda s, f, b: tavi.iwsst(s, f, b, wavelet=settings.wavelet),
                        spectrum, frequencies, tuple(band))


def relative_error(estimate: np.ndarray, reference: np.ndarray, trim: int = 0) -> float:
    """Relative L2 error of `estimate` against `reference`, leaving out `trim` samples at each end."""
    end = len(reference) - trim
    reference = reference[trim:end]
    return float(np.linalg.norm(estimate[trim:end] - reference) / np.linalg.norm(reference))
