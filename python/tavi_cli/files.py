"""Reading recordings and writing results: WAV, NumPy .npy and text/CSV files.

Every output is first written to a temporary file beside its destination and
renamed into place only once it is complete, so an existing file is never left
half-written and nothing appears at all when writing fails.
"""

import os
import tempfile
import warnings
import wave
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy.io import wavfile

from tavi_cli.errors import UsageError

WAV_SUFFIXES = (".wav", ".wave")
NPY_SUFFIXES = (".npy",)
TEXT_SUFFIXES = (".csv", ".txt", ".tsv", ".dat")
SIGNAL_SUFFIXES = WAV_SUFFIXES + NPY_SUFFIXES + TEXT_SUFFIXES


@dataclass(frozen=True)
class WavFormat:
    """Sample format of a WAV file: the NumPy dtype scipy uses and the bits per sample."""

    dtype: np.dtype
    bits: int

    @property
    def is_float(self):
        """True for IEEE float samples."""
        return self.dtype.kind == "f"

    def describe(self):
        """Short text such as '16-bit PCM' or '32-bit float'."""
        return f"{self.bits}-bit {'float' if self.is_float else 'PCM'}"


FLOAT32_WAV = WavFormat(np.dtype(np.float32), 32)


@dataclass
class Recording:
    """A signal read from a file: samples as float64 (samples x channels) and its rate."""

    path: Path
    samples: np.ndarray
    sample_rate: float
    wav_format: WavFormat | None = None

    @property
    def channels(self):
        """Number of channels (columns of `samples`)."""
        return self.samples.shape[1]

    @property
    def duration(self):
        """Length in seconds."""
        return self.samples.shape[0] / self.sample_rate


def suffix_of(path):
    """Lower-case file extension of `path`, with its dot."""
    return Path(path).suffix.lower()


def unknown_format(path, role, expected):
    """The UsageError for a file whose extension names no format the command knows."""
    suffix = suffix_of(path)
    label = f"'{suffix}'" if suffix else "(no extension)"
    return UsageError(f"unknown {role} format {label} of {path} (expected {expected})")


def read_recording(path, sample_rate=None, column=None):
    """Reads a WAV, .npy or text/CSV file into a Recording.

    The sample rate comes from the WAV header; other formats need `sample_rate`.
    `column` picks one column of a text file with several.
    """
    path = Path(path)
    if not path.exists():
        raise UsageError(f"input file not found: {path}")
    if path.is_dir():
        raise UsageError(f"input is a directory, not a file: {path}")
    suffix = suffix_of(path)
    if suffix in WAV_SUFFIXES:
        recording = read_wav(path)
    elif suffix not in NPY_SUFFIXES + TEXT_SUFFIXES:
        raise unknown_format(path, "input", ".wav, .npy, .csv or .txt")
    elif sample_rate is None:
        raise UsageError(f"no sample rate for {path}: only WAV files carry one, give it with --fs")
    else:
        samples = read_npy(path) if suffix in NPY_SUFFIXES else read_text(path, column)
        recording = Recording(path, samples, float(sample_rate))
    check_samples(recording)
    return recording


def read_wav(path):
    """Reads a WAV file (8/16/24/32-bit PCM or float) and scales it to float64 in [-1, 1]."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # scipy warns about chunks it skips
            rate, data = wavfile.read(path)
    except (ValueError, OSError, EOFError) as error:
        raise UsageError(f"cannot read {path} as WAV: {error}") from None
    wav_format = WavFormat(data.dtype, wav_bits(path, data.dtype))
    samples = pcm_to_float(data, wav_format)
    return Recording(path, samples.reshape(len(samples), -1), float(rate), wav_format)


def wav_bits(path, dtype):
    """Bits per sample of a WAV file; scipy gives 24-bit PCM as int32, so ask the header."""
    if dtype != np.int32:
        return dtype.itemsize * 8
    try:
        with wave.open(str(path)) as reader:
            return reader.getsampwidth() * 8
    except (wave.Error, EOFError, OSError):
        return 32


def full_scale(wav_format):
    """(offset, scale) that map the format's integers to [-1, 1); (0, 1) for float."""
    if wav_format.is_float:
        return 0.0, 1.0
    if wav_format.dtype == np.uint8:
        return 128.0, 128.0
    # scipy keeps 24-bit samples left-justified in int32, so they share its scale.
    return 0.0, float(2 ** (wav_format.dtype.itemsize * 8 - 1))


def pcm_to_float(data, wav_format):
    """Converts WAV samples to float64 in [-1, 1]."""
    offset, scale = full_scale(wav_format)
    return (data.astype(np.float64) - offset) / scale


def float_to_pcm(samples, wav_format):
    """Converts float samples to the WAV format's integers (24-bit right-justified in int32).

    Integer formats are clipped to their range. Returns the array and the number of
    samples that had to be clipped.
    """
    if wav_format.is_float:
        return samples.astype(wav_format.dtype), 0
    offset, _ = full_scale(wav_format)
    scale = 2.0 ** (wav_format.bits - 1)
    low, high = offset - scale, offset + scale - 1
    values = np.round(samples * scale + offset)
    clipped = int(np.count_nonzero((values < low) | (values > high)))
    return np.clip(values, low, high).astype(wav_format.dtype), clipped


