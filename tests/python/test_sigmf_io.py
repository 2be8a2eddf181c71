"""SigMF reading: every datatype, multi-capture files with header bytes,
archives, and files that contradict themselves."""

from __future__ import annotations

import io
import json
import tarfile
from pathlib import Path

import numpy as np
import pytest

from quenra.io import readers, sigmf_io
from quenra.io.readers import InputError

KINDS = ["f32", "f64", "i32", "i16", "u32", "u16", "i8", "u8"]
DATATYPES = [f"{c}{k}{'' if k.endswith('8') else o}" for c in "cr" for k in KINDS
             for o in (["_le", "_be"] if not k.endswith("8") else [""])]


def encode(x: np.ndarray, datatype: str) -> tuple[bytes, float]:
    """Bytes of x (full scale 1) in a SigMF datatype, written independently of
    the reader; returns them with the quantisation step."""
    is_complex = datatype[0] == "c"
    kind, bits = datatype[1], int(datatype[2:4].rstrip("_"))
    order = ">" if datatype.endswith("_be") else "<"
    comps = np.column_stack([x.real, x.imag]).ravel() if is_complex else x.real.copy()
    if kind == "f":
        return comps.astype(f"{order}f{bits // 8}").tobytes(), 0.0
    full = 2.0 ** (bits - 1)
    zero = full - 0.5 if kind == "u" else 0.0
    q = np.rint(comps * full + zero)
    return q.astype(f"{order}{kind}{bits // 8}").tobytes(), 1 / full


def write(base: Path, data: bytes, datatype: str, captures: list, fs: float = 1e6, extra: dict | None = None) -> Path:
    base.with_suffix(".sigmf-data").write_bytes(data)
    meta = {"global": {"core:datatype": datatype, "core:sample_rate": fs, "core:version": "1.2.0", **(extra or {})},
            "captures": captures, "annotations": []}
    path = base.with_suffix(".sigmf-meta")
    path.write_text(json.dumps(meta))
    return path


def signal(n: int = 1000) -> np.ndarray:
    rng = np.random.default_rng(2)
    return 0.4 * (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n))


def read_all(rec) -> np.ndarray:
    return np.concatenate([c.copy() for c in rec.chunks(chunk_samples=333)])


@pytest.mark.parametrize("datatype", DATATYPES)
def test_every_datatype_reads_its_samples(tmp_path, datatype):
    x = signal()
    data, step = encode(x, datatype)
    path = write(tmp_path / "r", data, datatype, [{"core:sample_start": 0, "core:frequency": 915e6}])
    rec = readers.open_input(str(path))
    assert (rec.fs, rec.center, rec.num_samples) == (1e6, 915e6, x.size)
    y = read_all(rec)
    want = x if datatype[0] == "c" else x.real.astype(np.complex128)
    tol = max(step, 1e-7) * 0.51 + (1e-7 if datatype[1] == "i" or datatype[1] == "u" else 0)
    assert np.abs(y.real - want.real).max() <= tol
    assert np.abs(y.imag - want.imag).max() <= tol


def test_multi_capture_with_header_bytes_lays_out_each_capture(tmp_path):
    x = signal(900)
    parts = [x[:300], x[300:700], x[700:]]
    header = b"HDR!"
    data = b"".join(header + encode(p, "ci16_le")[0] for p in parts)
    caps = [{"core:sample_start": 0, "core:frequency": 100e6, "core:header_bytes": 4,
             "core:datetime": "2026-01-01T00:00:00Z"},
            {"core:sample_start": 300, "core:frequency": 101e6, "core:header_bytes": 4,
             "core:datetime": "2026-01-01T00:00:01Z"},
            {"core:sample_start": 700, "core:frequency": 102e6, "core:header_bytes": 4}]
    rec = readers.open_input(str(write(tmp_path / "m", data, "ci16_le", caps)))
    assert rec.note and "3 captures at different centre frequencies" in rec.note
    assert [(c.sample_start, c.num_samples, c.frequency) for c in rec.all_captures] == \
        [(0, 300, 100e6), (300, 400, 101e6), (700, 200, 102e6)]
    assert rec.all_captures[1].datetime == "2026-01-01T00:00:01Z"
    assert rec.num_samples == 300  # the first capture alone
    for i, p in enumerate(parts):
        got = read_all(rec.select(i))
        assert np.abs(got - p).max() <= 2.0**-15
    # One centre for all: the recording covers every capture, headers skipped.
    for c in caps:
        c["core:frequency"] = 100e6
    rec = readers.open_input(str(write(tmp_path / "s", data, "ci16_le", caps)))
    assert rec.note is None and rec.num_samples == 900
    assert np.abs(read_all(rec) - x).max() <= 2.0**-15


