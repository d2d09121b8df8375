"""How fast tavi's forward transforms are, stated as ratios measured side by side.

One run measures, for one thread and for two (OMP_NUM_THREADS in a fresh
subprocess per measurement, so every contender gets the same threads):

  - tavi.fsst (hann window, N samples) and tavi.wsst (analytic Morlet) against
    their native floor: the FFTs each must do, with the plan cache's plans and
    the same threads (bench/fft_floor.cpp, built as tavi_bench_floor); and,
    without a target, the first call against that floor plus the first touch
    of a fresh result of the same size, which no first call can avoid either
    (the later calls reuse the spectrum the previous one gave back);
  - both against ssqueezepy (float32 and float64, numba-parallel) at the same
    cells, and wsst against fcwt's plain wavelet transform of the same scales
    (planned with its optimisation plan), when they are installed in the
    peers' environment (bench/setup-peers.sh); skipped when not;
  - the memory one call adds (growth of the resident-set high-water mark in
    the fresh subprocess), relative to the size of its result;
  - the cost of the first call of a program at a new length (planning), as
    the first call's time less the median of the following calls (after the
    process has touched as much memory as the result will take, see
    measure_calls). tavi keeps a deleted result's spectrum for the next call
    of its size, so the following calls write into memory in place and the
    first call's extra also holds its spectrum's fresh pages: an upper bound
    of the planning.

The children share a FFTW wisdom directory made fresh for the run
(XDG_CACHE_HOME): the first tavi process plans as a new user's first program
does and leaves the wisdom that the later ones read, and no wisdom file from
an earlier run (measured, perhaps, on a busy machine: FFTW keeps whatever plan
won then) can flatter or penalise the figures.

Every timing is the median of --repeat calls after the first. The headline is
a ratio; times appear in the detail column only. The machine's processor and
load are printed with the table, since ratios drift with the load too.

    .venv/bin/python bench/run.py            # the full run, several minutes
    .venv/bin/python bench/run.py --quick    # tiny sizes, no peers: a smoke run
"""

import argparse
import ctypes
import ctypes.util
import datetime
import glob
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MB = 1024 * 1024
FS = 1000.0

FULL = {"fsst_n": 2**17, "window": 256, "wsst_n": 2**16, "voices": 32, "repeat": 5}
QUICK = {"fsst_n": 2**12, "window": 128, "wsst_n": 2**11, "voices": 8, "repeat": 3}

# Targets on a quiet machine of two cores.
FLOOR_LIMIT = {"fsst": 1.3, "wsst": 1.5}
PEER_SPEEDUP = 5.0
FCWT_LIMIT = {"complex128": 4.0, "complex64": 2.0}
THREAD_SPEEDUP = 1.8
MEMORY_FACTOR, MEMORY_SLACK = 1.1, 64 * MB
PLANNING_LIMIT = 0.5


# ---------------------------------------------------------------- the signals

def test_signal(n):
    """Two crossing chirps and a little noise: every row of the grid takes part."""
    rng = np.random.default_rng(7)
    t = np.arange(n) / n
    x = np.cos(2 * np.pi * (0.05 * n * t + 0.15 * n * t * t))
    x += 0.5 * np.cos(2 * np.pi * (0.4 * n * t - 0.15 * n * t * t))
    return x + 0.01 * rng.standard_normal(n)


def hann(length):
    """The symmetric Hann window (tavi.windows.hann's), for the peers."""
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(length) / (length - 1))


def wavelet_scales(n, voices):
    """tavi's scale grid for the Morlet (centre 6 rad/sample): 6/pi upwards,
    `voices` per octave, to a period of n/2 samples."""
    count = max(2, int(np.ceil(voices * np.log2(n / 4))))
    return (6.0 / np.pi) * 2.0 ** (np.arange(count) / voices)


# ------------------------------------------------------- one fresh subprocess

def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


# More than the largest result measured (wsst, 448 x 65,536 complex128: 470 MB).
PREFAULT_BYTES = 1 << 29


