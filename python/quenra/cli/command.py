"""quenra-specan: spectrum analysis of IQ recordings from the command line.

    quenra-specan --demo --out out
    quenra-specan capture.sigmf-meta --span 200k --rbw 500
    rtl_sdr -f 1090M -s 2M - | quenra-specan - --format cu8 --fs 2M --src-center 1090M

Exit status (program.EXIT_STATUS, also in --help and the man page): 0 all
done; 1 a --mask (or the demo's self-check) failed; 2 refused or failed with
one line on stderr, nothing replaced; 3 a live source or stdin failed after
data arrived, the outputs written from what arrived; 130 on SIGINT and 143 on
SIGTERM, nothing replaced.
"""

from __future__ import annotations

import os

# The command does no linear algebra; left to itself, the OpenBLAS pool that
# loads with NumPy starts a thread per core, and each spins for about a tenth
# of a second (1.4 s of CPU per start on 15 cores, taken from the workers).
# Before NumPy's import; a user's own setting stands.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import contextlib
import signal
import sys
from types import FrameType
from typing import IO, TYPE_CHECKING, Any, BinaryIO, Callable, Iterable, Iterator, NoReturn, Optional, Sequence, TextIO

import numpy as np

from ..engines.options import Options
from ..io import argtypes, extras, readers
from ..engines import budget, analyser as engines
from ..measurements import trace_statistic
from ..reports import specan_measure, statistics_report
from ..engines.engine import AnalyserEngine, Engine, engine_for, engine_kind
from ..engines.resolve import sample_scaling, settings_for
from ..io.errors import InputError, UsageError
from ..io.outputs import OutputSet, check_paths, input_files, shown
from . import analyser_options, batch_options, measure_options, statistics_options
from .program import EXIT_STATUS, PROG, distinct_stems, stem_of

if TYPE_CHECKING:
    from ..engines.analysis import Settings

# A recording bound for the parallel path: the recording, its sample scale and its store (if any).
ParallelRun = tuple[readers.Recording, float, Optional[str]]



parse_hz = argtypes.frequency
_finite = argtypes.finite
_positive_int = argtypes.whole_number(1)
_positive_seconds = argtypes.positive_seconds


