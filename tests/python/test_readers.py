"""IQ readers: every format returns the samples it was written with, in bounded
chunks; bad inputs are refused with a message."""

import io
import json
import struct
from pathlib import Path

import numpy as np
import pytest

from quenra.io import readers
from quenra.io.readers import InputError

DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data"
needs_data = pytest.mark.skipif(not DATA.is_dir(), reason="no ../shared/data captures")


def _signal(n=5003, seed=1):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-0.9, 0.9, n) + 1j * rng.uniform(-0.9, 0.9, n)).astype(np.complex64)


def _read_all(path, fmt=None, chunk=777, **kw):
    rec = readers.open_input(str(path), fmt, **kw)
    return rec, np.concatenate([c.copy() for c in rec.chunks(chunk_samples=chunk)])


# (file name, writer, quantisation step of one component)
def _raw(fmt):
    return lambda path, x: Path(path).write_bytes(readers.encode(x, fmt))


FORMATS = [
    ("x.cf32", _raw("cf32"), 0.0),
    ("x.cfile", _raw("cf32"), 0.0),
    ("x.fc32", _raw("cf32"), 0.0),
    ("x.cs16", _raw("cs16"), 2.0**-15),
    ("x.sc16", _raw("cs16"), 2.0**-15),
    ("x.cs8", _raw("cs8"), 2.0**-7),
    ("x.sc8", _raw("cs8"), 2.0**-7),
    ("x.cu8", _raw("cu8"), 2.0**-7),
    ("x.wav", lambda p, x: readers.write_wav(p, x, 48000), 2.0**-15),
    ("f.wav", lambda p, x: readers.write_wav(p, x, 48000, float32=True), 0.0),
    ("a.sigmf-meta", lambda p, x: readers.write_sigmf(p[:-11], x, 1e6, 433.92e6, "cf32_le"), 0.0),
    ("b.sigmf-meta", lambda p, x: readers.write_sigmf(p[:-11], x, 1e6, 433.92e6, "ci16_le"), 2.0**-15),
    ("c.sigmf-data", lambda p, x: readers.write_sigmf(p[:-11], x, 1e6, 433.92e6, "ci8"), 2.0**-7),
    ("d.sigmf-data", lambda p, x: readers.write_sigmf(p[:-11], x, 1e6, 433.92e6, "cu8"), 2.0**-7),
]


@pytest.mark.parametrize("name,write,step", FORMATS, ids=[f[0] for f in FORMATS])
def test_every_format_reads_back_within_its_quantisation(tmp_path, name, write, step):
    x = _signal()
    path = str(tmp_path / name)
    write(path, x)
    rec, y = _read_all(path)
    assert y.dtype == np.complex64 and y.size == x.size == rec.num_samples
    err = np.abs(np.concatenate([(y - x).real, (y - x).imag])).max()
    assert err <= step / 2 + 1e-7
    if "sigmf" in name:
        assert (rec.fs, rec.center) == (1e6, 433.92e6)
    if name.endswith(".wav"):
        assert rec.fs == 48000


def test_format_option_overrides_the_extension_and_scale_applies(tmp_path):
    x = _signal(100)
    path = tmp_path / "capture.bin"
    path.write_bytes(readers.encode(x, "cs16"))
    with pytest.raises(InputError, match="give --format"):
        readers.open_input(str(path))
    rec, y = _read_all(path, "sc16")
    assert rec.fmt.name == "cs16"
    half = np.concatenate([c.copy() for c in rec.chunks(scale=0.5)])
    np.testing.assert_array_equal(half, y * np.float32(0.5))


def test_format_option_on_a_sigmf_pair_keeps_its_metadata(tmp_path):
    x = _signal(64)
    readers.write_sigmf(str(tmp_path / "r"), x, 2e6, 868e6, "ci8")
    meta = tmp_path / "r.sigmf-meta"
    meta.write_text(meta.read_text().replace('"ci8"', '"ci4"'))  # a datatype we do not read
    with pytest.raises(InputError, match="'ci4' is not read"):
        readers.open_input(str(meta))
    rec, y = _read_all(tmp_path / "r.sigmf-data", "cs8")
    assert (rec.fs, rec.center, rec.fmt.name) == (2e6, 868e6, "cs8")
    assert np.abs(y - x).max() <= 2.0**-7
    readers.write_sigmf(str(tmp_path / "ok"), x, 2e6, 868e6, "ci8")
    rec, _ = _read_all(tmp_path / "ok", "sigmf")  # the base name, format given
    assert rec.fs == 2e6


def test_cu8_is_centred_between_127_and_128(tmp_path):
    path = tmp_path / "x.cu8"
    path.write_bytes(bytes([0, 255, 127, 128]))
    _, y = _read_all(path)
    np.testing.assert_array_equal(y, np.array([-127.5 / 128 + 127.5j / 128, -0.5 / 128 + 0.5j / 128],
                                              dtype=np.complex64))


class Trickle(io.RawIOBase):
    """A pipe that hands out at most a few bytes per read."""

    def __init__(self, data, sizes=(1, 3, 2, 5)):
        self.data, self.pos, self.sizes, self.k = data, 0, sizes, 0

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.sizes[self.k % len(self.sizes)], len(self.data) - self.pos)
        self.k += 1
        b[:n] = self.data[self.pos:self.pos + n]
        self.pos += n
        return n


