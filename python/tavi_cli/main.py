"""Entry point of the `tavi` command: argument parsing and the subcommands.

    tavi show INPUT -o OUT.png [--method fsst|wsst|both] ...
    tavi extract INPUT --band FMIN FMAX -o OUT [--method fsst|wsst] ...
    tavi demo [-o DIR]

Progress goes to stdout; a user mistake is one line on stderr and exit status 2.
"""

import argparse
import math
import sys
from pathlib import Path

from tavi_cli.analysis import DEFAULT_WINDOW, WAVELETS, Settings, parse_window
from tavi_cli.commands import check_frequency_range, crop, extract, show
from tavi_cli.demo import write_demo
from tavi_cli.errors import UsageError
from tavi_cli.files import SIGNAL_SUFFIXES, check_output_path, read_recording, write_signal

DESCRIPTION = "Time-frequency analysis by synchrosqueezing: look at a recording, extract a component."


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are UsageErrors (one line, exit status 2)."""

    def error(self, message):
        """Turns argparse's complaint into a UsageError."""
        raise UsageError(message)


def number(text, minimum=None, strict=False, kind=float):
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


def positive(text):
    """A number above zero."""
    return number(text, 0, strict=True)


def non_negative(text):
    """A number of zero or more."""
    return number(text, 0)


def index(text):
    """A whole number of zero or more (a channel or column)."""
    return number(text, 0, kind=int)


def voices(text):
    """Voices per octave: a whole number from 1 to 256."""
    value = number(text, 1, kind=int)
    if value > 256:
        raise argparse.ArgumentTypeError(f"{text} voices per octave is too many (at most 256)")
    return value


def add_input_options(parser):
    """Options saying what to read and which part of it."""
    parser.add_argument("input", type=Path, help="WAV, .npy (1-D) or text/CSV file")
    parser.add_argument("--fs", type=positive, help="sample rate in Hz (needed unless the input is WAV)")
    parser.add_argument("--channel", type=index, help="channel of a multi-channel WAV (from 0)")
    parser.add_argument("--column", type=index, help="column of a text/CSV file with several (from 0)")
    parser.add_argument("--tmin", type=non_negative, help="analyse from this time (s)")
    parser.add_argument("--tmax", type=positive, help="analyse up to this time (s)")


def add_transform_options(parser, methods, default):
    """Options choosing the transform and its settings."""
    parser.add_argument("--method", choices=methods, default=default, help=f"transform (default {default})")
    parser.add_argument("--window", default=DEFAULT_WINDOW,
                        help=f"Fourier window NAME:LENGTH[:PARAM], NAME hann, hamming, kaiser (PARAM beta) "
                             f"or gaussian (PARAM sigma); default {DEFAULT_WINDOW}")
    parser.add_argument("--voices", type=voices, default=32, help="wavelet voices per octave (default 32)")
    parser.add_argument("--wavelet", choices=WAVELETS, default="amor", help="wavelet (default amor)")


def build_parser():
    """The parser of the command and its three subcommands."""
    parser = Parser(prog="tavi", description=DESCRIPTION)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    show = commands.add_parser("show", help="draw the signal and its squeezed spectrum to a PNG",
                               description="Draw the signal and its synchrosqueezed spectrum (dB) to a PNG.")
    add_input_options(show)
    show.add_argument("-o", "--output", type=Path, required=True, help="PNG file to write")
    add_transform_options(show, ("fsst", "wsst", "both"), "both")
    show.add_argument("--fmin", type=non_negative, help="lowest frequency shown (Hz)")
    show.add_argument("--fmax", type=positive, help="highest frequency shown (Hz)")
    show.set_defaults(handler=run_show)

    extract = commands.add_parser("extract", help="reconstruct the component in a frequency band",
                                  description="Reconstruct the component in a frequency band and write it "
                                              "as WAV, .npy or CSV (by the output's extension).")
    add_input_options(extract)
    extract.add_argument("--band", type=non_negative, nargs=2, metavar=("FMIN", "FMAX"), required=True,
                         help="band to keep, in Hz")
    extract.add_argument("-o", "--output", type=Path, required=True, help="file to write (.wav, .npy, .csv, .txt)")
    add_transform_options(extract, ("fsst", "wsst"), "fsst")
    extract.set_defaults(handler=run_extract)

    demo = commands.add_parser("demo", help="analyse a synthetic signal (no input needed)",
                               description="Synthesise a test signal, draw it, extract its tone and "
                                           "print the round-trip errors of both inverses.")
    demo.add_argument("-o", "--output", type=Path, default=Path("tavi-demo"),
                      help="directory to write into (default tavi-demo)")
    demo.set_defaults(handler=run_demo)
    return parser


