"""quenra-specan on endless inputs: rtl_tcp, ZeroMQ and stdin, optionally served live.

The run reads its source in a thread and analyses until the source ends,
``--duration`` passes or Ctrl-C; then the summary, plots and dumps are made
from everything received, exactly as for a recording. With ``--serve`` a
second, interactive analyser feeds the browser viewer from the same samples;
its controls never change the run's own settings or outputs.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from typing import IO, BinaryIO, Callable, Iterable, Iterator, Optional

import numpy as np

from ..engines.options import Options
from ..engines.resolve import run_need, sample_scaling, settings_for
from ..io.readers import RAW_FORMATS, InputError, Recording, canonical_format
from ..io.stream import Block, ByteFramer, SourceThread, StopControl, Timeline, limit_samples
from ..reports.specan_measure import Plan
from .program import PROG, SOURCE_FAILED_AFTER_DATA, stem_of

DEFAULT_RTL_FS = 2.048e6   # the rate rtl_tcp itself starts at
PIPE_READ_BYTES = 1 << 18

Producer = Callable[[StopControl], Iterable[Block]]


MAX_TIMEOUT_S = 3600.0   # socket and thread waits refuse much longer ones (OverflowError)


def _seconds(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: '{text}'") from None
    if not (v > 0 and math.isfinite(v)):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got '{text}'")
    return v


def _speed(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a speed: '{text}' (1 is real time)") from None
    if not (v > 0 and math.isfinite(v)):
        raise argparse.ArgumentTypeError(f"must be a positive speed (1 is real time), got '{text}'")
    return v


def _timeout(text: str) -> float:
    v = _seconds(text)
    if v > MAX_TIMEOUT_S:
        raise argparse.ArgumentTypeError(f"at most {MAX_TIMEOUT_S:g} seconds, got '{text}'")
    return v


def _gain(text: str) -> float:
    """dB, or nan for automatic gain."""
    if text.strip().lower() == "auto":
        return math.nan
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a gain: '{text}' (dB, or 'auto')") from None
    if not math.isfinite(v) or v < 0:
        raise argparse.ArgumentTypeError(f"gain must be 0 dB or more, or 'auto', got '{text}'")
    return v


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("live sources")
    src = g.add_mutually_exclusive_group()
    src.add_argument("--rtl-tcp", metavar="HOST:PORT",
                     help="read an rtl_tcp server; tunes it from --src-center, --fs and --gain")
    src.add_argument("--zmq", metavar="ENDPOINT",
                     help="subscribe to a ZeroMQ PUB socket of raw samples (GNU Radio's ZMQ PUB "
                          "sink), e.g. tcp://127.0.0.1:5555; needs --fs; --format defaults to cf32")
    g.add_argument("--gain", type=_gain, metavar="DB|auto", help="rtl_tcp tuner gain in dB, or auto")
    g.add_argument("--duration", type=_seconds, metavar="SECONDS",
                   help="stop after this much signal (or wall time, whichever first); "
                        "Ctrl-C also stops a live run, and the outputs are written")
    g.add_argument("--timeout", type=_timeout, default=5.0, metavar="SECONDS",
                   help="rtl_tcp: seconds a connect, the greeting or a silent stream may take "
                        "(default 5); a drop is retried for up to 12 timeouts")
    g.add_argument("--serve", metavar="[HOST:]PORT",
                   help="serve a live spectrum and waterfall on http://HOST:PORT/ "
                        "(HOST 127.0.0.1 unless given); a recording is played at real time")
    g.add_argument("--rate", type=_speed, metavar="SPEED",
                   help="play a recording at SPEED times real time (default with --serve: 1; "
                        "without: as fast as it is read)")


def wants_live(args: Options) -> bool:
    return bool(args.rtl_tcp or args.zmq or args.serve or args.duration is not None
                or args.rate is not None or args.input == "-")


def parse_serve(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep:
        host, port = "127.0.0.1", text
    host = host.strip("[]") or "127.0.0.1"
    if not port.isdigit() or not 0 <= int(port) < 65536:
        raise InputError(f"--serve {text!r}: give PORT or HOST:PORT (e.g. 8080, 0.0.0.0:8080)")
    return host, int(port)


def _refuse_file_options(args: Options, what: str) -> None:
    if args.input is not None:
        raise InputError(f"give either an input file or {what}, not both")
    if args.demo:
        raise InputError(f"give either --demo or {what}, not both")


def run(args: Options, plan: Plan, report: Callable[..., int], stdin: Optional[BinaryIO] = None,
        stdout: Optional[IO[str]] = None, stderr: Optional[IO[str]] = None) -> int:
    """Analyses the live source until it ends; report is the command's own run from samples to outputs."""
    from ..io import readers
    from ..reports import specan_measure

    out = stdout or sys.stdout
    err = stderr or sys.stderr
    if args.gain is not None and not args.rtl_tcp:
        raise InputError("--gain applies to --rtl-tcp only")
    if args.rate is not None and (args.rtl_tcp or args.zmq or args.input == "-"):
        raise InputError("--rate applies to recordings; a live source comes at its own pace")
    if args.rtl_tcp:
        _refuse_file_options(args, "--rtl-tcp")
        if args.format and canonical_format(args.format) != "cu8":
            raise InputError("rtl_tcp streams cu8 samples; --format does not apply")
        fmt = RAW_FORMATS["cu8"]
        fs = args.fs if args.fs is not None else DEFAULT_RTL_FS
        src_center = args.src_center if args.src_center is not None else 0.0
        name, stem = f"rtl_tcp {args.rtl_tcp}", "rtl_tcp"
    elif args.zmq:
        _refuse_file_options(args, "--zmq")
        kind = canonical_format(args.format) if args.format else "cf32"
        if kind not in RAW_FORMATS:
            raise InputError(f"--format {kind} is not a raw sample format; ZeroMQ needs one of "
                             f"{', '.join(RAW_FORMATS)}")
        fmt = RAW_FORMATS[kind]
        if args.fs is None:
            raise InputError("--zmq needs --fs (ZeroMQ carries no sample rate)")
        fs = args.fs
        src_center = args.src_center if args.src_center is not None else 0.0
        name, stem = f"zmq {args.zmq}", "zmq"
    else:
        if args.demo:
            raise InputError("--duration and --serve apply to recordings and live sources, not --demo")
        if args.input is None:
            raise InputError("no input: give a recording, '-' for stdin, --rtl-tcp, --zmq, or --demo")
        rec = specan_measure.select_capture(args, readers.open_input(args.input, args.format, stdin=stdin))
        if getattr(rec, "note", None):
            print(f"{PROG}: note: {getattr(rec, 'note')}", file=err)
        fmt = rec.fmt
        fs_known = args.fs if args.fs is not None else rec.fs
        if fs_known is None:
            raise InputError(f"{rec.name}: the sample rate is not known; give --fs")
        fs = fs_known
        src_center = args.src_center if args.src_center is not None else (rec.center or 0.0)
        name = rec.name
        stem = "stdin" if args.input == "-" else stem_of(args.input)
    if args.navg is None:
        args = args.but(navg=1)
    s = settings_for(args, fs, src_center)
    scale, s.full_scale = sample_scaling(args, fmt.full_scale)
    recording = False

    # What the settings leave of --max-memory goes to the source's queues and the view.
    left = max(float(args.max_memory) - run_need(args, s).total, 64.0 * (1 << 20))
    source_budget = left / 2 if args.serve else left
    queue_bytes = source_budget / 2
    if args.rtl_tcp:
        from ..io.rtl_tcp import RtlTcpSource, Tuning, parse_endpoint

        host, port = parse_endpoint(args.rtl_tcp)
        auto = args.gain is not None and math.isnan(args.gain)
        src = RtlTcpSource(host, port, Tuning(fs=fs, center=args.src_center,
                                              gain_db=None if auto else args.gain, auto_gain=auto),
                           fs, timeout=args.timeout, reconnect_for=12 * args.timeout)
        produce: Producer = src.blocks
        if scale != 1.0:
            produce = _scaled(src.blocks, scale)
    elif args.zmq:
        from ..io.zmq_source import ZmqLimits, ZmqSource

        zmq_limits = ZmqLimits.from_budget(source_budget, fmt)
        queue_bytes = zmq_limits.queue_bytes
        produce = ZmqSource(args.zmq, fmt, fs, scale, zmq_limits).blocks
    elif getattr(rec, "stream", None) is not None:
        produce = _pipe_blocks(rec, scale, fs)
    else:
        recording = True
        produce = _recording_blocks(rec, scale, fs, args.rate if args.rate is not None else
                                    (1.0 if args.serve else None))

    plots_dir = None if args.no_plots else args.out
    if plots_dir is not None:
        try:
            os.makedirs(plots_dir, exist_ok=True)
        except OSError as e:
            raise InputError(f"cannot create the output directory {plots_dir}: {e.strerror}") from None
    if args.serve:
        serve_at = parse_serve(args.serve)

    stop = StopControl(duration=args.duration, wall_clock=not recording)
    timeline = Timeline(fs)
    source = SourceThread(produce, stop, max_bytes=queue_bytes)
    monitor = None
    server = None
    stop.install_sigint()
    try:
        blocks = limit_samples(source, fs, stop)
        first = next(iter(blocks), None)  # a source that cannot start fails here, before any output
        if first is None:
            raise InputError(f"{name}: no samples arrived ({stop.reason or 'the source ended'})")
        stop.start_clock()
        if args.serve:
            from ..runs.monitor import Monitor
            from ..reports.live_server import LiveServer

            try:
                monitor = Monitor(fs=fs, src_center=src_center, settings=s, source=name,
                                  rbw_auto=args.rbw is None,
                                  engine_kind=getattr(args, "engine", None),
                                  memory_limit=left / 2,
                                  level_offset_db=-20 * math.log10(s.full_scale))
            except ValueError as e:
                raise InputError(f"--serve: the live view cannot show these settings ({e})") from None
            server = LiveServer(monitor, *serve_at, log=err)
            server.start()
            monitor.start()
            if server.guard.token is not None:
                print(f"{PROG}: warning: --serve {args.serve}: the view is reachable beyond this "
                      "machine; anyone with its URL (it carries the token) can watch and change it",
                      file=err, flush=True)
            print(f"{PROG}: serving the live view on {server.url}", file=err, flush=True)
        failure: list[BaseException] = []

        def chunks() -> Iterator[np.ndarray]:
            for block in _chain(first, blocks, failure):
                timeline.add(block)
                if monitor is not None:
                    monitor.feed(block)
                yield block.samples

        rc = report(args, s, chunks(), None, name, stem, plots_dir, out, err, plan,
                                     clock=timeline.time_of_seconds, restarts=timeline.starts_afresh)
    finally:
        source.join()
        if monitor is not None:
            monitor.close()
        if server is not None:
            server.stop()
        stop.restore_sigint()
    lost = (f", {timeline.gaps} outage(s) totalling {timeline.gap_seconds:.3f} s"
            if timeline.gaps else "")
    print(f"{PROG}: {name}: {timeline.samples / fs:.3f} s of signal; stopped: "
          f"{stop.reason or 'the source ended'}{lost}", file=err)
    if failure:
        # The outputs hold what arrived before the failure: a status of its own,
        # so a caller can tell them from a complete run and from a refused one.
        print(f"{PROG}: error: {failure[0]} (outputs written from what arrived)", file=err)
        return SOURCE_FAILED_AFTER_DATA
    return rc


