"""Reading recordings and writing results: audio files, NumPy .npy and text/CSV.

Audio (WAV, FLAC, OGG, AIFF and whatever else libsndfile reads) goes through
soundfile. A recording is opened first (its header only) and its samples are
read later, block by block and only for the channels and stretch asked for, so
the memory check can run before anything large is read.

Every output is written to a temporary file beside its destination and renamed
into place only when all outputs of the command are complete, so an existing
file is never left half-written and nothing appears at all when writing fails.
"""

from __future__ import annotations

import logging
import os
import re
import secrets
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

import numpy as np
import soundfile

from tavi_cli.errors import Failure, UsageError
from tavi_cli.progress import progress_bar

log = logging.getLogger("tavi_cli")

AUDIO_SUFFIXES = {".wav": "WAV", ".wave": "WAV", ".flac": "FLAC", ".ogg": "OGG", ".oga": "OGG",
                  ".aif": "AIFF", ".aiff": "AIFF", ".aifc": "AIFF"}
NPY_SUFFIXES = (".npy",)
TEXT_SUFFIXES = (".csv", ".txt", ".tsv", ".dat")
SIGNAL_SUFFIXES = tuple(AUDIO_SUFFIXES) + NPY_SUFFIXES + TEXT_SUFFIXES
READ_BLOCK = 1 << 18  # frames read from an audio file at once
PCM_BITS = {"PCM_S8": 8, "PCM_U8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}
# Subtypes for a float signal written to a format that has no float samples.
FALLBACK_SUBTYPES = ("FLOAT", "PCM_24", "PCM_16", "VORBIS")


@dataclass(frozen=True)
class AudioFormat:
    """Container and sample format of an audio file, in soundfile's names ('WAV', 'PCM_16')."""

    container: str
    subtype: str

    @property
    def bits(self) -> int | None:
        """Bits per integer PCM sample; None for float and compressed samples."""
        return PCM_BITS.get(self.subtype)

    def describe(self) -> str:
        """Short text such as '16-bit PCM WAV' or 'FLOAT WAV'."""
        kind = f"{self.bits}-bit PCM" if self.bits else self.subtype.replace("_", " ").lower()
        return f"{kind} {self.container}"


FLOAT32_WAV = AudioFormat("WAV", "FLOAT")


@dataclass
class Recording:
    """An opened input: its rate, length and channels; samples are read on demand.

    `read(first, last, channels)` returns the samples first..last-1 of the given
    channels as a float64 array (samples x channels); integer PCM is scaled to
    [-1, 1).
    """

    path: Path
    sample_rate: float
    frames: int
    channels: int
    reader: Callable[[int, int, Sequence[int]], np.ndarray] = field(repr=False)
    audio_format: AudioFormat | None = None

    @property
    def duration(self) -> float:
        """Length in seconds."""
        return self.frames / self.sample_rate

    def read(self, first: int, last: int, channels: Sequence[int]) -> np.ndarray:
        """Samples first..last-1 of `channels` as float64 (samples x channels), checked finite."""
        samples = self.reader(first, last, channels)
        if not np.isfinite(samples).all():
            raise Failure(f"{self.path} contains NaN or infinite samples")
        return samples


class ChannelView:
    """One channel of a recording's stretch as a sliceable 1-D float64 array-like, times 2^-`exponent`.

    The block-wise transforms read their blocks (with context) through it, so
    a recording is never read whole; every read goes through Recording.read
    and its checks. The power of two scales the samples exactly (bar those
    that fall below the smallest float64).
    """

    def __init__(self, recording: Recording, channel: int, first: int, last: int, exponent: int = 0) -> None:
        self.recording, self.channel, self.first, self.exponent = recording, channel, first, exponent
        self.shape = (last - first,)
        self.dtype = np.dtype(np.float64)

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, index: slice) -> np.ndarray:
        start, stop, step = index.indices(self.shape[0])
        if step != 1:
            raise IndexError("a recording is read in contiguous stretches only")
        samples = self.recording.read(self.first + start, self.first + max(start, stop), [self.channel])
        scaled: np.ndarray = np.ldexp(samples[:, 0], -self.exponent)
        return scaled


def suffix_of(path: Path | str) -> str:
    """Lower-case file extension of `path`, with its dot."""
    return Path(path).suffix.lower()


def unknown_format(path: Path, role: str, expected: str) -> str:
    """The message for a file whose extension names no format the command knows."""
    suffix = suffix_of(path)
    label = f"'{suffix}'" if suffix else "(no extension)"
    return f"unknown {role} format {label} of {path} (expected {expected})"


