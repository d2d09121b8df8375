"""Running the transforms for the command: window specs, memory planning, the two jobs.

Every transform is planned before it runs: its spectrum's size is computed from
the signal's length and the settings, announced, and checked against the memory
the system has available, so a transform that cannot fit is refused before
anything is allocated.

The command's two jobs are one function each: `picture_grid` (a stretch of
signal to a reduced magnitude grid) and `extract_band` (a band of a recording's
stretch, written to an output). They are where a block-by-block walk over a
long recording goes.
"""

from __future__ import annotations

import logging
import math
import os
import time
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TypeVar

import numpy as np
import tavi
import tavi.windows

from tavi_cli.errors import Failure
from tavi_cli.files import Recording, SignalWriter
from tavi_cli.grid import SpectrumImage, spectrum_image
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
    window_samples: np.ndarray | None = field(default=None, compare=False, repr=False)

    def window_array(self) -> np.ndarray:
        """The Fourier window's samples (built once)."""
        if self.window_samples is None:
            object.__setattr__(self, "window_samples", self.window.build())
        assert self.window_samples is not None
        return self.window_samples

    def describe(self, method: str) -> str:
        """Short text of the settings that matter for `method`."""
        if method == "fsst":
            return f"window {self.window}"
        return f"{self.wavelet} wavelet, {self.voices} voices"


def wsst_rows(samples: int, voices: int) -> int:
    """Number of frequency rows of the wavelet transform of `samples` samples.

    The scales run from the one whose centre is the Nyquist frequency to the one
    whose period is half the signal, `voices` per octave (at least two scales).
    """
    octaves = math.log2(samples / 4) if samples > 4 else 1.0
    return max(math.ceil(voices * octaves), 2)


def spectrum_shape(method: str, samples: int, settings: Settings) -> tuple[int, int]:
    """(rows, columns) of the squeezed spectrum of a `samples`-long signal."""
    if method == "fsst":
        return settings.window.length // 2 + 1, samples
    return wsst_rows(samples, settings.voices), samples


def spectrum_bytes(method: str, samples: int, settings: Settings) -> int:
    """Size in bytes of the squeezed spectrum."""
    rows, columns = spectrum_shape(method, samples, settings)
    return rows * columns * COMPLEX_BYTES


def worker_threads() -> int:
    """Threads the transforms run on: OMP_NUM_THREADS when set, else the usable cores."""
    try:
        return max(1, int(os.environ.get("OMP_NUM_THREADS", "")))
    except ValueError:
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def peak_bytes(method: str, samples: int, settings: Settings, inverse: bool) -> int:
    """Estimated peak memory of the transform (and of its inverse when `inverse`)."""
    # The inverses read the spectrum in place and add only the reconstructed signal.
    extra = samples * REAL_BYTES if inverse else 0
    if method == "fsst":
        extra += settings.window.length * (WINDOW_SHARED_BYTES + WINDOW_THREAD_BYTES * worker_threads())
    return int(PEAK_FACTOR * spectrum_bytes(method, samples, settings)) + PEAK_OVERHEAD + extra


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
    return "a shorter window" if method == "fsst" else "fewer voices (--voices)"


def plan_transforms(methods: Sequence[str], samples: int, settings: Settings, inverse: bool = False) -> None:
    """Announces each transform's size and refuses, before allocating, one that cannot fit."""
    available = available_memory()
    for method in methods:
        rows, columns = spectrum_shape(method, samples, settings)
        needed = peak_bytes(method, samples, settings, inverse)
        log.info(f"{method} ({settings.describe(method)}): spectrum of {rows} x {columns}, "
                 f"{format_bytes(spectrum_bytes(method, samples, settings))}, "
                 f"about {format_bytes(needed)} at peak")
        if available is not None and needed > available:
            raise Failure(f"the {method} of this input needs about {format_bytes(needed)} but only "
                          f"{format_bytes(available)} is available: analyse a shorter stretch with "
                          f"--tmin/--tmax or use {shorter_settings_hint(method)}")


def threshold_for(signal: np.ndarray) -> float:
    """The squeeze threshold for `signal`: a fixed share of its peak magnitude."""
    return THRESHOLD_SHARE * float(np.max(np.abs(signal))) if len(signal) else 0.0


