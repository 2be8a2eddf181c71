"""SigMF metadata that no recorder writes: non-finite or absurd numbers, deep
nesting, and metadata files that are devices or huge. Each is refused with one
short line (quenra-specan: exit 2), before any sample is read."""

from __future__ import annotations

import io
import os
import tarfile
from pathlib import Path

import numpy as np
import pytest

from quenra.cli import command as cli
from quenra.io import sigmf_io
from quenra.io.readers import MAX_META_BYTES, InputError

HUGE_INT = "1" + "0" * 400  # 10^400: parses as a Python int, fits nothing


def _meta_text(rate: str = "1e6", start: str = "0", freq: str = "100e6", extra: str = "") -> str:
    return ('{"global": {"core:datatype": "cf32_le", "core:sample_rate": %s, "core:version": "1.2.0"%s}, '
            '"captures": [{"core:sample_start": %s, "core:frequency": %s}], "annotations": []}'
            % (rate, extra, start, freq))


@pytest.fixture
def pair(tmp_path: Path) -> Path:
    np.zeros(1024, np.complex64).tofile(tmp_path / "r.sigmf-data")
    return tmp_path / "r.sigmf-meta"


def _refusal(path: Path) -> str:
    with pytest.raises(InputError) as info:
        sigmf_io.open_sigmf(str(path))
    message = str(info.value)
    # One line, and short once the file's name is told: no 400-digit number.
    assert "\n" not in message and len(message.replace(str(path), "")) < 160, message
    return message


@pytest.mark.parametrize("key", ["core:sample_rate", "core:sample_start", "core:frequency"])
@pytest.mark.parametrize("value", ["NaN", "Infinity", "-Infinity", "1e400", HUGE_INT, "-" + HUGE_INT, "1e300"])
def test_non_finite_or_absurd_numbers_are_refused_in_one_line(pair: Path, key: str, value: str) -> None:
    field = {"core:sample_rate": "rate", "core:sample_start": "start", "core:frequency": "freq"}[key]
    pair.write_text(_meta_text(**{field: value}))
    assert key in _refusal(pair)


def test_the_same_numbers_written_sanely_are_read(pair: Path) -> None:
    pair.write_text(_meta_text())
    rec = sigmf_io.open_sigmf(str(pair))
    assert (rec.fs, rec.center, rec.num_samples) == (1e6, 100e6, 1024)


@pytest.mark.parametrize("depth", [sigmf_io.MAX_META_DEPTH + 1, 900, 100_000])
def test_deeply_nested_metadata_is_refused(pair: Path, depth: int) -> None:
    # Nesting in an extension's value, which the schema allows anywhere.
    pair.write_text(_meta_text(extra=', "x:deep": ' + "[" * depth + "]" * depth))
    assert "nested" in _refusal(pair)


def test_nesting_a_real_extension_uses_is_read(pair: Path) -> None:
    pair.write_text(_meta_text(extra=', "core:extensions": [{"name": "x", "version": "1.0.0", "optional": true}], "x:info": {"a": [{"b": [1, 2]}]}'))
    assert sigmf_io.open_sigmf(str(pair)).fs == 1e6


def test_metadata_that_is_a_device_or_huge_is_refused_without_reading_it(pair: Path) -> None:
    pair.symlink_to("/dev/zero")
    assert "not a regular file" in _refusal(pair)
    pair.unlink()
    with open(pair, "wb") as f:  # sparse: a huge file that costs no disk
        f.truncate(MAX_META_BYTES + 1)
    assert "larger than" in _refusal(pair)
    assert MAX_META_BYTES >= 16 << 20  # big annotation lists still fit


def test_an_archive_whose_metadata_is_huge_is_refused(tmp_path: Path) -> None:
    path = tmp_path / "a.sigmf"
    with tarfile.open(path, "w") as tar:
        for name, size in (("a/a.sigmf-meta", MAX_META_BYTES + 1), ("a/a.sigmf-data", 8)):
            info = tarfile.TarInfo(name)
            info.size = size
            tar.addfile(info, io.BytesIO(b" " * size))
    with pytest.raises(InputError, match="larger than"):
        sigmf_io.open_sigmf(str(path))


@pytest.mark.parametrize("meta", [_meta_text(rate="NaN"), _meta_text(freq="1e400"), _meta_text(start=HUGE_INT),
                                  _meta_text(extra=', "x:deep": ' + "[" * 5000 + "]" * 5000)])
def test_quenra_specan_says_one_line_and_exits_2(pair: Path, meta: str) -> None:
    pair.write_text(meta)
    err = io.StringIO()
    rc = cli.main([str(pair), "--no-plots", "--quiet"], stdout=io.StringIO(), stderr=err)
    assert rc == 2
    lines = err.getvalue().splitlines()
    assert len(lines) == 1 and lines[0].startswith("quenra-specan: error: "), lines
    assert len(lines[0].replace(str(pair), "")) < 180, lines


def test_annotate_reads_the_metadata_through_the_same_limits(pair: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """--annotate starts from the input's metadata: read again, it is held to
    the same checks (here: it became a device between the two reads)."""
    pair.write_text(_meta_text())
    real = sigmf_io.open_sigmf

    def swap(path: str, override: object = None) -> sigmf_io.SigmfRecording:
        rec = real(path)
        os.unlink(pair)
        os.symlink("/dev/zero", pair)
        return rec

    monkeypatch.setattr(sigmf_io, "open_sigmf", swap)
    err = io.StringIO()
    rc = cli.main([str(pair), "--no-plots", "--quiet", "--annotate"], stdout=io.StringIO(), stderr=err)
    assert rc == 2 and "not a regular file" in err.getvalue(), err.getvalue()
    assert not list(pair.parent.glob("*.annotated*"))