def open_recording(path: Path, sample_rate: float | None = None, column: int | None = None) -> Recording:
    """Opens an audio, .npy or text/CSV file as a Recording.

    The sample rate comes from an audio file's header; other formats need
    `sample_rate` (UsageError without it). `column` picks one column of a text
    file with several. An unreadable or damaged file raises Failure.
    """
    path = Path(path)
    if not path.exists():
        raise Failure(f"input file not found: {path}")
    if path.is_dir():
        raise Failure(f"input is a directory, not a file: {path}")
    suffix = suffix_of(path)
    if suffix not in NPY_SUFFIXES + TEXT_SUFFIXES:
        return open_audio(path, known=suffix in AUDIO_SUFFIXES)
    if sample_rate is None:
        raise UsageError(f"no sample rate for {path}: only audio files carry one, give it with --fs")
    data = read_npy(path) if suffix in NPY_SUFFIXES else read_text(path, column)
    return array_recording(path, data, float(sample_rate))


def array_recording(path: Path, data: np.ndarray, sample_rate: float) -> Recording:
    """A Recording of an array (samples x channels) already in memory or mapped."""
    return Recording(path, sample_rate, data.shape[0], data.shape[1],
                     lambda first, last, chosen: np.asarray(data[first:last][:, list(chosen)], dtype=np.float64))


def header_damage(log_text: str) -> str | None:
    """What libsndfile's header log says is inconsistent in a file, or None.

    libsndfile reads past size fields that disagree with the file (it notes
    "RIFF : 2147483648 (should be 836)") and past a RIFF size too small to hold
    the data it then finds. Either means a damaged or truncated recording.
    """
    for line in log_text.splitlines():
        if "(should be" in line:
            return line.strip()
    sizes = dict(re.findall(r"^(RIFF|data) : (\d+)", log_text, flags=re.MULTILINE))
    # The smallest RIFF chunk holding a data chunk: 'WAVE', a 24-byte fmt chunk and the data's header.
    if "RIFF" in sizes and "data" in sizes and int(sizes["RIFF"]) < int(sizes["data"]) + 36:
        return f"RIFF : {sizes['RIFF']} (too small for data : {sizes['data']})"
    return None


def open_audio(path: Path, known: bool) -> Recording:
    """Opens an audio file by its header (any format libsndfile reads)."""
    try:
        with soundfile.SoundFile(path) as audio:
            rate, frames, channels = audio.samplerate, audio.frames, audio.channels
            audio_format = AudioFormat(audio.format, audio.subtype)
            damage = header_damage(audio.extra_info)
    except (soundfile.LibsndfileError, RuntimeError, TypeError, ValueError, OSError) as error:
        if not known:
            raise Failure(unknown_format(path, "input", "an audio file (WAV, FLAC, OGG, AIFF), .npy, "
                                                        ".csv or .txt")) from None
        reason = getattr(error, "error_string", None) or str(error)
        raise Failure(f"cannot read {path} as audio: {reason}") from None
    if damage:
        raise Failure(f"{path} is damaged: its header does not match the file ({damage})")

    def read(first: int, last: int, chosen: Sequence[int]) -> np.ndarray:
        result = np.empty((last - first, len(chosen)))
        scale = 2.0**31 if audio_format.bits else 1.0
        kind = "int32" if audio_format.bits else "float64"
        try:
            with soundfile.SoundFile(path) as audio, progress_bar(last - first, f"reading {path.name}") as bar:
                audio.seek(first)
                done = 0
                while done < last - first:
                    # Integer PCM arrives left-justified in int32: dividing by 2^31 is exact.
                    block = audio.read(min(READ_BLOCK, last - first - done), dtype=kind, always_2d=True)
                    if len(block) == 0:
                        raise Failure(f"{path} is truncated: it ends after {first + done} of the "
                                      f"{frames} samples its header announces")
                    result[done:done + len(block)] = block[:, list(chosen)] / scale
                    done += len(block)
                    bar(len(block))
        except (soundfile.LibsndfileError, RuntimeError, OSError) as error:
            if isinstance(error, Failure):
                raise
            raise Failure(f"cannot read {path}: {error}") from None
        return result

    return Recording(path, float(rate), frames, channels, read, audio_format)


def read_npy(path: Path) -> np.ndarray:
    """Maps a 1-D real array of a .npy file (samples x 1), after checking its header against its size."""
    try:
        with open(path, "rb") as stream:
            version = np.lib.format.read_magic(stream)
            read_header = getattr(np.lib.format, f"read_array_header_{version[0]}_0", None)
            if read_header is None:
                raise ValueError(f"unsupported .npy version {version}")
            shape, fortran, dtype = read_header(stream)
            offset = stream.tell()
        size = path.stat().st_size
    except OSError as error:
        raise Failure(f"cannot read {path}: {error.strerror or error}") from None
    except (ValueError, EOFError, SyntaxError) as error:
        raise Failure(f"cannot read {path} as .npy: {' '.join(str(error).split())}") from None
    if dtype.hasobject or dtype.kind not in "iuf":
        raise Failure(f"{path} does not hold a real numeric array")
    if len(shape) != 1:
        raise Failure(f"{path} holds an array of shape {shape}; expected a 1-D signal")
    claimed = shape[0] * dtype.itemsize
    if claimed != size - offset:
        raise Failure(f"{path} is corrupt: its header announces {shape[0]} values ({claimed} bytes) "
                      f"but the file holds {size - offset} bytes of data")
    if shape[0] == 0:
        return np.empty((0, 1))
    return np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape).reshape(-1, 1)