def measure_calls(call, warm_up, repeat):
    """First call (time and memory it adds), then the median of `repeat` more.

    warm_up runs first on a different, small size, so that one-off costs that
    are not about this length (imports, JIT compilation) stay out; the first
    call of the measured length still plans its FFTs. Then the process
    touches and frees PREFAULT_BYTES: a virtual machine hands its guest memory
    that the guest has not used lately only on the first touch, slowly (on
    the machine of bench/README.md, after a memory-heavy run, up to 2.5 s for
    the first call's 258 MB result where planning took well under 0.5 s), and
    that cost belongs to the machine, not to the first call's planning."""
    import numpy as np

    warm_up()
    prefault = np.ones(PREFAULT_BYTES // 8)
    del prefault
    with open("/proc/self/clear_refs", "w") as f:  # resets the high-water mark
        f.write("5")
    before = rss_kib("VmRSS")
    start = time.perf_counter()
    result = call()  # alive while the peak is read: the result counts
    first = time.perf_counter() - start
    added = (rss_kib("VmHWM") - before) * 1024
    result_bytes = int(result.nbytes)
    del result
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        runs.append(time.perf_counter() - start)
        del result
    return {"first": first, "median": statistics.median(runs), "runs": runs,
            "added": added, "result": result_bytes}


def tavi_call(spec):
    import tavi
    import tavi.windows

    kwargs = {}
    if spec["dtype"] == "complex64":
        kwargs["dtype"] = np.complex64

    def make(n):
        x = test_signal(n)
        if spec["case"] == "fsst":
            w = tavi.windows.hann(spec["window"])
            return lambda: tavi.fsst(x, FS, w, **kwargs)[0]
        return lambda: tavi.wsst(x, FS, "amor", spec["voices"], **kwargs)[0]

    call = make(spec["n"])
    small = make(spec["window"] * 4 if spec["case"] == "fsst" else 1000)
    try:
        small()
    except TypeError:  # this build has no dtype option
        raise Unsupported(f"this build's tavi.{spec['case']} does not take dtype") from None
    return call, small


def ssqueezepy_call(spec):
    import ssqueezepy

    dtype = "float32" if spec["dtype"] == "complex64" else "float64"

    def make(n):
        x = test_signal(n)
        if spec["case"] == "fsst":
            w = hann(spec["window"])
            return lambda: ssqueezepy.ssq_stft(x, window=w, n_fft=spec["window"], win_len=spec["window"],
                                               hop_len=1, fs=FS, dtype=dtype)[0]
        scales = wavelet_scales(n, spec["voices"]).astype(dtype)
        wavelet = ssqueezepy.Wavelet("morlet", dtype=dtype)
        x = x.astype(dtype)
        return lambda: ssqueezepy.ssq_cwt(x, wavelet, scales=scales, fs=FS)[0]

    return make(spec["n"]), make(1000)


def fcwt_call(spec):
    import fcwt

    n, voices = spec["n"], spec["voices"]
    count = len(wavelet_scales(n, voices))

    def make(length):
        # The same frequency range as tavi's grid: Nyquist down to 2 cycles
        # per record; fcwt takes frequencies, log-spaced, `count` of them.
        morlet = fcwt.Morlet(2.0)
        scales = fcwt.Scales(morlet, fcwt.FCWT_LOGSCALES, int(FS), 2.0 * FS / n, FS / 2, count)
        transform = fcwt.FCWT(morlet, spec["threads"], True, False)
        transform.create_FFT_optimization_plan(length, "FFTW_MEASURE")
        x = test_signal(length).astype(np.float32)
        out = np.zeros((count, length), dtype=np.complex64)

        def run():
            # The wrappers hold raw pointers to the wavelet and the scales:
            # the closure keeps their Python owners alive.
            transform.cwt(x, scales, out)
            assert morlet is not None
            return out
        return run

    # Nothing to warm up: make() plans outside the timed calls.
    return make(n), lambda: None


class Unsupported(Exception):
    """A contender that this environment cannot run (not installed, no option)."""


def child(spec):
    """Runs in a fresh subprocess: prints one JSON line of measurements."""
    makers = {"tavi": tavi_call, "ssqueezepy": ssqueezepy_call, "fcwt": fcwt_call}
    try:
        call, warm_up = makers[spec["who"]](spec)
    except ImportError as error:
        print(json.dumps({"skipped": f"{spec['who']} not installed ({error})"}))
        return 0
    except Unsupported as error:
        print(json.dumps({"skipped": str(error)}))
        return 0
    print(json.dumps(measure_calls(call, warm_up, spec["repeat"])))
    return 0


# --------------------------------------------------------------- the parent

def pool(earlier, m):
    """One contender's measurements of several rounds as one: every timed call
    counts towards the median; the first call and the memory are the first
    round's (a later round's planning may be no longer new to FFTW)."""
    if earlier is None or "skipped" in earlier or "skipped" in m:
        return m if earlier is None or "skipped" in m else earlier
    merged = dict(earlier)
    for case, value in m.items():
        if isinstance(value, dict) and "runs" in value:  # the floor's cases
            merged[case] = pool(earlier[case], value)
    if "runs" in m:
        merged["runs"] = earlier["runs"] + m["runs"]
        merged["median"] = statistics.median(merged["runs"])
    return merged


# XDG_CACHE_HOME of the children: one fresh directory per run (see main).
WISDOM_HOME = None


def thread_env(threads):
    count = str(threads)
    # Children run elsewhere (see run_json): relative module paths must not change meaning.
    path = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS=count, NUMBA_NUM_THREADS=count,
               OPENBLAS_NUM_THREADS=count, MKL_NUM_THREADS=count, SSQ_PARALLEL="1", SSQ_GPU="0")
    if WISDOM_HOME:
        env["XDG_CACHE_HOME"] = WISDOM_HOME
    return env


