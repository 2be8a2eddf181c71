"""Properties of the readers over generated files: a recording opens and reads
back exactly what its bytes say, or it is refused with an InputError; no
other exception, no hang, no unbounded read."""

from __future__ import annotations

import json
import math
import struct
import tempfile
from pathlib import Path
from typing import Any

import numpy as np
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from quenra.io import readers
from quenra.io.readers import InputError

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def _drain(rec: readers.Recording, chunk: int) -> np.ndarray:
    parts = [c.copy() for c in rec.chunks(chunk_samples=chunk)]
    return np.concatenate(parts) if parts else np.empty(0, np.complex64)


def _expected(raw: bytes, fmt: readers.SampleFormat) -> np.ndarray:
    """The samples the bytes hold, decoded independently in float64."""
    comps = np.frombuffer(raw, dtype=np.dtype(fmt.dtype)).astype(np.float64)
    comps = (comps - fmt.center) / fmt.full_scale
    with np.errstate(over="ignore"):  # values beyond float32 read as infinities
        return (comps[0::2] + 1j * comps[1::2]).astype(np.complex64)


@SETTINGS
@given(fmt=st.sampled_from(sorted(readers.RAW_FORMATS)), raw=st.binary(max_size=600),
       chunk=st.integers(1, 64))
def test_raw_files_read_back_their_bytes_or_are_refused(fmt: str, raw: bytes, chunk: int) -> None:
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / f"x.{fmt}"
        path.write_bytes(raw)
        try:
            rec = readers.open_input(str(path))
        except InputError:
            f = readers.RAW_FORMATS[fmt]
            assert len(raw) == 0 or len(raw) % f.sample_bytes
            return
        got = _drain(rec, chunk)
        want = _expected(raw, rec.fmt)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        ok = ~np.isnan(want)
        np.testing.assert_allclose(got[ok], want[ok], rtol=1e-6, atol=0)


_chunk = st.tuples(st.sampled_from([b"fmt ", b"data", b"LIST", b"fact", b"\0\0\0\0"]),
                   st.integers(0, 2**32 - 1), st.binary(max_size=64))


@SETTINGS
@given(riff=st.sampled_from([b"RIFF", b"RF64", b"RIFX"]), wave=st.sampled_from([b"WAVE", b"AVI "]),
       tag=st.sampled_from([1, 3, 0xFFFE, 2]), channels=st.integers(0, 3), rate=st.integers(0, 2**32 - 1),
       bits=st.sampled_from([8, 16, 24, 32, 0]), extra=st.lists(_chunk, max_size=3),
       data=st.binary(max_size=256), data_len=st.one_of(st.none(), st.integers(0, 2**32 - 1)),
       cut=st.integers(0, 400))
def test_wav_headers_open_consistently_or_are_refused(riff: bytes, wave: bytes, tag: int, channels: int,
                                                       rate: int, bits: int, extra: list[tuple[bytes, int, bytes]],
                                                       data: bytes, data_len: Any, cut: int) -> None:
    block = max(1, channels * bits // 8)
    fmt = struct.pack("<HHIIHH", tag, channels, rate, (rate * block) & 0xFFFFFFFF, block & 0xFFFF, bits)
    if tag == 0xFFFE:
        fmt += struct.pack("<HHIH", 10, bits, 3, 1) + b"\0" * 14  # sub-format GUID's first field
    body = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    for cid, clen, payload in extra:
        body += cid + struct.pack("<I", clen) + payload
    body += b"data" + struct.pack("<I", len(data) if data_len is None else data_len) + data
    blob = (riff + struct.pack("<I", 4 + len(body)) + wave + body)[: max(cut, 12)]
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "x.wav"
        path.write_bytes(blob)
        try:
            rec = readers.open_input(str(path))
        except InputError:
            return
        assert rec.fs is None or rec.fs > 0
        assert rec.nbytes is not None and 0 < rec.nbytes and rec.offset + rec.nbytes <= len(blob)
        got = _drain(rec, 7)
        want = _expected(blob[rec.offset:rec.offset + rec.nbytes], rec.fmt)
        np.testing.assert_array_equal(got.view(np.float32), want.view(np.float32))


_json_number = st.one_of(st.integers(-2**70, 2**70), st.floats(allow_nan=True, allow_infinity=True),
                         st.just(10**400))
_json_value = st.recursive(st.one_of(st.none(), st.booleans(), _json_number, st.text(max_size=8)),
                           lambda inner: st.one_of(st.lists(inner, max_size=3),
                                                   st.dictionaries(st.text(max_size=5), inner, max_size=3)),
                           max_leaves=8)
_core = st.fixed_dictionaries({}, optional={
    "core:datatype": st.one_of(st.sampled_from(sorted(readers.SIGMF_DATATYPES)), _json_value),
    "core:sample_rate": st.one_of(_json_number, _json_value),
})
_capture = st.fixed_dictionaries({}, optional={
    "core:sample_start": st.one_of(st.integers(-5, 2**64), _json_number, _json_value),
    "core:frequency": st.one_of(_json_number, _json_value),
})


@SETTINGS
@given(glob=st.one_of(_core, _json_value), captures=st.one_of(st.lists(_capture, max_size=2), _json_value),
       top=st.booleans(), data=st.binary(max_size=128))
@example(glob={"core:datatype": "cf32_be"}, captures=[], top=True, data=bytes(8))  # valid: one sample
def test_sigmf_metadata_gives_finite_values_or_is_refused(glob: Any, captures: Any, top: bool, data: bytes) -> None:
    meta: Any = {"global": glob, "captures": captures} if top else [glob]
    with tempfile.TemporaryDirectory() as d:
        base = Path(d) / "x"
        Path(str(base) + ".sigmf-meta").write_text(json.dumps(meta))
        Path(str(base) + ".sigmf-data").write_bytes(data)
        try:
            rec = readers.open_input(str(base) + ".sigmf-meta")
        except InputError:
            return
        assert rec.fs is None or (math.isfinite(rec.fs) and rec.fs > 0)
        assert rec.center is None or math.isfinite(rec.center)
        # The captures reach the end of the data (a SigMF recording has no single byte range).
        last = rec.all_captures[-1]
        assert last.byte_offset + last.num_samples * rec.datatype.sample_bytes == len(data)
        assert _drain(rec, 5).size == rec.num_samples
