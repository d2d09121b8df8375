"""Entry point of the `tavi` command: argument parsing and the subcommands.

    tavi show INPUT -o OUT.png [--method fsst|wsst|both] [--ridges N] ...
    tavi extract INPUT (--band FMIN FMAX | --ridge K) -o OUT [--method fsst|wsst] ...
    tavi ridges INPUT -n N -o RIDGES.csv [--method fsst|wsst] [--hop H] ...
    tavi demo [-o DIR]

Progress lines go to stdout through logging (-q for warnings only, -v for
more); warnings and errors go to stderr, one line each. A mistake in the
command line exits with status 2 after the subcommand's usage line; work that
fails with valid options (an unreadable input, too little memory) exits with 1.
"""

from __future__ import annotations

import argparse
import logging
import math
import sys
from collections.abc import Callable, Sequence
from importlib import metadata
from pathlib import Path

import numpy as np

from tavi_cli.analysis import (DEFAULT_WINDOW, SAMPLE_RATE_RANGE, WAVELETS, Settings, WindowSpec,
                               parse_window)
from tavi_cli.commands import check_frequency_range, extract, list_ridges, show, stretch
from tavi_cli.demo import write_demo
from tavi_cli.errors import Failure, UsageError
from tavi_cli.files import (SIGNAL_SUFFIXES, TEXT_SUFFIXES, Recording, check_output_path, open_recording,
                            output_set)
from tavi_cli.progress import ProgressAwareHandler, enable_progress

DESCRIPTION = "Time-frequency analysis by synchrosqueezing: look at a recording, extract a component."
log = logging.getLogger("tavi_cli")


def version() -> str:
    """The installed package's version, or 'unknown' when run from a source tree alone."""
    try:
        return metadata.version("tavi")
    except metadata.PackageNotFoundError:
        return "unknown"


def number(text: str, minimum: float | None = None, strict: bool = False,
           kind: Callable[[str], float] = float) -> float:
    """Converts an option's text to a finite number, at least (or above, if `strict`) `minimum`."""
    try:
        value = kind(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a {'whole number' if kind is int else 'number'}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"'{text}' is not a finite number")
    if minimum is not None and (value <= minimum if strict else value < minimum):
        raise argparse.ArgumentTypeError(f"{text} must be {'above' if strict else 'at least'} {minimum}")
    return value


def positive(text: str) -> float:
    """A number above zero."""
    return number(text, 0, strict=True)


def non_negative(text: str) -> float:
    """A number of zero or more."""
    return number(text, 0)


def index(text: str) -> int:
    """A whole number of zero or more (a channel or column)."""
    return int(number(text, 0, kind=int))


def count(text: str) -> int:
    """A whole number of one or more (a hop, a number of ridges)."""
    return int(number(text, 1, kind=int))


def sample_rate(text: str) -> float:
    """A sample rate in Hz within the range whose time and frequency axes stay representable."""
    value = positive(text)
    low, high = SAMPLE_RATE_RANGE
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"{text} Hz is outside {low:g}..{high:g} Hz")
    return value


def voices(text: str) -> int:
    """Voices per octave: a whole number from 1 to 256."""
    value = int(number(text, 1, kind=int))
    if value > 256:
        raise argparse.ArgumentTypeError(f"{text} voices per octave is too many (at most 256)")
    return value