def _memory(text: str) -> int:
    try:
        return budget.parse_bytes(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line, with a pointer to --help instead of the usage block."""

    def error(self, message: str) -> NoReturn:
        # Arguments may hold newlines or bytes that are not text: escaped, the message stays one line.
        text = "".join(c if c.isprintable() else c.encode("unicode_escape", "backslashreplace").decode("ascii")
                       for c in message)
        self.exit(2, f"{self.prog}: error: {text} (see {self.prog} --help)\n")


def _release() -> str:
    from ..native import library_version

    return library_version()


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=PROG,
        description="Spectrum analysis of an IQ recording: calibrated dBFS spectrum, peak table, "
                    "noise floor, occupied bandwidth, PNG spectrum and waterfall.",
        epilog="Frequencies take k/M/G suffixes (2.048M, 200k). Write negative values as "
               "--center=-25k. Formats: cf32 (.cf32 .cfile .fc32), cs16 (.cs16 .sc16), "
               "cs8 (.cs8 .sc8), cu8 (.cu8, rtl_sdr), SigMF (.sigmf-meta/.sigmf-data), "
               "2-channel WAV (16-bit or float); '-' reads stdin (needs --format and --fs). "
               + EXIT_STATUS)
    p.add_argument("input", nargs="?", help="recording to analyse, or '-' for stdin")
    p.add_argument("more", nargs="*", metavar="INPUT",
                   help="further recordings or glob patterns (one report and store per recording)")
    p.add_argument("--demo", action="store_true", help="analyse the built-in demo scene instead of an input")
    p.add_argument("--version", action="version", version=f"%(prog)s {_release()}")
    p.add_argument("--format", help="sample format, overriding the file name or metadata "
                   f"({', '.join(readers.FORMAT_CHOICES)})")
    g = p.add_argument_group("analyser")
    g.add_argument("--fs", type=parse_hz, help="input sample rate, Hz (taken from SigMF/WAV when present)")
    g.add_argument("--src-center", type=parse_hz,
                   help="frequency at DC in the recording, Hz (SigMF: from the metadata; else 0)")
    g.add_argument("--center", type=parse_hz, help="display centre, Hz (default: the source centre)")
    g.add_argument("--span", type=parse_hz, help="display span, Hz (default: the whole band)")
    g.add_argument("--rbw", type=parse_hz,
                   help="resolution bandwidth, Hz (default: about span/210, Kaiser-trimmed)")
    g.add_argument("--navg", type=_positive_int, help="segments averaged per frame (default 1; demo 4)")
    g.add_argument("--window", choices=AnalyserEngine.windows,
                   help="window (default blackman-harris; --engine specan: hann or kaiser, default kaiser)")
    g.add_argument("--offset-db", type=_finite, default=0.0, help="dB added to every level (default 0)")
    fs_group = g.add_mutually_exclusive_group()
    fs_group.add_argument("--full-scale", type=_finite,
                          help="amplitude that reads 0 dBFS, in the file's units (counts for integer "
                               "formats; default: the format's full scale)")
    fs_group.add_argument("--bits", type=_positive_int, help="ADC bits: 0 dBFS is 2^(bits-1) counts")
    g.add_argument("--trace", choices=engines.TRACES, default="average",
                   help="how successive frames make the trace (default average: the power mean; "
                        "logaverage: the mean of dB values)")
    g.add_argument("--raw", action="store_true",
                   help="show the analyser's frames as they are, without the chain correction")
    analyser_options.add_options(g)
    o = p.add_argument_group("output")
    o.add_argument("--out", default=".", help="directory for the PNG plots (default: the current one)")
    o.add_argument("--no-plots", action="store_true", help="write no PNG plots")
    o.add_argument("--csv", help="write every frame with its frequency axis to this CSV file")
    o.add_argument("--npy", help="write the frequency axis and every frame to this .npy file")
    o.add_argument("--interval", type=_positive_seconds, metavar="SECONDS",
                   help="write one --csv/--npy row per interval instead of every frame: the power mean "
                        "(linear powers averaged, then dB) of the frames ending in it, timed at the "
                        "interval's start; a partial last interval is dropped (--zarr keeps every frame)")
    o.add_argument("--peaks", type=_positive_int, default=10, help="peaks in the table (default 10)")
    o.add_argument("--quiet", action="store_true", help="no progress bar")
    o.add_argument("--max-memory", type=_memory, default=budget.DEFAULT_MAX_MEMORY, metavar="BYTES",
                   help="refuse settings that need more memory than this (k/M/G, default "
                        f"{budget.DEFAULT_MAX_MEMORY >> 30}G)")
    measure_options.add_options(p)
    statistics_options.add_options(p)
    from . import live as cli_live

    cli_live.add_options(p)
    batch_options.add_options(p)
    from . import detect as cli_detect
    from . import zero_span as cli_zero_span

    from . import gate as cli_gate

    cli_detect.add_options(p)
    cli_zero_span.add_options(p)
    cli_gate.add_options(p)
    return p


class _Clip:
    """Notes samples beyond the decimator's range (twice full scale)."""

    def __init__(self, chunks: Iterable[np.ndarray]) -> None:
        self.chunks = chunks
        self.hit = False

    def __iter__(self) -> Iterator[np.ndarray]:
        for c in self.chunks:
            if not self.hit and c.size and np.abs(c.view(np.float32)).max() >= 2.0:
                self.hit = True
            yield c


def run(args: Options, stdin: Optional[BinaryIO] = None, stdout: Optional[IO[str]] = None,
        stderr: Optional[IO[str]] = None) -> int:
    stdout = stdout or sys.stdout
    stderr = stderr or sys.stderr
    from ..runs import batch
    from ..reports import demo_scene
    from . import live as cli_live

    inputs = batch.expand_inputs(args.input, args.more)
    if len(inputs) > 1 or inputs != ([args.input] if args.input is not None else []):
        if args.demo:
            raise UsageError("give either inputs or --demo, not both")
        if args.stitch and len(inputs) > 1:
            raise UsageError("--stitch takes one input and its --hop recordings, not several inputs")
        if len(inputs) > 1:
            for name in ("csv", "npy", "json"):
                if getattr(args, name, None):
                    raise UsageError(f"--{name} names one file; with several inputs run once per recording")
        rc = 0
        stems = distinct_stems(inputs) if len(inputs) > 1 else {}
        for path in inputs:
            one = args.but(input=path, more=(), several=len(inputs) > 1, stem=stems.get(path))
            rc = max(rc, run(one, stdin=stdin, stdout=stdout, stderr=stderr))
        return rc
    parallel_rec: Optional[ParallelRun] = None
    plan = specan_measure.prepare(args)
    if args.stitch:
        if statistics_report.wanted(args):
            raise UsageError("--persistence and --ccdf take one recording, not a --stitch of several")
        return specan_measure.run_stitch(args, plan, stdout, stderr)
    if cli_live.wants_live(args):
        return cli_live.run(args, plan, _analyse_and_report, stdin=stdin, stdout=stdout, stderr=stderr)
    if args.demo:
        if args.input is not None:
            raise UsageError("give either an input or --demo, not both")
        for name in ("fs", "src_center", "format", "bits", "full_scale"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} does not apply to --demo")
        if args.span is None:
            args = args.but(span=demo_scene.SPAN)
        if args.navg is None:
            args = args.but(navg=demo_scene.NAVG)
        s = settings_for(args, demo_scene.FS, demo_scene.CENTER)
        source, stem = "demo scene", "demo"
        chunks = demo_scene.chunks()
        total = demo_scene.num_samples()
        inputs = []
    else:
        given = args.input
        if given is None:
            raise UsageError("no input: give a recording, '-' for stdin, or --demo")
        if args.navg is None:
            args = args.but(navg=1)
        rec = specan_measure.select_capture(args, readers.open_input(given, args.format, stdin=stdin))
        if getattr(rec, "note", None):
            print(f"{PROG}: note: {rec.note}", file=stderr)
        fs = args.fs if args.fs is not None else rec.fs
        if fs is None:
            raise UsageError(f"{rec.name}: the sample rate is not known; give --fs")
        src_center = args.src_center if args.src_center is not None else (rec.center or 0.0)
        s = settings_for(args, fs, src_center)
        scale, s.full_scale = sample_scaling(args, rec.fmt.full_scale)
        source = shown(rec.name)
        stem = "stdin" if given == "-" else (args.stem or stem_of(given))
        chunks = rec.chunks(scale)
        total = rec.num_samples
        need = engine_for(args).frame_input(s) if total is not None else None
        if total is not None and need is not None and total < need:
            raise UsageError(f"{source}: holds {total} samples, but one frame at these settings needs about "
                             f"{need:.0f}; lower --navg, raise --rbw or widen --span")
        inputs = [f for p in (args.input, rec.path) if p and p != "-" for f in input_files(p)]
        from . import detect as cli_detect
        from . import zero_span as cli_zero_span

        from . import gate as cli_gate

        if sum((cli_detect.wanted(args), cli_zero_span.wanted(args), cli_gate.wanted(args))) > 1:
            raise UsageError("give one of --detect, --zero-span and --gate")
        if cli_gate.wanted(args):
            return cli_gate.run(args, s, rec, scale, inputs, stdout, stderr)
        if cli_detect.wanted(args):
            return cli_detect.run(args, s, rec, scale, inputs, stdout, stderr)
        if cli_zero_span.wanted(args):
            return cli_zero_span.run(args, s, rec, scale, inputs, stdout, stderr)
        if batch.engaged(args, rec, s):
            parallel_rec = (rec, scale, batch.store_for(args, stem, getattr(args, "several", False)))

    plots_dir = None if args.no_plots else args.out
    return _analyse_and_report(args, s, chunks, total, source, stem, plots_dir, stdout, stderr, plan,
                               inputs=inputs, parallel_rec=parallel_rec)


def _is_stream(path: str) -> bool:
    try:
        return not os.path.isfile(path) and os.path.exists(path)
    except OSError:
        return False


def _analyse_and_report(args: Options, s: Settings, chunks: Iterable[np.ndarray], total: Optional[int],
                        source: str, stem: str, plots_dir: Optional[str],
                        stdout: IO[str], stderr: IO[str], plan: specan_measure.Plan,
                        clock: Optional[Callable[[float], float]] = None, inputs: Sequence[str] = (),
                        parallel_rec: Optional[ParallelRun] = None,
                        restarts: Optional[Callable[[int], bool]] = None) -> int:
    """Runs the analysis and writes the report and every output, all or none.

    clock maps a frame's signal time to its stream time (a live source's
    outages) and restarts tells the analyser where such an outage lies, so
    that no frame spans one; inputs are the files read, which no output may replace.
    """
    plot_paths = _prepare_outputs(args, inputs, stem, plots_dir)
    with OutputSet() as outs:
        return _report(args, s, chunks, total, source, plot_paths, outs, stdout, stderr, plan, clock,
                       parallel_rec, restarts)


def _prepare_outputs(args: Options, inputs: Sequence[str], stem: str, plots_dir: Optional[str]) -> dict[str, str]:
    """The plot paths; every output checked (and the plot directory made) before anything is opened."""
    if args.interval is not None and not (args.csv or args.npy):
        raise UsageError("--interval averages the rows of --csv or --npy; give one of them")
    plot_paths = {}
    if plots_dir is not None:
        kinds = ["spectrum", "waterfall"] + (["persistence"] if args.persistence else []) + (
            ["ccdf"] if args.ccdf else [])
        plot_paths = {kind: os.path.join(plots_dir, f"{stem}_{kind}.png") for kind in kinds}
    from ..io.dumps import times_path

    targets = [(p, opt) for p, opt in ((args.csv, "--csv"), (args.npy, "--npy"),
                                       (args.npy and times_path(args.npy), "--npy's times"), (args.json, "--json"),
                                       (args.persistence_npy, "--persistence-npy")) if p]
    targets += [(p, "the plot") for p in plot_paths.values()]
    if plots_dir is not None and not os.path.isdir(plots_dir):
        # A directory still to be made holds nothing to collide with: the outputs beneath it
        # (--csv out/f.csv with --out out) are checked once it exists.
        below = os.path.join(os.path.abspath(plots_dir), "")
        check_paths(inputs, [(p, opt) for p, opt in targets[: len(targets) - len(plot_paths)]
                             if not os.path.abspath(p).startswith(below)])
        try:
            os.makedirs(plots_dir, exist_ok=True)
        except OSError as e:
            raise UsageError(f"cannot create the output directory {shown(plots_dir)}: {e.strerror}") from None
    check_paths(inputs, targets)
    if args.npy and _is_stream(args.npy):
        raise UsageError(f"--npy {shown(args.npy)} is not a regular file; the .npy header is completed "
                         "at the end, so it needs one")
    return plot_paths


def _report(args: Options, s: Settings, chunks: Iterable[np.ndarray], total: Optional[int],
            source: str, plot_paths: dict[str, str], outs: OutputSet,
            stdout: IO[str], stderr: IO[str], plan: specan_measure.Plan,
            clock: Optional[Callable[[float], float]], parallel_rec: Optional[ParallelRun] = None,
            restarts: Optional[Callable[[int], bool]] = None) -> int:
    from ..reports import demo_scene
    from ..measurements import summary
    from ..io.dumps import CsvFrames, IntervalMean, NpyFrames, times_path
    from ..reports.progress import Progress

    sinks: list[Any] = []
    stats = statistics_report.RunStatistics(args) if statistics_report.wanted(args) else None
    if stats is not None:
        stats.start_samples(args, s)

    def on_start(offsets: np.ndarray) -> None:
        if stats is not None:
            stats.start(s.center + offsets)
        files: list[Any] = []
        if args.csv:
            files.append(CsvFrames(outs.open(args.csv, text=True), s.center + offsets))
        if args.npy:
            files.append(NpyFrames(outs.open(args.npy), s.center + offsets, outs.open(times_path(args.npy))))
        if args.interval is not None and files:
            sinks.append(IntervalMean(files, args.interval))
        else:
            sinks.extend(files)

    def on_frame(frame: np.ndarray, t_end: float) -> None:
        t = clock(t_end) if clock is not None else t_end
        for sink in sinks:
            sink.add(frame, t)
        if stats is not None:
            stats.add_frame(frame)

    engine = engine_for(args)
    dumps = bool(args.csv or args.npy)
    progress = Progress(total, s.fs, enabled=not args.quiet, stream=stderr)
    clip = _Clip(chunks)
    try:
        if parallel_rec is not None:
            from ..runs import batch

            rec, scale, store = parallel_rec
            progress = Progress(total, s.fs, enabled=not args.quiet, stream=stderr,
                                sample_bytes=rec.fmt.sample_bytes)
            # The tasks count the persistence themselves; only the dumps need the frames here.
            result, clip.hit = batch.analyse(args, s, rec, scale, on_start=on_start,
                                             on_frame=on_frame if dumps else None,
                                             on_progress=progress.update, store=store,
                                             persistence=stats.persistence if stats is not None else None)
            if stats is not None and stats.power is not None:
                # Every sample once more, in this process: integer counts, the same as a serial run's.
                for c in rec.chunks(scale):
                    stats.add_samples(c)
        else:
            counted = stats.samples(clip) if stats is not None else clip
            result = engine.analyse(counted, s, on_frame=on_frame if (dumps or (stats is not None and stats.wants_frames))
                                    else None, on_progress=progress.update, on_start=on_start,
                                    restarts=restarts)
    except MemoryError as e:
        # Any allocation of the run, not only the analyser's: say what happened.
        raise UsageError(f"out of memory ({e or 'an allocation failed'}); a coarser --rbw, a shorter "
                         "--navg or fewer --jobs need less") from None
    except ValueError as e:
        if not engine.checks_own_settings:
            raise
        raise UsageError(f"the analyser refused these settings: {e}") from None
    finally:
        progress.finish()
    for sink in sinks:
        sink.finish()
    kind = engine_kind(args.engine)
    result.unit = engines.level_unit(args, s.offset_db, kind.takes_units)
    if kind.measurement_grade:
        result.detector = args.detector or "peak"
    if result.samples == 0:
        raise InputError(f"{source}: holds no samples")

    if clip.hit and "cic" in result.calibration.kinds:
        print(f"{PROG}: warning: samples reach twice full scale; the decimator saturates there "
              "(give --full-scale or --bits if the recording is scaled otherwise)", file=stderr)
    noise = trace_statistic.noise_statistic(args, result)
    meas = summary.measure(result, max_peaks=args.peaks, noise=noise)
    outcome = specan_measure.evaluate(args, plan, result, meas, source)
    failed = outcome.mask_failed
    if result.trace_db is not None and plot_paths:
        from ..reports import plots

        title = os.path.basename(source)
        plots.spectrum(outs.open(plot_paths["spectrum"]), result, meas, title, masks=outcome.mask_overlays)
        if result.frames >= 2:
            plots.waterfall(outs.open(plot_paths["waterfall"]), result, title)
        if stats is not None and "persistence" in plot_paths:
            stats.plot_persistence(outs.open(plot_paths["persistence"]), title, outcome.doc["units"]["level"])
        if stats is not None and "ccdf" in plot_paths and stats.power is not None and stats.power.samples:
            stats.plot_ccdf(outs.open(plot_paths["ccdf"]), title)
    store = parallel_rec[2] if parallel_rec is not None else None
    if store is not None and plot_paths and result.frames:
        from ..reports import plots

        plots.overview_waterfall(store, outs.open(plot_paths["spectrum"][: -len("_spectrum.png")] + "_overview.png"),
                               os.path.basename(source))
    # The summary goes out before the files are put in place: a run whose
    # report cannot be written fails and leaves the earlier files as they were.
    stdout.write(summary.text(result, meas, source))
    if outcome.lines:
        stdout.write("\n".join(outcome.lines) + "\n")
    if args.demo:
        lines, ok = demo_scene.check(result, meas)
        stdout.write("\n".join(lines) + "\n")
        failed = failed or not ok
    stdout.flush()
    if result.frames == 0:
        raise InputError(f"{source}: no frame completed; nothing written")
    if result.trace_db is None:
        raise InputError(f"{source}: every frame holds infinite levels; nothing written")
    # Annotations go to a new file that never replaces one; the JSON document
    # is put in place with the other outputs.
    if stats is not None:
        outcome.doc["statistics"] = stats.document()
        if args.persistence_npy:
            stats.write_npy(outs.open(args.persistence_npy))
    if args.interval is not None:
        outcome.doc["settings"]["interval"] = {"seconds": args.interval, "mean": "power",
                                               "row_time": "interval start", "partial_last": "dropped"}
    annotations = specan_measure.write_outputs(args, outcome, result, meas, outs)
    written = outs.commit() + annotations + ([store] if store is not None else [])
    if written:
        stdout.write("\nWrote " + ", ".join(shown(p) for p in written) + "\n")
        stdout.flush()
    return 1 if failed else 0


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised like SIGINT so that the run unwinds and removes its temporary files."""


def _on_sigterm(signum: int, frame: Optional[FrameType]) -> None:
    raise _Terminated()


def _silence_stdout() -> None:
    """After a broken pipe: point fd 1 at /dev/null so that the interpreter's
    final flush does not report the same failure again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    except OSError:
        pass


# Options that need an optional package, and its importable module.
_OPTIONAL = (("zarr", "--zarr", "zarr"), ("scheduler", "--scheduler", "distributed"),
             ("serve", "--serve", "aiohttp"), ("zmq", "--zmq", "zmq"))


def _require_extras(args: Options) -> None:
    """Before anything is read or written: each requested option's optional package is installed."""
    for name, option, module in _OPTIONAL:
        if getattr(args, name, None):
            extras.require(option, module)


def main(argv: Optional[list[str]] = None, stdin: Optional[BinaryIO] = None, stdout: Optional[TextIO] = None,
         stderr: Optional[TextIO] = None) -> int:
    """The quenra-specan command; returns its exit status (see the module docstring)."""
    err: TextIO = stderr or sys.stderr or open(os.devnull, "w")
    parser = build_parser()
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(stdout or sys.stdout or err):
            parsed = parser.parse_args(argv)
    except SystemExit as e:  # --help, or a usage error that argparse has reported
        return int(e.code or 0)
    # The one place the parser's namespace is read: everything below gets the typed options.
    args = Options.of(vars(parsed))
    out = stdout
    if out is None:
        if sys.stdout is None:
            print(f"{PROG}: error: stdout is closed: nowhere to write the summary "
                  "(redirect it to /dev/null to discard it)", file=err)
            return 2
        out = sys.stdout
        if hasattr(out, "reconfigure"):
            out.reconfigure(errors="backslashreplace")  # file names that are not UTF-8
    previous = None
    try:
        previous = signal.signal(signal.SIGTERM, _on_sigterm)
    except ValueError:  # not the main thread: leave signals alone
        pass
    try:
        _require_extras(args)
        return run(args, stdin=stdin, stdout=out, stderr=err)
    except ModuleNotFoundError as e:
        line = extras.message(e.name or "", "this run")
        if line is None:
            raise
        print(f"{PROG}: error: {line}; nothing written", file=err)
        return 2
    except InputError as e:
        print(f"{PROG}: error: {e}", file=err)
        return 2
    except OSError as e:
        if isinstance(e, BrokenPipeError) or (e.filename is None and out.closed):
            if stdout is None:
                _silence_stdout()
            print(f"{PROG}: error: stdout closed before the summary was written; nothing written",
                  file=err)
            return 2
        where = f"{shown(os.fsdecode(e.filename))}: " if e.filename else ""
        print(f"{PROG}: error: {where}{e.strerror or e}", file=err)
        return 2
    except KeyboardInterrupt as e:
        print(f"{PROG}: {'terminated' if isinstance(e, _Terminated) else 'interrupted'}; nothing written",
              file=err)
        return 143 if isinstance(e, _Terminated) else 130
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
