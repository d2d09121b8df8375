"""`tavi demo`: a synthetic signal analysed end to end, with no input needed.

Two linear chirps that cross, a steady tone and a little noise, four seconds at
4 kHz. The demo writes the signal, its figure and the extracted tone, and prints
how well each inverse transform gives the signal back.
"""

from __future__ import annotations

import logging
from pathlib import Path

import numpy as np

from tavi_cli.analysis import Settings, parse_window, reconstruct, relative_error, transform
from tavi_cli.commands import show
from tavi_cli.errors import Failure
from tavi_cli.files import AudioFormat, output_set, write_signal

log = logging.getLogger("tavi_cli")

SAMPLE_RATE = 4000.0
DURATION = 4.0
TONE_HZ = 200.0
TONE_BAND = (170.0, 230.0)
SHOWN_RANGE = (50.0, SAMPLE_RATE / 2)
CHIRP_HZ = (300.0, 1700.0)
NOISE_LEVEL = 0.02
PCM16 = AudioFormat("WAV", "PCM_16")
EDGE_FRACTION = 0.05  # share of each end left out of the "away from the ends" error


def synthesise(sample_rate: float = SAMPLE_RATE, duration: float = DURATION,
               seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """The demo signal and its tone alone: crossing chirps + tone + white noise."""
    times = np.arange(int(sample_rate * duration)) / sample_rate
    low, high = CHIRP_HZ
    sweep = (high - low) / (2 * duration)
    rising = np.cos(2 * np.pi * (low * times + sweep * times**2))
    falling = np.cos(2 * np.pi * (high * times - sweep * times**2))
    tone = 0.5 * np.cos(2 * np.pi * TONE_HZ * times)
    noise = NOISE_LEVEL * np.random.default_rng(seed).standard_normal(len(times))
    return 0.3 * (rising + falling) + tone + noise, tone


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


def write_demo(directory: Path) -> None:
    """Writes signal.wav, demo.png and tone.wav into `directory` and prints the errors.

    The three files appear together or not at all.
    """
    directory = prepare_directory(directory)
    settings = Settings(window=parse_window("hann:256"))
    signal, tone = synthesise()
    log.info(f"demo signal: {DURATION:g} s at {SAMPLE_RATE:g} Hz: chirps {CHIRP_HZ[0]:g}-{CHIRP_HZ[1]:g} Hz "
             f"crossing, a {TONE_HZ:g} Hz tone and noise")
    with output_set() as outputs:
        write_signal(outputs, directory / "signal.wav", signal[:, None], SAMPLE_RATE, PCM16)
        log.info(f"wrote {directory / 'signal.wav'}")
        show(signal, SAMPLE_RATE, 0.0, ["fsst", "wsst"], settings, SHOWN_RANGE,
             directory / "demo.png", "tavi demo: crossing chirps, a tone and noise", outputs)
        tone_file = directory / "tone.wav"
        spectrum, frequencies, _ = transform("fsst", signal, SAMPLE_RATE, settings)
        component = reconstruct("fsst", spectrum, frequencies, settings, TONE_BAND)
        del spectrum
        write_signal(outputs, tone_file, component[:, None], SAMPLE_RATE, PCM16)
        errors = round_trip_errors(signal, settings)
    fraction = float(np.sum(component**2) / np.sum(signal**2))
    print(f"wrote {tone_file}: the {TONE_BAND[0]:g}-{TONE_BAND[1]:g} Hz component holds "
          f"{100 * fraction:.2f} % of the energy; relative L2 error against the tone "
          f"{relative_error(component, tone):.2e}")
    print("round trip, relative L2 error of the inverse of the whole spectrum "
          f"(whole signal / without the first and last {100 * EDGE_FRACTION:g} %):")
    for method, (whole, inner) in errors.items():
        print(f"  i{method}: {whole:.2e} / {inner:.2e}")
