"""IQ recording readers: raw interleaved files, SigMF pairs, 2-channel WAV, stdin.

Every reader streams: it reads the input in chunks into one reused buffer and
yields complex64 blocks, so memory use does not depend on the input's size.
Samples come out in units of the format's full scale (integer formats divided
by 2^(bits-1), the unsigned 8-bit format centred on 127.5 first), times the
caller's extra ``scale``.
"""

from __future__ import annotations

import json
import os
import struct
import sys
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, BinaryIO, Iterator, Optional, Union

import numpy as np

# Shared with the SigMF reader, which the readers call; named here too for their callers.
from .errors import InputError as InputError
from .sample_format import CHUNK_SAMPLES as CHUNK_SAMPLES, MAX_META_BYTES as MAX_META_BYTES, SampleFormat as SampleFormat

if TYPE_CHECKING:
    from .sigmf_io import SigmfRecording


RAW_FORMATS = {
    "cf32": SampleFormat("cf32", "<f4", 1.0),
    "cf64": SampleFormat("cf64", "<f8", 1.0),
    "cs16": SampleFormat("cs16", "<i2", 32768.0),
    "cs8": SampleFormat("cs8", "i1", 128.0),
    # rtl_sdr style offset binary: 0..255 with zero between 127 and 128.
    "cu8": SampleFormat("cu8", "u1", 128.0, 127.5),
}

FORMAT_ALIASES = {
    "cf32": "cf32", "cfile": "cf32", "fc32": "cf32", "cf32_le": "cf32",
    "cf64": "cf64",
    "cs16": "cs16", "sc16": "cs16", "ci16": "cs16",
    "cs8": "cs8", "sc8": "cs8", "ci8": "cs8",
    "cu8": "cu8",
    "wav": "wav",
    "sigmf": "sigmf",
}

EXTENSIONS = {
    ".cf32": "cf32", ".cfile": "cf32", ".fc32": "cf32", ".cf64": "cf64",
    ".cs16": "cs16", ".sc16": "cs16",
    ".cs8": "cs8", ".sc8": "cs8",
    ".cu8": "cu8",
    ".wav": "wav",
    ".sigmf-meta": "sigmf", ".sigmf-data": "sigmf", ".sigmf": "sigmf",
}

# SigMF core datatypes of complex data that we read.
SIGMF_DATATYPES = {
    "cf32_le": SampleFormat("cf32_le", "<f4", 1.0),
    "cf32_be": SampleFormat("cf32_be", ">f4", 1.0),
    "cf64_le": SampleFormat("cf64_le", "<f8", 1.0),
    "ci16_le": SampleFormat("ci16_le", "<i2", 32768.0),
    "ci16_be": SampleFormat("ci16_be", ">i2", 32768.0),
    "ci8": SampleFormat("ci8", "i1", 128.0),
    "cu8": SampleFormat("cu8", "u1", 128.0, 127.5),
}

FORMAT_CHOICES = sorted(FORMAT_ALIASES)


@dataclass
class Recording:
    """An opened input: where the samples are and what is known about them."""

    name: str                       # for messages and titles
    fmt: SampleFormat
    fs: Optional[float] = None      # from metadata, Hz
    center: Optional[float] = None  # frequency at DC, Hz, from metadata
    path: Optional[str] = None      # None for stdin
    offset: int = 0                 # first sample byte in the file
    nbytes: Optional[int] = None    # sample bytes, None for a stream
    stream: Optional[BinaryIO] = field(default=None, repr=False)

    @property
    def num_samples(self) -> Optional[int]:
        if self.nbytes is None:
            return None
        return self.nbytes // self.fmt.sample_bytes

    def chunks(self, scale: float = 1.0, chunk_samples: int = CHUNK_SAMPLES) -> Iterator[np.ndarray]:
        """Yields complex64 blocks of at most chunk_samples samples.

        A block stays valid only until the next one is requested: the buffers
        are reused so that memory stays bounded.
        """
        step = self.fmt.sample_bytes
        raw = bytearray(chunk_samples * step)
        view = memoryview(raw)
        comp = np.dtype(self.fmt.dtype)
        out = np.empty(chunk_samples, dtype=np.complex64)
        out_f = out.view(np.float32)
        mult = np.float32(scale / self.fmt.full_scale)
        center = np.float32(self.fmt.center)
        f: BinaryIO
        if self.path is not None:
            f = open(self.path, "rb")
            f.seek(self.offset)
            remaining = self.nbytes
        else:
            assert self.stream is not None  # a recording has a path or a stream
            f = self.stream
            remaining = None
        try:
            pending = 0  # bytes of a sample split across two reads of a pipe
            while True:
                room = len(raw) if remaining is None else min(len(raw), pending + remaining)
                got = _read_into(f, view[pending:room])
                if got == 0:
                    break
                if remaining is not None:
                    remaining -= got
                have = pending + got
                whole = have - have % step
                if whole:
                    count = whole // step
                    comps = np.frombuffer(raw, dtype=comp, count=2 * count)
                    dst = out_f[: 2 * count]
                    # cf64 values beyond float32 become infinities, which the
                    # analysis counts and reports as non-finite samples.
                    with np.errstate(over="ignore"):
                        np.copyto(dst, comps, casting="unsafe")
                    if center:
                        dst -= center
                    if mult != 1:
                        dst *= mult
                    yield out[:count]
                pending = have - whole
                if pending:
                    raw[:pending] = raw[whole:have]
            if pending:
                raise InputError(
                    f"{self.name}: the input ends with {pending} stray byte(s), not a whole "
                    f"{self.fmt.name} sample ({step} bytes each)")
        finally:
            if self.path is not None:
                f.close()