def text_delimiter(path: Path) -> str | None:
    """The delimiter of a text file: ',' or ';' if its first data line has one, else blanks."""
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if line:
                return next((d for d in ",;\t" if d in line), None)
    return None


def read_text(path: Path, column: int | None = None) -> np.ndarray:
    """Reads one column of numbers from a text/CSV file (a header line is skipped)."""
    table = None
    problem: Exception | None = None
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
        raise Failure(f"cannot read {path}: {error.strerror}") from None
    if table is None:
        raise Failure(f"cannot read {path} as numbers: {problem}")
    count = table.shape[1]
    if column is None and count > 1:
        raise UsageError(f"{path} has {count} columns: choose one with --column N (0 to {count - 1})")
    column = column or 0
    if not 0 <= column < count:
        raise UsageError(f"--column {column} is out of range: {path} has {count} column(s), 0 to {count - 1}")
    return table[:, column:column + 1]


def check_output_path(path: Path, suffixes: Sequence[str], source: Path | None = None) -> None:
    """Checks, before any work, that `path` has a known extension, can be written and is not `source`."""
    path = Path(path)
    if suffix_of(path) not in suffixes:
        raise UsageError(unknown_format(path, "output", ", ".join(suffixes)))
    if path.is_dir():
        raise Failure(f"cannot write {path}: it is a directory")
    directory = path.parent
    if not directory.is_dir():
        raise Failure(f"cannot write {path}: directory {directory} does not exist")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise Failure(f"cannot write {path}: directory {directory} is not writable")
    if source is not None and path.exists() and source.exists() and os.path.samefile(path, source):
        raise UsageError(f"the output {path} is the input file: choose another output")


class OutputSet:
    """Temporary files beside their destinations, moved into place together by `commit`.

    Each temporary file is created with mode 0o666, so the process's umask gives
    it the permissions any new file gets, without reading or changing the umask.
    """

    def __init__(self) -> None:
        self.pending: list[tuple[Path, Path]] = []

    def temporary(self, path: Path) -> Path:
        """A new empty file beside `path` that becomes `path` on commit."""
        path = Path(path)
        for _ in range(100):
            candidate = path.parent / f".{path.name}.{secrets.token_hex(4)}.part"
            try:
                os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            except FileExistsError:
                continue
            except OSError as error:
                raise Failure(f"cannot write {path}: {error.strerror or error}") from None
            self.pending.append((candidate, path))
            return candidate
        raise Failure(f"cannot write {path}: no free temporary name in {path.parent}")

    def commit(self) -> None:
        """Renames every temporary file onto its destination."""
        for temporary, path in self.pending:
            os.replace(temporary, path)
        self.pending.clear()

    def discard(self) -> None:
        """Removes the temporary files not yet committed."""
        for temporary, _ in self.pending:
            temporary.unlink(missing_ok=True)
        self.pending.clear()


@contextmanager
def output_set() -> Iterator[OutputSet]:
    """An OutputSet committed when the block succeeds and discarded on any failure.

    Operating-system errors (a full disk, a vanished directory) become a Failure.
    """
    outputs = OutputSet()
    try:
        yield outputs
        outputs.commit()
    except BaseException as error:
        outputs.discard()
        if isinstance(error, OSError):
            raise Failure(f"cannot write: {error.strerror or error}"
                          f"{f' ({error.filename})' if error.filename else ''}") from None
        if isinstance(error, soundfile.LibsndfileError):
            raise Failure(f"cannot write: {' '.join(str(error).split())}") from None
        raise


def output_format(path: Path, source: AudioFormat | None) -> AudioFormat:
    """The audio format for `path`: its container, with the source's sample format where it allows."""
    container = AUDIO_SUFFIXES[suffix_of(path)]
    candidates = ([source.subtype] if source else []) + list(FALLBACK_SUBTYPES)
    subtype = next(s for s in candidates if soundfile.check_format(container, s))
    return AudioFormat(container, subtype)