@pytest.mark.parametrize("fmt", ["cf32", "cs16", "cs8", "cu8"])
def test_stdin_reassembles_samples_split_across_reads(fmt):
    x = _signal(301)
    raw = readers.encode(x, fmt)
    rec, y = _read_all("-", fmt, chunk=64, stdin=Trickle(raw))
    ref = readers.open_input("-", fmt, stdin=io.BytesIO(raw))
    np.testing.assert_array_equal(y, np.concatenate([c.copy() for c in ref.chunks()]))
    assert y.size == 301 and rec.num_samples is None
    with pytest.raises(InputError, match="stray byte"):
        _read_all("-", fmt, stdin=io.BytesIO(raw + b"\x01"))


def _wav_header(channels=2, tag=1, bits=16, rate=1000, data=b"\0" * 8):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
            + b"data" + struct.pack("<I", len(data)) + data)


def _write(path, data):
    path.write_bytes(data)
    return path


def _sigmf(tmp_path, meta, data=b"\0" * 16):
    (tmp_path / "r.sigmf-data").write_bytes(data)
    (tmp_path / "r.sigmf-meta").write_text(meta if isinstance(meta, str) else json.dumps(meta))
    return str(tmp_path / "r.sigmf-meta")


BAD = [
    ("odd length", lambda t: _write(t / "x.cs16", b"\0" * 7),
     "not a whole number of cs16 samples"),
    ("empty", lambda t: _write(t / "x.cf32", b""), "holds no samples"),
    ("missing", lambda t: t / "nope.cu8", "no such file"),
    ("directory", lambda t: (t / "d.cu8").mkdir() or t / "d.cu8", "is a directory"),
    ("unknown extension", lambda t: _write(t / "x.iq", b"\0" * 8), "give --format"),
    ("sigmf datatype", lambda t: _sigmf(t, {"global": {"core:datatype": "ri12_le", "core:sample_rate": 1}}),
     "datatype 'ri12_le' is not read"),
    ("sigmf no datatype", lambda t: _sigmf(t, {"global": {}}), "no core:datatype"),
    ("sigmf bad json", lambda t: _sigmf(t, "{not json"), "not valid SigMF"),
    ("sigmf bad rate", lambda t: _sigmf(t, {"global": {"core:datatype": "cf32_le", "core:sample_rate": "fast"}}),
     "core:sample_rate is not a number"),
    ("sigmf no data", lambda t: _sigmf(t, {"global": {}}) and (t / "r.sigmf-data").unlink() or t / "r.sigmf-meta",
     "data file not found"),
    ("sigmf archive", lambda t: _write(t / "x.sigmf", b"\0"), "not an uncompressed SigMF archive"),
    ("wav mono", lambda t: _write(t / "m.wav", _wav_header(channels=1)), "IQ needs 2"),
    ("wav 24-bit", lambda t: _write(t / "m.wav", _wav_header(bits=24, data=b"\0" * 12)),
     "24-bit integer"),
    ("not a wav", lambda t: _write(t / "m.wav", b"RIFX" + b"\0" * 40), "not a RIFF/WAVE"),
]


@pytest.mark.parametrize("name,make,message", BAD, ids=[b[0] for b in BAD])
def test_bad_inputs_are_refused_with_a_message(tmp_path, name, make, message):
    with pytest.raises(InputError, match=message):
        readers.open_input(str(make(tmp_path)))


def test_stdin_needs_a_raw_format():
    with pytest.raises(InputError, match="needs --format"):
        readers.open_input("-", None, stdin=io.BytesIO(b""))
    with pytest.raises(InputError, match="cannot be read from stdin"):
        readers.open_input("-", "sigmf", stdin=io.BytesIO(b""))
    with pytest.raises(InputError, match="unknown format"):
        readers.open_input("-", "cs12", stdin=io.BytesIO(b""))


def test_wav_with_an_unset_data_length_reads_what_is_there(tmp_path):
    x = _signal(50)
    path = tmp_path / "s.wav"
    readers.write_wav(str(path), x, 8000)
    raw = bytearray(path.read_bytes())
    raw[40:44] = struct.pack("<I", 0xFFFFFFFF)  # a recorder that could not seek back
    path.write_bytes(bytes(raw))
    rec, y = _read_all(path)
    assert y.size == 50


@needs_data
def test_adsb_capture_as_cu8_and_sigmf_gives_the_same_samples():
    rec_raw, a = _read_all(DATA / "adsb_1090MHz_2Msps.cu8", chunk=1 << 16)
    rec_mf, b = _read_all(DATA / "adsb_1090MHz_2Msps.sigmf-meta", chunk=1 << 16)
    assert (rec_mf.fs, rec_mf.center) == (2e6, 1090e6)
    assert rec_raw.fs is None and a.size == rec_raw.num_samples == 356868
    np.testing.assert_array_equal(a, b)
    assert np.abs(a.view(np.float32)).max() <= 127.5 / 128


@needs_data
@pytest.mark.parametrize("name", ["ism_fsk.cf32", "ism_fsk_homematic.cs16", "ism_ook_elektromaten.cs8"])
def test_ism_captures_read_whole(name):
    rec, x = _read_all(DATA / name, chunk=1 << 16)
    assert x.size == (DATA / name).stat().st_size // rec.fmt.sample_bytes
    assert np.isfinite(x.view(np.float32)).all()