def _read_into(f: BinaryIO, view: memoryview) -> int:
    """Fills as much of view as one read gives; 0 only at the end of input."""
    if len(view) == 0:
        return 0
    readinto = getattr(f, "readinto", None)
    if readinto is not None:
        n = readinto(view)
        return n or 0
    data = f.read(len(view))
    view[: len(data)] = data
    return len(data)


def canonical_format(name: str) -> str:
    key = name.lower()
    if key not in FORMAT_ALIASES:
        raise InputError(f"unknown format '{name}'; known formats: {', '.join(FORMAT_CHOICES)}")
    return FORMAT_ALIASES[key]


def open_input(path: str, fmt: Optional[str] = None, stdin: Optional[BinaryIO] = None) -> Union[Recording, SigmfRecording]:
    """Opens path ('-' for stdin) with the format from --format, metadata or extension."""
    kind = canonical_format(fmt) if fmt else None
    if path == "-":
        if kind is None:
            raise InputError("reading stdin needs --format (e.g. --format cu8)")
        if kind in ("wav", "sigmf"):
            raise InputError(f"--format {kind} cannot be read from stdin; use a raw format")
        if stdin is None and sys.stdin is None:
            raise InputError("stdin is closed; give a file, or feed samples into stdin")
        stream = stdin if stdin is not None else sys.stdin.buffer
        return Recording("stdin", RAW_FORMATS[kind], stream=stream)

    named = _format_from_name(path, required=kind is None)
    if kind == "sigmf" or (named == "sigmf" and kind != "wav"):
        # A raw --format reads the data file that way; the metadata still gives rate and centre.
        from .sigmf_io import open_sigmf  # every datatype, multi-capture files and archives

        return open_sigmf(path, RAW_FORMATS.get(kind) if kind else None)
    kind = kind or named
    assert kind is not None  # a name without a known format was refused above
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InputError(f"{path}: is a directory, not a recording")
    if kind == "wav":
        return _open_wav(path)
    return _open_raw(path, RAW_FORMATS[kind], 0, os.path.getsize(path))


def _format_from_name(path: str, required: bool = True) -> Optional[str]:
    lower = path.lower()
    for ext, kind in EXTENSIONS.items():
        if lower.endswith(ext):
            return kind
    if os.path.exists(path + ".sigmf-meta"):
        return "sigmf"
    if not required:
        return None
    raise InputError(
        f"{path}: cannot tell the sample format from the file name; give --format "
        f"({', '.join(sorted(set(FORMAT_ALIASES.values()) - {'sigmf'}))})")


def _open_raw(path: str, fmt: SampleFormat, offset: int, nbytes: int, name: Optional[str] = None,
              fs: Optional[float] = None, center: Optional[float] = None) -> Recording:
    name = name or path
    step = fmt.sample_bytes
    if nbytes % step:
        raise InputError(
            f"{name}: {nbytes} bytes of samples is not a whole number of {fmt.name} samples "
            f"({step} bytes each); is the format right?")
    if nbytes == 0:
        raise InputError(f"{name}: holds no samples")
    return Recording(name, fmt, fs=fs, center=center, path=path, offset=offset, nbytes=nbytes)