def settings_from(args):
    """Transform settings from the parsed options (the window spec is checked here)."""
    return Settings(window=parse_window(args.window), wavelet=args.wavelet, voices=args.voices)


def channels_to_use(recording, channel, all_by_default):
    """Indices of the channels to analyse: `channel`, or all or only the first of a multi-channel input."""
    count = recording.channels
    if channel is not None:
        if channel >= count:
            raise UsageError(f"--channel {channel} is out of range: {recording.path} has {count} channel(s)")
        return [channel]
    if count > 1 and not all_by_default:
        print(f"{recording.path} has {count} channels: analysing channel 0 (choose with --channel N)")
        return [0]
    return list(range(count))


def load_input(args, all_channels):
    """Reads the input, announces it, picks its channels and time stretch.

    Returns (recording, samples of the chosen channels and stretch, start time in s).
    """
    recording = read_recording(args.input, args.fs, args.column)
    kind = recording.wav_format.describe() if recording.wav_format else "float"
    if recording.wav_format and args.fs is not None and args.fs != recording.sample_rate:
        print(f"ignoring --fs {args.fs:g}: the WAV header says {recording.sample_rate:g} Hz")
    channels = f"{recording.channels} channel{'s' if recording.channels > 1 else ''}"
    print(f"{recording.path}: {recording.duration:.3f} s at {recording.sample_rate:g} Hz, "
          f"{recording.samples.shape[0]} samples, {channels}, {kind}")
    chosen = channels_to_use(recording, args.channel, all_channels)
    samples, start = crop(recording.samples[:, chosen], recording.sample_rate, args.tmin, args.tmax)
    if start > 0 or len(samples) < recording.samples.shape[0]:
        print(f"analysing {start:.3f} s to {start + len(samples) / recording.sample_rate:.3f} s "
              f"({len(samples)} samples)")
    return recording, samples, start


def run_show(args):
    """`tavi show`: writes the signal-and-spectrum figure."""
    settings = settings_from(args)
    check_output_path(args.output, (".png",))
    recording, samples, start = load_input(args, all_channels=False)
    rate = recording.sample_rate
    frequency_range = check_frequency_range(0.0 if args.fmin is None else args.fmin,
                                            rate / 2 if args.fmax is None else args.fmax, rate, "--fmin/--fmax")
    methods = ["fsst", "wsst"] if args.method == "both" else [args.method]
    show(samples[:, 0], rate, start, methods, settings, frequency_range, args.output,
         f"{recording.path.name} ({rate:g} Hz)")
    return 0


def run_extract(args):
    """`tavi extract`: writes the band's component and prints its share of the energy."""
    settings = settings_from(args)
    check_output_path(args.output, SIGNAL_SUFFIXES)
    recording, samples, _ = load_input(args, all_channels=True)
    band = check_frequency_range(*args.band, recording.sample_rate, "--band")
    if samples.shape[1] > 1:
        print(f"extracting from each of the {samples.shape[1]} channels (choose one with --channel N)")
    component, fraction = extract(samples, recording.sample_rate, args.method, settings, band)
    clipped = write_signal(args.output, component, recording.sample_rate, recording.wav_format)
    if clipped:
        print(f"{clipped} samples were clipped to the WAV format's range")
    print(f"wrote {args.output}")
    print(f"the {band[0]:g}-{band[1]:g} Hz component holds {100 * fraction:.2f} % of the signal's energy")
    return 0


def run_demo(args):
    """`tavi demo`: analyses a synthetic signal into a directory."""
    write_demo(args.output)
    return 0


def main(argv=None):
    """Runs the command; returns its exit status (2 for a user mistake)."""
    try:
        args = build_parser().parse_args(argv)
        return args.handler(args)
    except UsageError as error:
        message = " ".join(str(error).split())
        print(f"tavi: error: {message}", file=sys.stderr)
        return 2
    except MemoryError:
        print("tavi: error: out of memory: analyse a shorter stretch with --tmin/--tmax "
              "or use a shorter window or fewer voices", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("tavi: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