def read_npy(path):
    """Reads a 1-D real array from a .npy file."""
    try:
        data = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise UsageError(f"cannot read {path} as .npy: {error}") from None
    if not isinstance(data, np.ndarray) or data.dtype.kind not in "iuf":
        raise UsageError(f"{path} does not hold a real numeric array")
    if data.ndim != 1:
        raise UsageError(f"{path} holds an array of shape {data.shape}; expected a 1-D signal")
    return data.astype(np.float64).reshape(-1, 1)


def text_delimiter(path):
    """The delimiter of a text file: ',' or ';' if its first data line has one, else blanks."""
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if line:
                return next((d for d in ",;\t" if d in line), None)
    return None


def read_text(path, column=None):
    """Reads one column of numbers from a text/CSV file (a header line is skipped)."""
    table = None
    try:
        delimiter = text_delimiter(path)
        for skip in (0, 1):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # numpy warns about an empty file
                    table = np.loadtxt(path, delimiter=delimiter, ndmin=2, skiprows=skip, comments="#")
                break
            except ValueError as error:
                problem = error
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    if table is None:
        raise UsageError(f"cannot read {path} as numbers: {problem}")
    count = table.shape[1]
    if column is None and count > 1:
        raise UsageError(f"{path} has {count} columns: choose one with --column N (0 to {count - 1})")
    column = column or 0
    if not 0 <= column < count:
        raise UsageError(f"--column {column} is out of range: {path} has {count} column(s), 0 to {count - 1}")
    return table[:, column:column + 1]


def check_samples(recording):
    """Refuses an empty input or one with NaN or infinite samples."""
    if recording.samples.shape[0] < 2:
        raise UsageError(f"{recording.path} holds {recording.samples.shape[0]} samples: too short to analyse")
    if not np.isfinite(recording.samples).all():
        raise UsageError(f"{recording.path} contains NaN or infinite samples")
    if not (np.isfinite(recording.sample_rate) and recording.sample_rate > 0):
        raise UsageError(f"{recording.path} has an invalid sample rate {recording.sample_rate}")


def check_output_path(path, suffixes):
    """Checks, before any work, that `path` has a known extension and can be written."""
    path = Path(path)
    if suffix_of(path) not in suffixes:
        raise unknown_format(path, "output", ", ".join(suffixes))
    directory = path.parent
    if path.is_dir():
        raise UsageError(f"cannot write {path}: it is a directory")
    if not directory.is_dir():
        raise UsageError(f"cannot write {path}: directory {directory} does not exist")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise UsageError(f"cannot write {path}: directory {directory} is not writable")


def current_umask():
    """The process's file-creation mask."""
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextmanager
def atomic_output(path):
    """Yields a binary file beside `path`, renamed onto `path` when the block succeeds.

    On any failure the temporary file is removed and an existing `path` stays as it
    was; operating-system errors become a UsageError naming the file.
    """
    path = Path(path)
    try:
        handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".part")
    except OSError as error:
        raise UsageError(f"cannot write {path}: {error.strerror}") from None
    try:
        with os.fdopen(handle, "wb") as stream:
            yield stream
        os.chmod(temporary, 0o666 & ~current_umask())
        os.replace(temporary, path)
    except BaseException as error:
        Path(temporary).unlink(missing_ok=True)
        if isinstance(error, OSError):
            raise UsageError(f"cannot write {path}: {error.strerror or error}") from None
        raise


def write_signal(path, samples, sample_rate, wav_format=None):
    """Writes samples (samples x channels) to .wav, .npy or text/CSV by the extension of `path`.

    A WAV gets `wav_format` (32-bit float when None) at `sample_rate`; one channel
    becomes a 1-D array or a single column. Returns the number of clipped samples.
    """
    suffix = suffix_of(path)
    data = samples[:, 0] if samples.shape[1] == 1 else samples
    clipped = 0
    with atomic_output(path) as stream:
        if suffix in WAV_SUFFIXES:
            clipped = write_wav(stream, data, sample_rate, wav_format or FLOAT32_WAV)
        elif suffix in NPY_SUFFIXES:
            np.save(stream, data)
        else:
            delimiter = "," if suffix == ".csv" else " "
            np.savetxt(stream, samples, delimiter=delimiter, fmt="%.17g")
    return clipped


def write_wav(stream, data, sample_rate, wav_format):
    """Writes float samples to an open file as WAV in `wav_format`; returns the clipped count."""
    values, clipped = float_to_pcm(data, wav_format)
    rate = int(round(sample_rate))
    if wav_format.bits != 24:
        wavfile.write(stream, rate, values)
        return clipped
    # scipy writes no 24-bit PCM: keep the three low bytes of each little-endian int32.
    frames = values.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    with wave.open(stream, "wb") as writer:
        writer.setnchannels(1 if values.ndim == 1 else values.shape[1])
        writer.setsampwidth(3)
        writer.setframerate(rate)
        writer.writeframes(frames)
    return clipped