_WAV_PCM = 1
_WAV_FLOAT = 3
_WAV_EXTENSIBLE = 0xFFFE


def _open_wav(path: str) -> Recording:
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
            raise InputError(f"{path}: not a RIFF/WAVE file")
        if head[:4] == b"RF64":
            raise InputError(f"{path}: RF64 WAV files are not read")
        fmt_chunk = None
        pos = 12
        while pos + 8 <= size:
            f.seek(pos)
            cid, clen = struct.unpack("<4sI", f.read(8))
            body = pos + 8
            if cid == b"fmt ":
                fmt_chunk = f.read(min(clen, 40))
            elif cid == b"data":
                if fmt_chunk is None:
                    raise InputError(f"{path}: WAV data chunk comes before its fmt chunk")
                # Recorders that could not seek leave the length unset: take what is there.
                nbytes = min(clen, size - body)
                return _wav_recording(path, fmt_chunk, body, nbytes)
            pos = body + clen + (clen & 1)
        raise InputError(f"{path}: WAV file has no data chunk")


def _wav_recording(path: str, fmt_chunk: bytes, offset: int, nbytes: int) -> Recording:
    if len(fmt_chunk) < 16:
        raise InputError(f"{path}: WAV fmt chunk is too short")
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", fmt_chunk[:16])
    if tag == _WAV_EXTENSIBLE and len(fmt_chunk) >= 26:
        tag = struct.unpack("<H", fmt_chunk[24:26])[0]
    if channels != 2:
        raise InputError(f"{path}: WAV has {channels} channel(s); IQ needs 2 (I left, Q right)")
    if tag == _WAV_PCM and bits == 16:
        fmt = SampleFormat("wav 16-bit", "<i2", 32768.0)
    elif tag == _WAV_FLOAT and bits == 32:
        fmt = SampleFormat("wav float", "<f4", 1.0)
    else:
        kind = {_WAV_PCM: "integer", _WAV_FLOAT: "float"}.get(tag, f"format tag {tag}")
        raise InputError(f"{path}: WAV samples are {bits}-bit {kind}; read are 16-bit integer and 32-bit float")
    # A trailing odd byte is chunk padding, not a sample.
    nbytes -= nbytes % fmt.sample_bytes
    return _open_raw(path, fmt, offset, nbytes, fs=float(rate) if rate else None)


# ---- writers, for tests and for users who convert between formats ------------

def encode(samples: np.ndarray, fmt: str) -> bytes:
    """Interleaved bytes of complex samples (full scale 1.0) in a raw format."""
    f = RAW_FORMATS[canonical_format(fmt)]
    comps = np.ascontiguousarray(samples, dtype=np.complex128).view(np.float64)
    if np.dtype(f.dtype).kind == "f":
        return comps.astype(f.dtype).tobytes()
    info = np.iinfo(np.dtype(f.dtype))
    q = np.rint(comps * f.full_scale + f.center)
    return np.clip(q, info.min, info.max).astype(f.dtype).tobytes()


def write_wav(path: str, samples: np.ndarray, fs: int, float32: bool = False) -> None:
    comps = np.ascontiguousarray(samples, dtype=np.complex128).view(np.float64)
    if float32:
        data, tag, bits = comps.astype("<f4").tobytes(), _WAV_FLOAT, 32
    else:
        data = np.clip(np.rint(comps * 32768.0), -32768, 32767).astype("<i2").tobytes()
        tag, bits = _WAV_PCM, 16
    block = 2 * bits // 8
    fmt = struct.pack("<HHIIHH", tag, 2, int(fs), int(fs) * block, block, bits)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def write_sigmf(base: str, samples: np.ndarray, fs: float, center: float, datatype: str = "cf32_le") -> None:
    f = SIGMF_DATATYPES[datatype]
    raw_name = {"cf32_le": "cf32", "ci16_le": "cs16", "ci8": "cs8", "cu8": "cu8"}.get(datatype)
    if raw_name is None:
        raise ValueError(f"writing {datatype} is not supported")
    with open(base + ".sigmf-data", "wb") as out:
        out.write(encode(samples, raw_name))
    meta = {
        "global": {"core:datatype": f.name, "core:sample_rate": fs, "core:version": "1.0.0"},
        "captures": [{"core:sample_start": 0, "core:frequency": center}],
        "annotations": [],
    }
    with open(base + ".sigmf-meta", "w", encoding="utf-8") as out:
        json.dump(meta, out, indent=2)
