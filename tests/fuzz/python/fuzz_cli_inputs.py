"""Coverage-guided fuzzing of quenra-specan's input parsing (Atheris).

One input is a selector byte and a body. The selector picks what the body
becomes: a raw recording of one format, a WAV file, a SigMF pair (metadata
and data split at the first NUL byte), or a command line (arguments split at
NUL bytes). Readers must open and drain the file or refuse it with an
InputError; the parser must accept the arguments or refuse them in one
line. Anything else is a finding.

    python fuzz_cli_inputs.py [libFuzzer options] [corpus dirs]
    python fuzz_cli_inputs.py --make-seeds DIR
"""

from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile

import atheris
import numpy as np  # not instrumented: coverage of our own parsing is what guides the search

with atheris.instrument_imports(include=["quenra"]):
    from quenra.cli import command as cli
    from quenra.io import readers
    from quenra.io.readers import InputError

RAW = sorted(readers.RAW_FORMATS)
KINDS = [*RAW, "wav", "sigmf", "argv"]
WORK = tempfile.mkdtemp(prefix="quenra-fuzz-")


def _read(path: str, fmt: str | None = None) -> None:
    try:
        rec = readers.open_input(path, fmt)
        for chunk in rec.chunks(chunk_samples=97):
            assert chunk.dtype == np.complex64
    except InputError:
        pass


def _parse(body: bytes) -> None:
    argv = [os.fsdecode(a) for a in body.split(b"\0")][:12]
    err = io.StringIO()
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            cli.build_parser().parse_args(argv)
    except SystemExit as e:
        if e.code == 2:
            assert err.getvalue().count("\n") == 1, err.getvalue()


def test_one_input(data: bytes) -> None:
    if not data:
        return
    kind = KINDS[data[0] % len(KINDS)]
    body = data[1:]
    if kind == "argv":
        _parse(body)
        return
    if kind == "sigmf":
        meta, _, samples = body.partition(b"\0")
        base = os.path.join(WORK, "x")
        with open(base + ".sigmf-meta", "wb") as f:
            f.write(meta)
        with open(base + ".sigmf-data", "wb") as f:
            f.write(samples)
        _read(base + ".sigmf-meta")
        return
    path = os.path.join(WORK, "x." + kind)
    with open(path, "wb") as f:
        f.write(body)
    _read(path)


def make_seeds(directory: str) -> None:
    """A valid example of each kind, so that the search starts past the headers."""
    os.makedirs(directory, exist_ok=True)
    x = np.exp(2j * np.pi * 0.1 * np.arange(16)).astype(np.complex64) * 0.5
    seeds = {kind: readers.encode(x, kind) for kind in RAW}
    readers.write_wav(os.path.join(WORK, "s.wav"), x, 48000)
    with open(os.path.join(WORK, "s.wav"), "rb") as f:
        seeds["wav"] = f.read()
    readers.write_sigmf(os.path.join(WORK, "s"), x, 1e6, 433.92e6, "ci16_le")
    with open(os.path.join(WORK, "s.sigmf-meta"), "rb") as f:
        meta = f.read()
    seeds["sigmf"] = meta + b"\0" + readers.encode(x, "cs16")
    seeds["argv"] = b"\0".join([b"x.cf32", b"--fs", b"2.048M", b"--span", b"200k", b"--max-memory", b"1G"])
    for kind, body in seeds.items():
        with open(os.path.join(directory, kind), "wb") as f:
            f.write(bytes([KINDS.index(kind)]) + body)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--make-seeds":
        make_seeds(sys.argv[2])
        sys.exit(0)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