def library_call(method: str, call: Callable[..., T], *args: object) -> T:
    """Calls a tavi function; its refusals become Failures and its warnings log lines."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        try:
            result = call(*args)
        except (ValueError, TypeError) as error:
            raise Failure(f"the {method} refused the input: {' '.join(str(error).split())}") from None
        except MemoryError:
            raise Failure(f"out of memory in the {method}: analyse a shorter stretch with --tmin/--tmax "
                          f"or use {shorter_settings_hint(method)}") from None
    for warning in caught:
        log.warning(f"{method}: {' '.join(str(warning.message).split())}")
    return result


def transform(method: str, signal: np.ndarray, sample_rate: float,
              settings: Settings) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Runs the forward transform; returns (spectrum, frequencies, times) and logs its time."""
    start = time.perf_counter()
    threshold = threshold_for(signal)
    log.debug(f"{method}: squeeze threshold {threshold:.3g} ({THRESHOLD_SHARE:g} of the peak)")
    result: tuple[np.ndarray, np.ndarray, np.ndarray]
    if method == "fsst":
        result = library_call(method, tavi.fsst, signal, sample_rate, settings.window_array(), threshold)
    else:
        result = library_call(method, tavi.wsst, signal, sample_rate, settings.wavelet, settings.voices, threshold)
    log.info(f"{method} took {time.perf_counter() - start:.2f} s")
    return result


def reconstruct(method: str, spectrum: np.ndarray, frequencies: np.ndarray, settings: Settings,
                band: tuple[float, float] | None = None) -> np.ndarray:
    """Inverts a squeezed spectrum, whole or only the rows in `band` = (fmin, fmax) Hz."""
    if method == "fsst":
        window = settings.window_array()
        if band is None:
            return library_call("ifsst", tavi.ifsst, spectrum, window)
        return library_call("ifsst", tavi.ifsst, spectrum, window, frequencies, tuple(band))
    # The reconstruction constant depends on the wavelet that made the spectrum.
    if band is None:
        return library_call("iwsst", lambda s, f: tavi.iwsst(s, f, wavelet=settings.wavelet), spectrum, frequencies)
    return library_call("iwsst", lambda s, f, b: tavi.iwsst(s, f, b, wavelet=settings.wavelet),
                        spectrum, frequencies, tuple(band))


def picture_grid(method: str, title: str, signal: np.ndarray, sample_rate: float, start_time: float,
                 settings: Settings, frequency_range: tuple[float, float]) -> SpectrumImage:
    """The magnitude of `signal`'s squeezed spectrum reduced to the picture's grid.

    Parameters: `signal` float64 (samples,), `sample_rate` in Hz, `start_time` in
    s (the first sample's time), `frequency_range` (low, high) in Hz.
    """
    with progress_bar(len(signal), method) as advance:
        spectrum, frequencies, _ = transform(method, signal, sample_rate, settings)
        image = spectrum_image(method, title, spectrum, frequencies, sample_rate, start_time, frequency_range)
        advance(len(signal))
    return image


@dataclass
class Extraction:
    """What `extract_band` did: the energy of the signal and of the band, and clipped samples."""

    signal_energy: float = 0.0
    band_energy: float = 0.0
    clipped: int = 0

    @property
    def fraction(self) -> float:
        """The band's share of the signal's energy (0 for a silent signal)."""
        return self.band_energy / self.signal_energy if self.signal_energy > 0 else 0.0


def extract_band(recording: Recording, first: int, last: int, channels: Sequence[int], method: str,
                 settings: Settings, band: tuple[float, float], writer: SignalWriter) -> Extraction:
    """Writes the band (fmin, fmax) Hz of samples first..last-1 of `channels` to `writer`.

    Each channel is transformed and inverted over the band; the component
    (samples x channels, float64) goes to `writer` in order of time.
    """
    samples = recording.read(first, last, channels)
    component = np.empty_like(samples)
    with progress_bar(samples.size, f"{method} and its inverse") as advance:
        for channel in range(samples.shape[1]):
            spectrum, frequencies, _ = transform(method, samples[:, channel], recording.sample_rate, settings)
            component[:, channel] = reconstruct(method, spectrum, frequencies, settings, band)
            del spectrum
            advance(samples.shape[0])
    writer.write(component)
    return Extraction(float(np.sum(samples**2)), float(np.sum(component**2)), writer.clipped)


def relative_error(estimate: np.ndarray, reference: np.ndarray, trim: int = 0) -> float:
    """Relative L2 error of `estimate` against `reference`, leaving out `trim` samples at each end."""
    end = len(reference) - trim
    reference = reference[trim:end]
    return float(np.linalg.norm(estimate[trim:end] - reference) / np.linalg.norm(reference))