def test_archive_reads_in_place(tmp_path):
    x = signal(500)
    data, _ = encode(x, "cf32_be")
    meta = json.dumps({"global": {"core:datatype": "cf32_be", "core:sample_rate": 2e6, "core:version": "1.2.0"},
                       "captures": [{"core:sample_start": 0, "core:frequency": 2.4e9}], "annotations": []}).encode()
    path = tmp_path / "rec.sigmf"
    with tarfile.open(path, "w") as tar:
        for name, blob in (("rec/rec.sigmf-meta", meta), ("rec/rec.sigmf-data", data)):
            info = tarfile.TarInfo(name)
            info.size = len(blob)
            tar.addfile(info, io.BytesIO(blob))
    rec = readers.open_input(str(path))
    assert (rec.fs, rec.center) == (2e6, 2.4e9)
    assert np.array_equal(read_all(rec), x.astype(np.complex64))


def _meta(**glob) -> dict:
    return {"core:datatype": "ci8", "core:sample_rate": 1e6, **glob}


@pytest.mark.parametrize("glob,captures,nbytes,message", [
    (_meta(**{"core:sample_rate": 0}), [], 16, "not valid SigMF metadata|not a positive rate"),
    (_meta(**{"core:datatype": "cf24_le"}), [], 16, "'cf24_le' is not read"),
    (_meta(**{"core:datatype": "cf32"}), [], 16, "does not say its byte order"),
    (_meta(), [{"core:sample_start": 4}, {"core:sample_start": 2}], 16, "sample start ordering|ascending order"),
    (_meta(), [{"core:sample_start": 0}, {"core:sample_start": 0}], 16, "captures must be in ascending order"),
    (_meta(), [{"core:sample_start": 0}, {"core:sample_start": 20}], 16, "shorter than its captures"),
    (_meta(), [{"core:sample_start": 9}], 16, "shorter than its captures"),
    (_meta(), [{"core:sample_start": 0, "core:header_bytes": 40}], 16, "shorter than its captures"),
    (_meta(**{"core:num_channels": 2}), [], 16, "interleaved channels"),
    (_meta(), [], 15, "not a whole number of ci8 samples"),
    (_meta(**{"core:dataset": "../r.sigmf-data"}), [], 16, "must be a file name beside the metadata"),
])
def test_contradicting_files_are_refused(tmp_path, glob, captures, nbytes, message):
    (tmp_path / "r.sigmf-data").write_bytes(b"\0" * nbytes)
    (tmp_path / "r.sigmf-meta").write_text(json.dumps({"global": {"core:version": "1.2.0", **glob},
                                                       "captures": captures, "annotations": []}))
    with pytest.raises(InputError, match=message):
        readers.open_input(str(tmp_path / "r.sigmf-meta"))


def test_datatype_names_map_to_the_right_layout():
    assert sigmf_io.parse_datatype("ri16_be") == sigmf_io.Datatype("ri16_be", ">i2", False, 32768.0, 0.0)
    assert sigmf_io.parse_datatype("cu32_le").zero == 2.0**31 - 0.5
    assert sigmf_io.parse_datatype("cf64_be").sample_bytes == 16
    with pytest.raises(InputError):
        sigmf_io.parse_datatype("ci8_le")


def test_cli_capture_option_analyses_one_capture(tmp_path):
    from quenra.cli import command as cli

    fs = 1e6
    t = np.arange(20000) / fs
    parts = [0.5 * np.exp(2j * np.pi * f * t) for f in (50e3, -120e3)]
    data = b"".join(encode(p, "cf32_le")[0] for p in parts)
    caps = [{"core:sample_start": 0, "core:frequency": 100e6}, {"core:sample_start": 20000, "core:frequency": 200e6}]
    path = write(tmp_path / "two", data, "cf32_le", caps)
    for n, (offset, center) in enumerate(((50e3, 100e6), (-120e3, 200e6))):
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main([str(path), "--capture", str(n), "--no-plots", "--quiet", "--json", str(tmp_path / "r.json")],
                      stdout=out, stderr=err)
        assert rc == 0, err.getvalue()
        doc = json.loads((tmp_path / "r.json").read_text())
        assert doc["settings"]["src_center_hz"] == center
        assert doc["markers"][0]["freq_hz"] == pytest.approx(center + offset, abs=2 * doc["settings"]["bin_hz"])
        assert doc["settings"]["samples"] == 20000
    err = io.StringIO()
    assert cli.main([str(path), "--capture", "5", "--no-plots"], stdout=io.StringIO(), stderr=err) == 2
    assert "has no capture 5" in err.getvalue()
    err = io.StringIO()
    assert cli.main([str(path), "--no-plots", "--quiet"], stdout=io.StringIO(), stderr=err) == 0
    assert "reading capture 0" in err.getvalue()
