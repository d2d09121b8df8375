"""`tavi demo`: a synthetic signal analysed end to end, with no input needed.

Two linear chirps that cross, a steady tone and a little noise, four seconds at
4 kHz. The demo writes the signal and its figure (the Fourier picture of first
and second order side by side, and the wavelet one), the tone extracted over
its band and the rising chirp extracted along its ridge, and prints how close
each is to the true component and how well each inverse transform gives the
signal back.
"""

from __future__ import annotations

import logging
from dataclasses import replace
from pathlib import Path

import numpy as np
import tavi

from tavi_cli.analysis import Settings, library_call, mode, parse_window, reconstruct, relative_error, transform
from tavi_cli.commands import show
from tavi_cli.errors import Failure
from tavi_cli.files import AudioFormat, array_recording, output_set, write_signal

log = logging.getLogger("tavi_cli")

SAMPLE_RATE = 4000.0
DURATION = 4.0
TONE_HZ = 200.0
TONE_BAND = (170.0, 230.0)
SHOWN_RANGE = (50.0, SAMPLE_RATE / 2)
CHIRP_HZ = (300.0, 1700.0)
# The rising chirp is extracted before it meets the falling one: where two
# components cross, a ridge may as well turn back along the other one.
CHIRP_SECONDS = 1.8
RIDGES = 3  # the tone and the two chirps
HALFWIDTH = 2
NOISE_LEVEL = 0.02
PCM16 = AudioFormat("WAV", "PCM_16")
EDGE_FRACTION = 0.05  # share of each end left out of the "away from the ends" error


def synthesise(sample_rate: float = SAMPLE_RATE, duration: float = DURATION,
               seed: int = 1) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The demo signal (crossing chirps + tone + white noise) and three of its parts.

    Returns (signal, tone, rising chirp, the rising chirp's instantaneous
    frequency in Hz), each float64 of the signal's length.
    """
    times = np.arange(int(sample_rate * duration)) / sample_rate
    low, high = CHIRP_HZ
    sweep = (high - low) / (2 * duration)
    rising = 0.3 * np.cos(2 * np.pi * (low * times + sweep * times**2))
    falling = 0.3 * np.cos(2 * np.pi * (high * times - sweep * times**2))
    tone = 0.5 * np.cos(2 * np.pi * TONE_HZ * times)
    noise = NOISE_LEVEL * np.random.default_rng(seed).standard_normal(len(times))
    return rising + falling + tone + noise, tone, rising, low + 2 * sweep * times


def prepare_directory(directory: Path) -> Path:
    """Creates the output directory (and its parents) if needed."""
    directory = Path(directory)
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except (FileExistsError, NotADirectoryError):
        raise Failure(f"cannot create directory {directory}: a file is in the way") from None
    except OSError as error:
        raise Failure(f"cannot create directory {directory}: {error.strerror}") from None
    return directory


def round_trip_errors(signal: np.ndarray, settings: Settings) -> dict[str, tuple[float, float]]:
    """Relative L2 errors of ifsst and iwsst applied to the whole spectrum of `signal`.

    Returns {method: (whole signal, away from the ends)}.
    """
    trim = int(EDGE_FRACTION * len(signal))
    errors = {}
    for method in ("fsst", "wsst"):
        spectrum, frequencies, _ = transform(method, signal, SAMPLE_RATE, settings)
        restored = reconstruct(method, spectrum, frequencies, settings)
        errors[method] = (relative_error(restored, signal), relative_error(restored, signal, trim))
    return errors


def chirp_along_ridge(signal: np.ndarray, frequency: np.ndarray, settings: Settings) -> np.ndarray:
    """The component along the ridge of the first CHIRP_SECONDS that follows `frequency` (Hz) best."""
    spectrum, frequencies, _ = transform("fsst", signal, SAMPLE_RATE, settings)
    rows, found = library_call("ridges", tavi.ridges, spectrum, frequencies, RIDGES)
    nearest = int(np.argmin(np.mean((found - frequency) ** 2, axis=1)))
    return mode("fsst", spectrum, frequencies, rows[nearest], HALFWIDTH, settings)


def write_demo(directory: Path) -> None:
    """Writes signal.wav, demo.png, tone.wav and chirp.wav into `directory` and prints the errors.

    The four files appear together or not at all.
    """
    directory = prepare_directory(directory)
    settings = Settings(window=parse_window("hann:256"))
    second_order = replace(settings, order=2)
    signal, tone, chirp, chirp_frequency = synthesise()
    log.info(f"demo signal: {DURATION:g} s at {SAMPLE_RATE:g} Hz: chirps {CHIRP_HZ[0]:g}-{CHIRP_HZ[1]:g} Hz "
             f"crossing, a {TONE_HZ:g} Hz tone and noise")
    with output_set() as outputs:
        write_signal(outputs, directory / "signal.wav", signal[:, None], SAMPLE_RATE, PCM16)
        log.info(f"wrote {directory / 'signal.wav'}")
        show(array_recording(directory / "signal.wav", signal[:, None], SAMPLE_RATE), 0, 0, len(signal),
             [("fsst", settings), ("fsst", second_order), ("wsst", settings)], SHOWN_RANGE, 1, 0,
             directory / "demo.png", "tavi demo: crossing chirps, a tone and noise", outputs)
        tone_file, chirp_file = directory / "tone.wav", directory / "chirp.wav"
        spectrum, frequencies, _ = transform("fsst", signal, SAMPLE_RATE, settings)
        component = reconstruct("fsst", spectrum, frequencies, settings, TONE_BAND)
        del spectrum
        write_signal(outputs, tone_file, component[:, None], SAMPLE_RATE, PCM16)
        stretch = int(CHIRP_SECONDS * SAMPLE_RATE)
        along = chirp_along_ridge(signal[:stretch], chirp_frequency[:stretch], second_order)
        write_signal(outputs, chirp_file, along[:, None], SAMPLE_RATE, PCM16)
        errors = round_trip_errors(signal, settings)
    fraction = float(np.sum(component**2) / np.sum(signal**2))
    print(f"wrote {tone_file}: the {TONE_BAND[0]:g}-{TONE_BAND[1]:g} Hz component holds "
          f"{100 * fraction:.2f} % of the energy; relative L2 error against the tone "
          f"{relative_error(component, tone):.2e}")
    window = settings.window.length
    print(f"wrote {chirp_file}: the rising chirp along its ridge (second order, {2 * HALFWIDTH + 1} rows, "
          f"first {CHIRP_SECONDS:g} s); relative L2 error against the true chirp "
          f"{relative_error(along, chirp[:stretch], window):.2e} (without a window's length at each end)")
    print("round trip, relative L2 error of the inverse of the whole spectrum "
          f"(whole signal / without the first and last {100 * EDGE_FRACTION:g} %):")
    for method, (whole, inner) in errors.items():
        print(f"  i{method}: {whole:.2e} / {inner:.2e}")