def window(text: str) -> WindowSpec:
    """A window spec NAME[:LENGTH[:PARAM]]."""
    try:
        return parse_window(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_input_options(parser: argparse.ArgumentParser) -> None:
    """Options saying what to read and which part of it."""
    parser.add_argument("input", type=Path, help="audio (WAV, FLAC, OGG, AIFF), .npy (1-D) or text/CSV file")
    parser.add_argument("--fs", type=sample_rate, help="sample rate in Hz (needed unless the input is audio)")
    parser.add_argument("--channel", type=index, help="channel of a multi-channel audio file (from 0)")
    parser.add_argument("--column", type=index, help="column of a text/CSV file with several (from 0)")
    parser.add_argument("--tmin", type=non_negative, help="analyse from this time (s)")
    parser.add_argument("--tmax", type=positive, help="analyse up to this time (s)")


def add_transform_options(parser: argparse.ArgumentParser, methods: Sequence[str], default: str) -> None:
    """Options choosing the transform and its settings."""
    parser.add_argument("--method", choices=methods, default=default, help=f"transform (default {default})")
    parser.add_argument("--window", type=window, default=DEFAULT_WINDOW,
                        help=f"Fourier window NAME:LENGTH[:PARAM], NAME hann, hamming, kaiser (PARAM beta) "
                             f"or gaussian (PARAM sigma); default {DEFAULT_WINDOW}")
    parser.add_argument("--voices", type=voices, default=32, help="wavelet voices per octave (default 32)")
    parser.add_argument("--wavelet", choices=WAVELETS, default="amor", help="wavelet (default amor)")
    parser.add_argument("--order", type=int, choices=(1, 2), default=1,
                        help="synchrosqueezing order: 2 corrects each frequency for the local chirp rate, "
                             "which sharpens fast chirps (default 1)")


def add_range_options(parser: argparse.ArgumentParser, what: str) -> None:
    """--fmin/--fmax: the rows computed."""
    parser.add_argument("--fmin", type=non_negative, help=f"lowest frequency {what} (Hz)")
    parser.add_argument("--fmax", type=positive, help=f"highest frequency {what} (Hz)")


def add_hop_option(parser: argparse.ArgumentParser, what: str) -> None:
    """--hop: one column every H samples."""
    parser.add_argument("--hop", type=count, default=1,
                        help=f"compute one column every HOP samples for {what} (default 1)")


def add_halfwidth_option(parser: argparse.ArgumentParser, what: str) -> None:
    """--halfwidth: the rows around a ridge that make its component."""
    parser.add_argument("--halfwidth", type=index, default=2, metavar="H",
                        help=f"rows on either side of the ridge {what} (default 2)")


def add_output_options(parser: argparse.ArgumentParser) -> None:
    """How much the command says: -q and -v."""
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true", help="print only warnings and results, no progress")
    talk.add_argument("-v", "--verbose", action="store_true", help="print more about each step")


def build_parser() -> argparse.ArgumentParser:
    """The parser of the command and its three subcommands."""
    parser = argparse.ArgumentParser(prog="tavi", description=DESCRIPTION)
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    show_parser = commands.add_parser(
        "show", help="draw the signal and its squeezed spectrum to a PNG",
        usage="tavi show INPUT -o OUT.png [options]",
        description="Draw the signal and its synchrosqueezed spectrum (dB) to a PNG.")
    add_input_options(show_parser)
    show_parser.add_argument("-o", "--output", type=Path, required=True, help="PNG file to write")
    add_transform_options(show_parser, ("fsst", "wsst", "both"), "both")
    add_range_options(show_parser, "computed and shown")
    add_hop_option(show_parser, "the picture")
    show_parser.add_argument("--ridges", type=index, default=0, metavar="N",
                             help="draw the N strongest ridges over the spectrum (default 0: none)")
    add_output_options(show_parser)
    show_parser.set_defaults(handler=run_show, parser=show_parser)

    extract_parser = commands.add_parser(
        "extract", help="reconstruct the component in a frequency band or along a ridge",
        usage="tavi extract INPUT (--band FMIN FMAX | --ridge K) -o OUTPUT [options]",
        description="Reconstruct the component in a frequency band, or the one along the K-th strongest ridge, "
                    "and write it as audio (WAV, FLAC, OGG, AIFF), .npy or CSV (by the output's extension).")
    add_input_options(extract_parser)
    component = extract_parser.add_mutually_exclusive_group(required=True)
    component.add_argument("--band", type=non_negative, nargs=2, metavar=("FMIN", "FMAX"),
                           help="band to keep, in Hz")
    component.add_argument("--ridge", type=count, metavar="K",
                           help="keep the component along the K-th strongest ridge (needs the whole spectrum "
                                "in memory)")
    add_halfwidth_option(extract_parser, "kept as its component")
    extract_parser.add_argument("-o", "--output", type=Path, required=True,
                                help="file to write (.wav, .flac, .ogg, .aiff, .npy, .csv, .txt)")
    add_transform_options(extract_parser, ("fsst", "wsst"), "fsst")
    add_output_options(extract_parser)
    extract_parser.set_defaults(handler=run_extract, parser=extract_parser)

    ridges_parser = commands.add_parser(
        "ridges", help="write the strongest components' frequencies and amplitudes to a table",
        usage="tavi ridges INPUT -n N -o RIDGES.csv [options]",
        description="Find the N strongest ridges of the squeezed spectrum (the paths of its strongest "
                    "components) and write, for each column, the time and each ridge's frequency and "
                    "amplitude. The whole spectrum (one column every --hop samples) is held in memory.")
    add_input_options(ridges_parser)
    ridges_parser.add_argument("-n", "--ridges", type=count, default=1, metavar="N",
                               help="number of ridges, strongest first (default 1)")
    ridges_parser.add_argument("-o", "--output", type=Path, required=True,
                               help="table to write (.csv, .tsv, .txt)")
    add_transform_options(ridges_parser, ("fsst", "wsst"), "fsst")
    add_range_options(ridges_parser, "searched")
    add_hop_option(ridges_parser, "the table")
    add_halfwidth_option(ridges_parser, "that make its amplitude")
    add_output_options(ridges_parser)
    ridges_parser.set_defaults(handler=run_ridges, parser=ridges_parser)

    demo_parser = commands.add_parser(
        "demo", help="analyse a synthetic signal (no input needed)", usage="tavi demo [-o DIR] [options]",
        description="Synthesise a test signal, draw it (first and second order), extract its tone and a "
                    "chirp along its ridge, and print the round-trip errors of both inverses.")
    demo_parser.add_argument("-o", "--output", type=Path, default=Path("tavi-demo"),
                             help="directory to write into (default tavi-demo)")
    add_output_options(demo_parser)
    demo_parser.set_defaults(handler=run_demo, parser=demo_parser)
    return parser


def settings_from(args: argparse.Namespace) -> Settings:
    """Transform settings from the parsed options."""
    return Settings(window=args.window, wavelet=args.wavelet, voices=args.voices, order=args.order)


def channels_to_use(recording: Recording, channel: int | None, all_by_default: bool) -> list[int]:
    """Indices of the channels to analyse: `channel`, or all or only the first of a multi-channel input."""
    count = recording.channels
    if channel is not None:
        if channel >= count:
            raise UsageError(f"--channel {channel} is out of range: {recording.path} has {count} channel(s)")
        return [channel]
    if count > 1 and not all_by_default:
        log.info(f"{recording.path} has {count} channels: analysing channel 0 (choose with --channel N)")
        return [0]
    return list(range(count))


def load_input(args: argparse.Namespace, all_channels: bool) -> tuple[Recording, list[int], int, int]:
    """Opens the input, announces it, picks its channels and time stretch.

    Returns (recording, channels, first sample, end sample) of what to analyse.
    """
    recording = open_recording(args.input, args.fs, args.column)
    kind = recording.audio_format.describe() if recording.audio_format else "float"
    if recording.audio_format and args.fs is not None and args.fs != recording.sample_rate:
        log.warning(f"ignoring --fs {args.fs:g}: the file's header says {recording.sample_rate:g} Hz")
    channels = f"{recording.channels} channel{'s' if recording.channels > 1 else ''}"
    log.info(f"{recording.path}: {recording.duration:.3f} s at {recording.sample_rate:g} Hz, "
             f"{recording.frames} samples, {channels}, {kind}")
    if recording.frames < 2:
        raise Failure(f"{recording.path} holds {recording.frames} samples: too short to analyse")
    chosen = channels_to_use(recording, args.channel, all_channels)
    first, last = stretch(recording.frames, recording.sample_rate, args.tmin, args.tmax)
    if first > 0 or last < recording.frames:
        log.info(f"analysing {first / recording.sample_rate:.3f} s to {last / recording.sample_rate:.3f} s "
                 f"({last - first} samples)")
    return recording, chosen, first, last


def chosen_range(args: argparse.Namespace, sample_rate: float) -> tuple[float, float]:
    """--fmin/--fmax checked against the sample rate (0 and half the rate by default)."""
    return check_frequency_range(0.0 if args.fmin is None else args.fmin,
                                 sample_rate / 2 if args.fmax is None else args.fmax, sample_rate, "--fmin/--fmax")


def run_show(args: argparse.Namespace) -> int:
    """`tavi show`: writes the signal-and-spectrum figure."""
    settings = settings_from(args)
    check_output_path(args.output, (".png",), source=args.input)
    recording, channels, first, last = load_input(args, all_channels=False)
    rate = recording.sample_rate
    frequency_range = chosen_range(args, rate)
    methods = ["fsst", "wsst"] if args.method == "both" else [args.method]
    with output_set() as outputs:
        show(recording, channels[0], first, last, [(method, settings) for method in methods], frequency_range,
             args.hop, args.ridges, args.output, f"{recording.path.name} ({rate:g} Hz)", outputs)
    return 0


def run_extract(args: argparse.Namespace) -> int:
    """`tavi extract`: writes the band's (or the ridge's) component and prints its share of the energy."""
    settings = settings_from(args)
    check_output_path(args.output, SIGNAL_SUFFIXES, source=args.input)
    recording, channels, first, last = load_input(args, all_channels=True)
    band = None if args.band is None else check_frequency_range(args.band[0], args.band[1], recording.sample_rate,
                                                                "--band")
    if len(channels) > 1:
        log.info(f"extracting from each of the {len(channels)} channels (choose one with --channel N)")
    with output_set() as outputs:
        result = extract(recording, first, last, channels, args.method, settings, band, args.ridge, args.halfwidth,
                         args.output, outputs)
    what = f"{band[0]:g}-{band[1]:g} Hz component" if band else f"component along ridge {args.ridge}"
    print(f"the {what} holds {100 * result.fraction:.2f} % of the signal's energy")
    return 0


def run_ridges(args: argparse.Namespace) -> int:
    """`tavi ridges`: writes the ridge table and prints each ridge's mean frequency and amplitude."""
    settings = settings_from(args)
    check_output_path(args.output, TEXT_SUFFIXES, source=args.input)
    recording, channels, first, last = load_input(args, all_channels=False)
    frequency_range = chosen_range(args, recording.sample_rate)
    with output_set() as outputs:
        table = list_ridges(recording, channels[0], first, last, args.method, settings, args.ridges,
                            frequency_range, args.hop, args.halfwidth, args.output, outputs)
    for number, (frequencies, amplitudes) in enumerate(zip(table.frequencies, table.amplitudes), start=1):
        print(f"ridge {number}: {np.min(frequencies):g} to {np.max(frequencies):g} Hz, "
              f"mean amplitude {mean_magnitude(amplitudes):.3g}")
    return 0


def mean_magnitude(values: np.ndarray) -> float:
    """The mean of non-negative `values`, taken relative to the largest so that no sum overflows."""
    largest = float(np.max(values))
    return float(np.mean(values / largest)) * largest if largest > 0 else 0.0


def run_demo(args: argparse.Namespace) -> int:
    """`tavi demo`: analyses a synthetic signal into a directory."""
    write_demo(args.output)
    return 0


def configure_output(quiet: bool, verbose: bool) -> None:
    """Progress and details to stdout, warnings to stderr, as -q/-v ask; progress bars unless -q."""
    log.handlers.clear()
    log.propagate = False
    log.setLevel(logging.WARNING if quiet else logging.DEBUG if verbose else logging.INFO)
    progress = ProgressAwareHandler(sys.stdout)
    progress.addFilter(lambda record: record.levelno < logging.WARNING)
    progress.setFormatter(logging.Formatter("%(message)s"))
    problems = ProgressAwareHandler(sys.stderr)
    problems.setLevel(logging.WARNING)
    problems.setFormatter(logging.Formatter("tavi: warning: %(message)s"))
    log.addHandler(progress)
    log.addHandler(problems)
    enable_progress(not quiet)


def one_line(error: BaseException) -> str:
    """The error's message on a single line."""
    return " ".join(str(error).split())


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns its exit status (2 for a usage mistake, 1 for a failure)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:  # --help, --version and argparse's own usage errors
        return stop.code if isinstance(stop.code, int) else 2
    configure_output(args.quiet, args.verbose)
    try:
        return int(args.handler(args))
    except UsageError as error:
        try:
            args.parser.error(one_line(error))
        except SystemExit as stop:
            return stop.code if isinstance(stop.code, int) else 2
        return 2
    except Failure as error:
        print(f"tavi: error: {one_line(error)}", file=sys.stderr)
        return 1
    except MemoryError:
        print("tavi: error: out of memory: analyse a shorter stretch with --tmin/--tmax "
              "or use a shorter window or fewer voices", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("tavi: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