def run_json(command, threads, timeout=1800):
    # In a scratch directory: fcwt leaves its FFTW wisdom files where it runs.
    try:
        with tempfile.TemporaryDirectory(prefix="tavi-bench-") as scratch:
            out = subprocess.run(command, capture_output=True, text=True, env=thread_env(threads),
                                 timeout=timeout, cwd=scratch)
    except subprocess.TimeoutExpired:
        return {"skipped": f"timed out after {timeout} s"}
    lines = out.stdout.strip().splitlines()
    if out.returncode != 0 or not lines:
        tail = (out.stderr.strip().splitlines() or ["no output"])[-1]
        return {"skipped": f"failed ({tail})"}
    return json.loads(lines[-1])


def run_child(python, spec, threads):
    return run_json([python, os.path.abspath(__file__), "--child", json.dumps(dict(spec, threads=threads))],
                    threads)


def add_pages_row(table, label, threads, ours, floor, fft_case, pages_case):
    """Adds ours's first call against the floor's FFTs plus the first touch of a fresh result of
    ours's size: the work no first call can avoid (no target: the floor alone has one). The
    later calls write into the spectrum the previous call gave back, in place, so only the first
    call takes fresh pages (it plans as well)."""
    if pages_case not in floor:
        return
    fft, pages = floor[fft_case]["median"], floor[pages_case]["median"]
    table.add(label, threads, f"{ours['first'] / (fft + pages):.2f}", "",
              f"{ms(ours['first'])} vs {ms(fft)} + {ms(pages)}")


def find_floor(explicit):
    if explicit:
        return explicit
    if os.environ.get("TAVI_BENCH_FLOOR"):
        return os.environ["TAVI_BENCH_FLOOR"]
    candidates = []
    try:
        import tavi
        candidates.append(os.path.join(os.path.dirname(os.path.abspath(tavi.__file__)), "tavi_bench_floor"))
    except ImportError:
        pass
    candidates.append(os.path.join(ROOT, "build", "bench", "tavi_bench_floor"))
    candidates += sorted(glob.glob(os.path.join(ROOT, "build", "*", "tavi_bench_floor")), key=os.path.getmtime,
                         reverse=True)
    return next((c for c in candidates if os.access(c, os.X_OK)), None)


def find_peers(explicit):
    for path in (explicit, os.environ.get("TAVI_BENCH_PEERS"), os.path.join(HERE, ".venv-peers")):
        if path:
            python = path if os.path.isfile(path) else os.path.join(path, "bin", "python")
            if os.access(python, os.X_OK):
                return os.path.abspath(python)
    return None