def _chain(first: Block, rest: Iterator[Block], failure: list[BaseException]) -> Iterator[Block]:
    """The blocks; a source failing mid-run ends the stream (the outputs are still
    written from what came) and is reported after them."""
    yield first
    try:
        yield from rest
    except (InputError, OSError) as e:
        failure.append(e)


def _scaled(produce: Producer, scale: float) -> Producer:
    def run(stop: StopControl) -> Iterator[Block]:
        for b in produce(stop):
            yield Block((b.samples * np.float32(scale)).astype(np.complex64), b.t0, b.gap_s)
    return run


# A paced recording goes out in blocks of at most this long, so that the view moves smoothly.
PACED_BLOCK_S = 0.05


def _recording_blocks(rec: Recording, scale: float, fs: float, rate: Optional[float] = None) -> Producer:
    """The recording's samples; with a rate, each block comes when its last
    sample would have been received at rate times real time."""
    piece = max(1, int(PACED_BLOCK_S * fs)) if rate is not None else None

    def run(stop: StopControl) -> Iterator[Block]:
        t = 0.0
        begun = time.monotonic()
        for chunk in rec.chunks(scale):
            for a in range(0, chunk.size, piece or chunk.size):
                samples = chunk[a:a + piece] if piece else chunk
                if rate is not None:
                    wait = begun + (t + samples.size / fs) / rate - time.monotonic()
                    if wait > 0 and stop.event.wait(wait):
                        return
                if stop.event.is_set():
                    return
                yield Block(samples.copy(), t)   # the reader reuses its buffer
                t += samples.size / fs
    return run


def _pipe_blocks(rec: Recording, scale: float, fs: float) -> Producer:
    """A pipe read as its data comes (a buffered read would wait for a whole chunk)."""
    stream = rec.stream
    assert stream is not None
    read = getattr(stream, "read1", stream.read)

    def run(stop: StopControl) -> Iterator[Block]:
        framer = ByteFramer(rec.fmt, scale)
        t = 0.0
        while not stop.event.is_set():
            data = read(PIPE_READ_BYTES)
            if not data:
                if framer.pending:
                    raise InputError(f"{rec.name}: the input ends with {framer.pending} stray byte(s), "
                                     f"not a whole {rec.fmt.name} sample")
                return
            x = framer.feed(data)
            if x.size:
                yield Block(x, t)
                t += x.size / fs
    return run
