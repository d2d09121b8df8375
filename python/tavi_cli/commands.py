"""What the subcommands do, on signals already read: show a signal, extract a band."""

import numpy as np

from tavi_cli.analysis import plan_transforms, reconstruct, transform
from tavi_cli.errors import UsageError
from tavi_cli.files import atomic_output


def check_frequency_range(low, high, sample_rate, option):
    """Refuses a range that is not inside 0..fs/2 with low < high; names the `option` at fault."""
    nyquist = sample_rate / 2
    if not (0 <= low <= nyquist and 0 <= high <= nyquist):
        raise UsageError(f"{option} {low:g} {high:g} Hz is outside 0..{nyquist:g} Hz (half the sample rate)")
    if low >= high:
        raise UsageError(f"{option} {low:g} {high:g} Hz: the lower frequency must be below the upper one")
    return low, high


def crop(samples, sample_rate, tmin, tmax):
    """The samples between `tmin` and `tmax` seconds (either may be None) and the start time."""
    duration = samples.shape[0] / sample_rate
    start = 0.0 if tmin is None else tmin
    end = duration if tmax is None else tmax
    if start < 0 or start >= duration:
        raise UsageError(f"--tmin {start:g} s is outside the input, which lasts {duration:g} s")
    if end <= start:
        raise UsageError(f"--tmax {end:g} s must be after --tmin {start:g} s")
    first, last = int(round(start * sample_rate)), min(int(round(end * sample_rate)), samples.shape[0])
    if last - first < 2:
        raise UsageError(f"--tmin/--tmax select {last - first} samples: too few to analyse")
    return samples[first:last], first / sample_rate


def show(signal, sample_rate, start_time, methods, settings, frequency_range, output, title, announce=print):
    """Transforms `signal` by each method and writes the figure to `output` (PNG)."""
    # Matplotlib takes a third of a second to import: only the drawing command pays for it.
    from tavi_cli.plots import method_title, save_figure, spectrum_image

    plan_transforms(methods, len(signal), settings, announce=announce)
    images = []
    for method in methods:
        spectrum, frequencies, _ = transform(method, signal, sample_rate, settings, announce)
        images.append(spectrum_image(method, method_title(method, settings), spectrum, frequencies,
                                     sample_rate, start_time, frequency_range))
        del spectrum  # only the reduced image is kept
    with atomic_output(output) as stream:
        save_figure(stream, title, signal, sample_rate, start_time, images)
    announce(f"wrote {output}")


def extract(samples, sample_rate, method, settings, band, announce=print):
    """Reconstructs the band (fmin, fmax) of every channel of `samples` (samples x channels).

    Returns the component, of the shape of `samples`, and the fraction of the
    signal's energy it holds.
    """
    plan_transforms([method], samples.shape[0], settings, inverse=True, announce=announce)
    component = np.empty_like(samples)
    for channel in range(samples.shape[1]):
        spectrum, frequencies, _ = transform(method, samples[:, channel], sample_rate, settings, announce)
        component[:, channel] = reconstruct(method, spectrum, frequencies, settings, band)
        del spectrum
    energy = float(np.sum(samples**2))
    return component, (float(np.sum(component**2)) / energy if energy > 0 else 0.0)