def processor():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def frame_plan(window):
    """FFTW's plan for fsst's frames (the real DFT of `window` points) in the
    run's wisdom, as its first step and codelets, or None. FFTW_MEASURE picks
    one of near-equal plans at random, and in fsst's loop they need not run
    alike (bench/README, "What the runs say"), so a run names the one it had."""
    files = glob.glob(os.path.join(WISDOM_HOME, "tavi", "fftw-wisdom-*"))
    name = ctypes.util.find_library("fftw3")
    if not files or not name:
        return None
    fftw = ctypes.CDLL(name)
    for function, result, arguments in (
            ("fftw_import_wisdom_from_filename", ctypes.c_int, [ctypes.c_char_p]),
            ("fftw_malloc", ctypes.c_void_p, [ctypes.c_size_t]),
            ("fftw_plan_dft_r2c_1d", ctypes.c_void_p, [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]),
            ("fftw_sprint_plan", ctypes.c_void_p, [ctypes.c_void_p]),
            ("fftw_destroy_plan", None, [ctypes.c_void_p]),
            ("fftw_free", None, [ctypes.c_void_p])):
        getattr(fftw, function).restype = result
        getattr(fftw, function).argtypes = arguments
    if not fftw.fftw_import_wisdom_from_filename(files[0].encode()):
        return None
    frame = fftw.fftw_malloc(8 * window)
    bins = fftw.fftw_malloc(16 * (window // 2 + 1))
    measure_wisdom_only = (1 << 21) | 0  # FFTW_WISDOM_ONLY | FFTW_MEASURE
    plan = fftw.fftw_plan_dft_r2c_1d(window, frame, bins, measure_wisdom_only)
    text = None
    if plan:
        raw = fftw.fftw_sprint_plan(plan)
        if raw:
            described = ctypes.string_at(raw).decode()
            libc = ctypes.CDLL(None)  # the string is the C library's malloc
            libc.free.argtypes = [ctypes.c_void_p]
            libc.free(raw)
            step = described.split()[0].lstrip("(")
            codelets = re.findall(r'"(\w+)"', described)
            text = f"{step} ({', '.join(codelets)})"
        fftw.fftw_destroy_plan(plan)
    fftw.fftw_free(frame)
    fftw.fftw_free(bins)
    return text


def load_note(before, after):
    cores = os.cpu_count() or 1
    worst = max(before[0], after[0])
    state = "quiet" if worst < 0.25 * cores else "LOADED: other work shared the processors, ratios are noisy"
    return (f"load average (1 min) {before[0]:.2f} before, {after[0]:.2f} after, on {cores} cores: {state}")


class Table:
    def __init__(self):
        self.rows = []
        self.misses = 0

    def add(self, what, threads, ratio, target, detail, ok=None):
        if ok is None:
            mark = ""
        else:
            mark = "yes" if ok else "NO"
            self.misses += not ok
        self.rows.append((what, str(threads), ratio, target, mark, detail))

    def skip(self, what, threads, reason):
        self.rows.append((what, str(threads), "-", "", "", reason))

    def render(self):
        head = ("comparison", "threads", "ratio", "target", "met", "detail")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def ms(seconds):
    return f"{seconds * 1e3:.1f} ms" if seconds < 10 else f"{seconds:.1f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="tiny sizes, no peers unless --peers is given")
    parser.add_argument("--repeat", type=int, help="timed calls per measurement (median); default 5, quick 3")
    parser.add_argument("--threads", default="1,2", help="thread counts to measure (default 1,2)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="run every contender this many times, alternating, and pool the calls "
                             "(evens out a machine whose load changes)")
    parser.add_argument("--floor", help="the tavi_bench_floor program (default: found beside the module or in build/)")
    parser.add_argument("--peers", help="the peers' virtual environment (default: bench/.venv-peers)")
    parser.add_argument("--no-peers", action="store_true", help="skip ssqueezepy and fcwt")
    parser.add_argument("--json", help="also write every measurement to this file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(json.loads(args.child))
    global WISDOM_HOME
    with tempfile.TemporaryDirectory(prefix="tavi-bench-wisdom-") as WISDOM_HOME:
        return measure_all(args)


def measure_all(args):

    sizes = dict(QUICK if args.quick else FULL)
    if args.repeat:
        sizes["repeat"] = args.repeat
    threads_list = [int(t) for t in args.threads.split(",")]
    floor = find_floor(args.floor)
    floor = floor and os.path.abspath(floor)
    peers = None if args.no_peers or (args.quick and not args.peers) else find_peers(args.peers)
    load_before = os.getloadavg()
    started = datetime.datetime.now(datetime.timezone.utc)

    fsst = {"who": "tavi", "case": "fsst", "n": sizes["fsst_n"], "window": sizes["window"],
            "repeat": sizes["repeat"]}
    wsst = {"who": "tavi", "case": "wsst", "n": sizes["wsst_n"], "voices": sizes["voices"],
            "repeat": sizes["repeat"]}
    raw = {threads: {} for threads in threads_list}
    for threads in [t for _ in range(args.rounds) for t in threads_list]:
        got = {}
        # Side by side: tavi, then the floor, then the peers, at this thread
        # count. tavi goes first so that its first process plans as a user's
        # first program does (the floor, with the library's planner, would
        # otherwise write the wisdom, and the transforms would only read it).
        for dtype in ("complex128", "complex64"):
            for spec in (fsst, wsst):
                got[("tavi", spec["case"], dtype)] = run_child(sys.executable, dict(spec, dtype=dtype), threads)
        if floor:
            got["floor"] = run_json([floor, "--fsst", str(fsst["n"]), str(fsst["window"]), "--wsst",
                                     str(wsst["n"]), str(wsst["voices"]), "--repeat", str(sizes["repeat"])],
                                    threads)
        if peers:
            for dtype in ("complex64", "complex128"):
                for spec in (fsst, wsst):
                    got[("ssqueezepy", spec["case"], dtype)] = run_child(
                        peers, dict(spec, who="ssqueezepy", dtype=dtype), threads)
            got[("fcwt", "wsst", "complex64")] = run_child(peers, dict(wsst, who="fcwt", dtype="complex64"),
                                                           threads)
        for key, m in got.items():
            raw[threads][key] = pool(raw[threads].get(key), m)
    load_after = os.getloadavg()

    table = Table()
    for threads in threads_list:
        got = raw[threads]
        fl = got.get("floor")
        for case in ("fsst", "wsst"):
            ours = got[("tavi", case, "complex128")]
            if "skipped" in ours:
                table.skip(f"tavi.{case}", threads, ours["skipped"])
                continue
            if fl is None:
                table.skip(f"{case} / native floor", threads, "tavi_bench_floor not built "
                           "(cmake -DTAVI_BUILD_BENCH=ON, or pass --floor)")
            elif "skipped" in fl:
                table.skip(f"{case} / native floor", threads, "floor " + fl["skipped"])
            else:
                ratio = ours["median"] / fl[case]["median"]
                detail = f"{ms(ours['median'])} vs {ms(fl[case]['median'])}"
                table.add(f"{case} / native floor", threads, f"{ratio:.2f}", f"<= {FLOOR_LIMIT[case]}",
                          detail, ratio <= FLOOR_LIMIT[case])
                add_pages_row(table, f"{case} first call / (native floor + result's pages)", threads, ours, fl,
                              case, f"{case}_pages")
            single = got[("tavi", case, "complex64")]
            if "skipped" in single:
                table.skip(f"{case}(complex64) / {case}", threads, single["skipped"])
            else:
                table.add(f"{case}(complex64) / {case}", threads, f"{single['median'] / ours['median']:.2f}", "",
                          f"{ms(single['median'])} vs {ms(ours['median'])}")
                floor_single = fl.get(f"{case}_single") if fl and "skipped" not in fl else None
                if floor_single:
                    table.add(f"{case}(complex64) / native float floor", threads,
                              f"{single['median'] / floor_single['median']:.2f}", "",
                              f"{ms(single['median'])} vs {ms(floor_single['median'])}")
                    add_pages_row(table, f"{case}(complex64) first call / (native float floor + result's pages)",
                                  threads,
                                  single, fl, f"{case}_single", f"{case}_single_pages")
            if not peers:
                continue
            for dtype, label in (("complex64", "float32"), ("complex128", "float64")):
                peer = got[("ssqueezepy", case, dtype)]
                if "skipped" in peer:
                    table.skip(f"ssqueezepy {label} / {case}", threads, peer["skipped"])
                    continue
                # Against tavi at the peer's precision where tavi offers it.
                mine = single if (dtype == "complex64" and "skipped" not in single) else ours
                speedup = peer["median"] / mine["median"]
                fastest = dtype == "complex64"
                table.add(f"ssqueezepy {label} / {case}" + ("(complex64)" if mine is single else ""), threads,
                          f"{speedup:.2f}", f">= {PEER_SPEEDUP}" if fastest else "",
                          f"{ms(peer['median'])} vs {ms(mine['median'])}", speedup >= PEER_SPEEDUP if fastest else None)
            if case == "wsst":
                peer = got[("fcwt", "wsst", "complex64")]
                if "skipped" in peer:
                    table.skip("wsst / fcwt", threads, peer["skipped"])
                    continue
                for dtype, mine in (("complex128", ours), ("complex64", single)):
                    if "skipped" in mine:
                        continue
                    ratio = mine["median"] / peer["median"]
                    name = "wsst / fcwt" if dtype == "complex128" else "wsst(complex64) / fcwt"
                    table.add(name, threads, f"{ratio:.2f}", f"<= {FCWT_LIMIT[dtype]}",
                              f"{ms(mine['median'])} vs {ms(peer['median'])}", ratio <= FCWT_LIMIT[dtype])

    if 1 in raw and 2 in raw:
        for case in ("fsst", "wsst"):
            one, two = raw[1][("tavi", case, "complex128")], raw[2][("tavi", case, "complex128")]
            if "skipped" in one or "skipped" in two:
                continue
            speedup = one["median"] / two["median"]
            detail = f"{ms(one['median'])} vs {ms(two['median'])}"
            fl1, fl2 = raw[1].get("floor"), raw[2].get("floor")
            if fl1 and fl2 and "skipped" not in fl1 and "skipped" not in fl2:
                detail += f"; the floor's speed-up {fl1[case]['median'] / fl2[case]['median']:.2f}"
            table.add(f"{case}: 1 thread / 2 threads", "1 vs 2", f"{speedup:.2f}", f">= {THREAD_SPEEDUP}", detail,
                      speedup >= THREAD_SPEEDUP)

    top = max(threads_list)
    for key, label in ((("tavi", "fsst", "complex128"), "tavi.fsst"), (("tavi", "wsst", "complex128"), "tavi.wsst"),
                       (("tavi", "fsst", "complex64"), "tavi.fsst(complex64)"),
                       (("tavi", "wsst", "complex64"), "tavi.wsst(complex64)"),
                       (("ssqueezepy", "fsst", "complex64"), "ssqueezepy ssq_stft float32"),
                       (("ssqueezepy", "fsst", "complex128"), "ssqueezepy ssq_stft float64"),
                       (("ssqueezepy", "wsst", "complex64"), "ssqueezepy ssq_cwt float32"),
                       (("ssqueezepy", "wsst", "complex128"), "ssqueezepy ssq_cwt float64")):
        m = raw[top].get(key)
        if not m or "skipped" in m:
            continue
        ratio = m["added"] / m["result"]
        detail = f"+{m['added'] / MB:.0f} MB for a {m['result'] / MB:.0f} MB result"
        if key[0] == "tavi" and key[2] == "complex128":
            ok = m["added"] <= MEMORY_FACTOR * m["result"] + MEMORY_SLACK
            table.add(f"{label}: memory added / result", top, f"{ratio:.2f}",
                      f"<= {MEMORY_FACTOR} + 64 MB", detail, ok)
        else:
            table.add(f"{label}: memory added / result", top, f"{ratio:.2f}", "", detail)

    for threads in threads_list:
        for case in ("fsst", "wsst"):
            m = raw[threads][("tavi", case, "complex128")]
            if "skipped" in m:
                continue
            planning = max(0.0, m["first"] - m["median"])
            # The figure is the planning's time in seconds, the unit of its target.
            table.add(f"{case}: first call at a new length, extra (s)", threads, f"{planning:.2f}",
                      f"< {PLANNING_LIMIT} s", f"first call {ms(m['first'])}, then {ms(m['median'])}: "
                      f"{ms(planning)} of planning and fresh pages, {planning / m['median']:.2f} of a call",
                      planning < PLANNING_LIMIT)

    print(f"tavi benchmark, {started:%Y-%m-%d %H:%M} UTC{' (quick)' if args.quick else ''}")
    print(f"processor: {processor()}, {os.cpu_count()} cores; numpy {np.__version__}, Python {platform.python_version()}")
    print(f"fsst: hann({sizes['window']}), N = {sizes['fsst_n']}; wsst: amor, {sizes['voices']} voices, "
          f"N = {sizes['wsst_n']}; median of {sizes['repeat']} calls after the first"
          + (f", in each of {args.rounds} alternating rounds" if args.rounds > 1 else ""))
    print(load_note(load_before, load_after))
    plan = frame_plan(sizes["window"])
    if plan:
        print(f"fsst's {sizes['window']}-point frame plan in this run's wisdom: {plan}")
    if not floor:
        print("native floor: tavi_bench_floor not found (build with -DTAVI_BUILD_BENCH=ON or the tests)")
    if not peers:
        print("peers: not measured" + ("" if args.quick or args.no_peers else
                                      " (bench/setup-peers.sh installs them into bench/.venv-peers)"))
    print("ratios: tavi / floor and tavi / fcwt (lower is better); peer / tavi and 1 thread / 2 threads "
          "(higher is better)")
    print()
    print(table.render())
    print()
    print("all targets met" if table.misses == 0 else f"{table.misses} target(s) missed")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({str(t): {("/".join(k) if isinstance(k, tuple) else k): v for k, v in got.items()}
                       for t, got in raw.items()}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
