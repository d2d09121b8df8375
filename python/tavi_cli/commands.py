"""What the subcommands do once their options are checked: show a stretch, extract a band."""

from __future__ import annotations

import logging
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from tavi_cli.analysis import Extraction, Settings, extract_band, picture_grid, plan_transforms
from tavi_cli.errors import UsageError
from tavi_cli.files import OutputSet, Recording, SignalWriter

log = logging.getLogger("tavi_cli")


def check_frequency_range(low: float, high: float, sample_rate: float, option: str) -> tuple[float, float]:
    """Refuses a range that is not inside 0..fs/2 with low < high; names the `option` at fault."""
    nyquist = sample_rate / 2
    if not (0 <= low <= nyquist and 0 <= high <= nyquist):
        raise UsageError(f"{option} {low:g} {high:g} Hz is outside 0..{nyquist:g} Hz (half the sample rate)")
    if low >= high:
        raise UsageError(f"{option} {low:g} {high:g} Hz: the lower frequency must be below the upper one")
    return low, high


def stretch(frames: int, sample_rate: float, tmin: float | None, tmax: float | None) -> tuple[int, int]:
    """The samples first..last-1 between `tmin` and `tmax` seconds (either may be None)."""
    duration = frames / sample_rate
    start = 0.0 if tmin is None else tmin
    end = duration if tmax is None else tmax
    if start < 0 or start >= duration:
        raise UsageError(f"--tmin {start:g} s is outside the input, which lasts {duration:g} s")
    if end <= start:
        raise UsageError(f"--tmax {end:g} s must be after --tmin {start:g} s")
    first, last = int(round(start * sample_rate)), min(int(round(end * sample_rate)), frames)
    if last - first < 2:
        raise UsageError(f"--tmin/--tmax select {last - first} samples: too few to analyse")
    return first, last


def show(signal: np.ndarray, sample_rate: float, start_time: float, methods: Sequence[str], settings: Settings,
         frequency_range: tuple[float, float], output: Path, title: str, outputs: OutputSet) -> None:
    """Transforms `signal` (float64, samples) by each method and writes the PNG figure into `outputs`."""
    # Matplotlib takes a third of a second to import: only the drawing command pays for it.
    from tavi_cli.plots import method_title, save_figure

    plan_transforms(methods, len(signal), settings)
    images = [picture_grid(method, method_title(method, settings), signal, sample_rate, start_time, settings,
                           frequency_range) for method in methods]
    save_figure(outputs.temporary(output), title, signal, sample_rate, start_time, images)
    log.info(f"wrote {output}")


def extract(recording: Recording, first: int, last: int, channels: Sequence[int], method: str, settings: Settings,
            band: tuple[float, float], output: Path, outputs: OutputSet) -> Extraction:
    """Writes the band (fmin, fmax) Hz of a recording's stretch and channels to `output` in `outputs`.

    Returns the energies and the count of samples clipped to an integer
    format's range (reported as a warning).
    """
    plan_transforms([method], last - first, settings, inverse=True)
    writer = SignalWriter(outputs.temporary(output), output, last - first, len(channels), recording.sample_rate,
                          recording.audio_format)
    try:
        result = extract_band(recording, first, last, channels, method, settings, band, writer)
    finally:
        writer.close()
    if result.clipped:
        log.warning(f"{result.clipped} samples were beyond the range of {writer.format.describe()} "
                    f"and were clipped to it in {output}")
    log.info(f"wrote {output}")
    return result