def quantise(samples: np.ndarray, bits: int) -> tuple[np.ndarray, int]:
    """Float samples to left-justified int32 of `bits`-bit PCM, clipped; and the clipped count.

    Full scale is 2^(bits-1), as in reading, so a read-write round trip is exact;
    values beyond the format's range are clipped (never wrapped around).
    """
    scale = 2.0 ** (bits - 1)
    rounded = np.round(samples * scale)
    clipped = int(np.count_nonzero((rounded < -scale) | (rounded > scale - 1)))
    integers = np.clip(rounded, -scale, scale - 1).astype(np.int64) << (32 - bits)
    return integers.astype(np.int32), clipped


class SignalWriter:
    """Writes a signal (samples x channels) to a temporary file, block by block.

    The destination's extension chooses the format: audio through soundfile
    (in `audio_format`'s sample format where the container allows it), .npy
    through a memory map, text/CSV as a column per channel.
    """

    def __init__(self, temporary: Path, destination: Path, frames: int, channels: int, sample_rate: float,
                 source_format: AudioFormat | None) -> None:
        self.suffix = suffix_of(destination)
        self.temporary, self.destination = temporary, destination
        self.clipped = 0
        self.position = 0
        self.audio: soundfile.SoundFile | None = None
        self.array: np.memmap | None = None
        self.text: TextIO | None = None
        self.bits: int | None = None
        if self.suffix in AUDIO_SUFFIXES:
            if not (sample_rate == round(sample_rate) and 1 <= sample_rate < 2**31):
                raise UsageError(f"cannot write {destination}: audio files carry a whole sample rate from 1 to "
                                 f"{2**31 - 1} Hz, not {sample_rate:g} Hz (write .npy or .csv instead)")
            self.format = output_format(destination, source_format)
            self.bits = self.format.bits
            try:
                self.audio = soundfile.SoundFile(temporary, "w", samplerate=int(sample_rate),
                                                 channels=channels, format=self.format.container,
                                                 subtype=self.format.subtype)
            except (soundfile.LibsndfileError, RuntimeError, ValueError) as error:
                raise Failure(f"cannot write {destination}: {error}") from None
        elif self.suffix in NPY_SUFFIXES:
            shape = (frames,) if channels == 1 else (frames, channels)
            self.array = np.lib.format.open_memmap(temporary, mode="w+", dtype=np.float64, shape=shape)
            # The map's file is sparse: reserve its blocks now, so that a full disk is
            # an error here rather than a fault when a page of the map is written.
            with open(temporary, "r+b") as stream:
                os.posix_fallocate(stream.fileno(), 0, os.fstat(stream.fileno()).st_size)
        else:
            self.delimiter = "," if self.suffix == ".csv" else " "
            self.text = open(temporary, "w", encoding="ascii")

    def write(self, block: np.ndarray) -> None:
        """Appends the next samples (samples x channels)."""
        if self.audio is not None:
            if self.bits:
                values, clipped = quantise(block, self.bits)
                self.clipped += clipped
                self.audio.write(values)
            else:
                self.audio.write(block)
        elif self.array is not None:
            self.array[self.position:self.position + len(block)] = block if self.array.ndim == 2 else block[:, 0]
        else:
            assert self.text is not None
            np.savetxt(self.text, block, delimiter=self.delimiter, fmt="%.17g")
        self.position += len(block)

    def close(self) -> None:
        """Finishes the file."""
        if self.audio is not None:
            self.audio.close()
            self.audio = None
            check_audio_written(self.temporary, self.destination, self.position)
        elif self.array is not None:
            self.array.flush()
            del self.array
            self.array = None
        elif self.text is not None:
            self.text.close()


def check_audio_written(temporary: Path, destination: Path, frames: int) -> None:
    """Refuses an audio file that did not come out whole.

    Encoders that buffer (FLAC, OGG) can lose a write error, for example on a
    full disk, and leave a file whose header and last samples are missing; the
    file is read back at its end to be sure.
    """
    try:
        with soundfile.SoundFile(temporary) as audio:
            complete = audio.frames == frames
            if complete and frames:
                audio.seek(max(0, frames - READ_BLOCK))
                complete = len(audio.read(READ_BLOCK)) == min(frames, READ_BLOCK)
    except (soundfile.LibsndfileError, RuntimeError, OSError):
        complete = False
    if not complete:
        raise Failure(f"cannot write {destination}: the file came out incomplete (is the disk full?)")


def write_signal(outputs: OutputSet, path: Path, samples: np.ndarray, sample_rate: float,
                 audio_format: AudioFormat | None = None) -> int:
    """Writes a whole signal (samples x channels) as part of `outputs`; returns the clipped count."""
    writer = SignalWriter(outputs.temporary(path), path, samples.shape[0], samples.shape[1], sample_rate,
                          audio_format)
    try:
        writer.write(samples)
    finally:
        writer.close()
    return writer.clipped

