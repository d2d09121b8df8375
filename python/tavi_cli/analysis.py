"""Running the transforms for the command: window specs, memory planning, timing.

Every transform is planned before it runs: its spectrum's size is computed from
the signal's length and the settings, announced to the user, and checked against
the memory the system has available, so a transform that cannot fit is refused
before anything is allocated.
"""

import math
import time
from dataclasses import dataclass

import numpy as np
import tavi
import tavi.windows

from tavi_cli.errors import UsageError

WINDOW_PARAMETERS = {"hann": None, "hamming": None, "kaiser": "beta", "gaussian": "sigma"}
DEFAULT_WINDOW = "hann:256"
WAVELETS = ("amor", "morlet", "bump")
METHOD_NAMES = {"fsst": "Fourier synchrosqueezed", "wsst": "wavelet synchrosqueezed"}

# Peak memory of a transform: its result times this factor plus a fixed overhead.
PEAK_FACTOR = 1.3
PEAK_OVERHEAD = 64 * 2**20
COMPLEX_BYTES = 16
REAL_BYTES = 8


@dataclass(frozen=True)
class WindowSpec:
    """An analysis window as the user wrote it: name, length and optional shape parameter."""

    name: str
    length: int
    parameter: float | None = None

    def build(self):
        """The window's samples as a float64 array."""
        make = getattr(tavi.windows, self.name)
        if self.parameter is None:
            return make(self.length)
        return make(self.length, self.parameter)

    def __str__(self):
        text = f"{self.name}:{self.length}"
        return text if self.parameter is None else f"{text}:{self.parameter:g}"


def parse_window(text):
    """Parses NAME[:LENGTH[:PARAMETER]] (e.g. hann:256, kaiser:512:8.6) into a WindowSpec."""
    def fail(reason):
        raise UsageError(f"cannot parse window '{text}': {reason} "
                         f"(expected NAME:LENGTH[:PARAM], NAME one of {', '.join(WINDOW_PARAMETERS)})")

    name, *rest = text.strip().lower().split(":")
    if name not in WINDOW_PARAMETERS:
        fail(f"unknown window '{name}'")
    if len(rest) > (2 if WINDOW_PARAMETERS[name] else 1):
        fail("too many fields")
    try:
        length = int(rest[0]) if rest else 256
    except ValueError:
        fail(f"length '{rest[0]}' is not a whole number")
    if length < 4:
        fail("the length must be at least 4 samples")
    if len(rest) < 2:
        return WindowSpec(name, length)
    try:
        parameter = float(rest[1])
    except ValueError:
        fail(f"{WINDOW_PARAMETERS[name]} '{rest[1]}' is not a number")
    if not math.isfinite(parameter) or parameter < 0 or (name == "gaussian" and parameter == 0):
        fail(f"{WINDOW_PARAMETERS[name]} must be a {'positive' if name == 'gaussian' else 'non-negative'} number")
    return WindowSpec(name, length, parameter)


@dataclass(frozen=True)
class Settings:
    """How to transform: the window (Fourier) and the wavelet and voices (wavelet)."""

    window: WindowSpec
    wavelet: str = "amor"
    voices: int = 32

    def describe(self, method):
        """Short text of the settings that matter for `method`."""
        if method == "fsst":
            return f"window {self.window}"
        return f"{self.wavelet} wavelet, {self.voices} voices"


def wsst_rows(samples, voices):
    """Number of frequency rows of the wavelet transform of `samples` samples.

    The scales run from the one whose centre is the Nyquist frequency to the one
    whose period is half the signal, `voices` per octave (at least two scales).
    """
    octaves = math.log2(samples / 4) if samples > 4 else 1.0
    return max(math.ceil(voices * octaves), 2)


def spectrum_shape(method, samples, settings):
    """(rows, columns) of the squeezed spectrum of a `samples`-long signal."""
    if method == "fsst":
        return settings.window.length // 2 + 1, samples
    return wsst_rows(samples, settings.voices), samples


def spectrum_bytes(method, samples, settings):
    """Size in bytes of the squeezed spectrum."""
    rows, columns = spectrum_shape(method, samples, settings)
    return rows * columns * COMPLEX_BYTES


def peak_bytes(method, samples, settings, inverse):
    """Estimated peak memory of the transform (and of its inverse when `inverse`)."""
    # The inverses read the spectrum in place and add only the reconstructed signal.
    extra = samples * REAL_BYTES if inverse else 0
    return int(PEAK_FACTOR * spectrum_bytes(method, samples, settings)) + PEAK_OVERHEAD + extra


def available_memory():
    """MemAvailable of /proc/meminfo in bytes, or None where the system does not say."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def format_bytes(count):
    """Human-readable size in powers of 1000, e.g. '33.0 MB'."""
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if count < 1000 or unit == "TB":
            return f"{count:.1f} {unit}"
        count /= 1000


def shorter_settings_hint(method):
    """What to change to make a transform smaller."""
    return "a shorter window" if method == "fsst" else "fewer voices (--voices)"


def plan_transforms(methods, samples, settings, inverse=False, announce=print):
    """Announces each transform's size and refuses, before allocating, one that cannot fit."""
    available = available_memory()
    for method in methods:
        rows, columns = spectrum_shape(method, samples, settings)
        needed = peak_bytes(method, samples, settings, inverse)
        announce(f"{method} ({settings.describe(method)}): spectrum of {rows} x {columns}, "
                 f"{format_bytes(spectrum_bytes(method, samples, settings))}, "
                 f"about {format_bytes(needed)} at peak")
        if available is not None and needed > available:
            raise UsageError(f"the {method} of this input needs about {format_bytes(needed)} but only "
                             f"{format_bytes(available)} is available: analyse a shorter stretch with "
                             f"--tmin/--tmax or use {shorter_settings_hint(method)}")


def transform(method, signal, sample_rate, settings, announce=print):
    """Runs the forward transform; returns (spectrum, frequencies, times) and reports its time."""
    start = time.perf_counter()
    try:
        if method == "fsst":
            result = tavi.fsst(signal, sample_rate, settings.window.build())
        else:
            result = tavi.wsst(signal, sample_rate, settings.wavelet, settings.voices)
    except ValueError as error:  # the library refusing these settings for this input
        raise UsageError(f"the {method} refused the input: {error}") from None
    announce(f"{method} took {time.perf_counter() - start:.2f} s")
    return result


def reconstruct(method, spectrum, frequencies, settings, band=None):
    """Inverts a squeezed spectrum, whole or only the rows in `band` = (fmin, fmax) Hz."""
    if method == "fsst":
        window = settings.window.build()
        if band is None:
            return tavi.ifsst(spectrum, window)
        return tavi.ifsst(spectrum, window, frequencies, tuple(band))
    # The reconstruction constant depends on the wavelet that made the spectrum.
    if band is None:
        return tavi.iwsst(spectrum, frequencies, wavelet=settings.wavelet)
    return tavi.iwsst(spectrum, frequencies, tuple(band), wavelet=settings.wavelet)


def relative_error(estimate, reference, trim=0):
    """Relative L2 error of `estimate` against `reference`, leaving out `trim` samples at each end."""
    end = len(reference) - trim
    reference = reference[trim:end]
    return float(np.linalg.norm(estimate[trim:end] - reference) / np.linalg.norm(reference))
