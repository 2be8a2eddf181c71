"""SigMF recordings: every datatype of the standard, multi-capture files,
``core:header_bytes``, and ``.sigmf`` archives, streamed in chunks.

The metadata is checked against the standard's schema by the ``sigmf``
package (``sigmf.validate``); the samples are read here, in chunks into one
reused buffer, because the package maps or loads the whole dataset and an
archive member is read in place (an uncompressed tar keeps it contiguous), so
memory does not grow with the recording. Files that contradict themselves are
refused with the reason, never guessed: a rate that is not positive, an
unknown or ambiguous datatype, captures out of order, or data shorter than
its captures.
"""

from __future__ import annotations

import json
import math
import os
import re
import stat
import tarfile
from dataclasses import dataclass, field
from typing import Any, BinaryIO, Iterator, Optional

import numpy as np
import numpy.typing as npt

from .errors import InputError
from .sample_format import CHUNK_SAMPLES, MAX_META_BYTES, SampleFormat

_DATATYPE = re.compile(r"^([cr])(f32|f64|i32|i16|u32|u16|i8|u8)(_le|_be)?$")


@dataclass(frozen=True)
class Datatype:
    """A SigMF ``core:datatype``: component dtype, complex or real, and the
    raw value of full scale and of zero (offset binary for unsigned)."""

    name: str
    dtype: str
    complex: bool
    full_scale: float
    zero: float

    @property
    def components(self) -> int:
        return 2 if self.complex else 1

    @property
    def sample_bytes(self) -> int:
        return self.components * np.dtype(self.dtype).itemsize


def parse_datatype(name: str) -> Datatype:
    """The datatype named by a ``core:datatype`` string.

    Raises
    ------
    InputError
        For a name outside the standard, or a multi-byte type without its
        ``_le``/``_be`` byte order.
    """
    m = _DATATYPE.fullmatch(name) if isinstance(name, str) else None
    if not m:
        raise InputError(f"SigMF datatype {name!r} is not read: not a datatype of the standard (c or r, then "
                         "f32, f64, i32, i16, u32, u16, i8 or u8, then _le or _be)")
    kind, base, order = m.groups()
    width = int(base[1:]) // 8
    if width == 1 and order:
        raise InputError(f"SigMF datatype {name!r}: 8-bit types have no byte order")
    if width > 1 and not order:
        raise InputError(f"SigMF datatype {name!r} does not say its byte order (_le or _be)")
    letter = {"f": "f", "i": "i", "u": "u"}[base[0]]
    dtype = ("|" if width == 1 else "<" if order == "_le" else ">") + f"{letter}{width}"
    if letter == "f":
        full, zero = 1.0, 0.0
    else:
        bits = 8 * width
        full = float(2 ** (bits - 1))
        zero = full - 0.5 if letter == "u" else 0.0
    return Datatype(name, dtype, kind == "c", full, zero)


@dataclass(frozen=True)
class Capture:
    """One capture segment: where its samples start (in the dataset and in the
    file), how many there are, its centre frequency and its timestamp."""

    index: int
    sample_start: int
    num_samples: int
    byte_offset: int
    frequency: Optional[float]
    datetime: Optional[str]
    header_bytes: int = 0


@dataclass
class SigmfRecording:
    """An opened SigMF recording, read as a stream of complex64 blocks.

    It offers what the command-line tool uses of a raw recording (``name``,
    ``fmt.full_scale``, ``fs``, ``center``, ``num_samples``, ``chunks``) and
    the captures it covers. Real datatypes come out with a zero imaginary part.
    """

    name: str
    datatype: Datatype
    fs: Optional[float]
    path: str
    captures: list[Capture]
    all_captures: list[Capture]
    meta: dict[str, Any] = field(repr=False)
    note: Optional[str] = None

    @property
    def fmt(self) -> SampleFormat:
        return SampleFormat(self.datatype.name, self.datatype.dtype, self.datatype.full_scale, self.datatype.zero)

    @property
    def center(self) -> Optional[float]:
        return self.captures[0].frequency if self.captures else None

    @property
    def num_samples(self) -> int:
        return sum(c.num_samples for c in self.captures)

    @property
    def first_sample(self) -> int:
        return self.captures[0].sample_start if self.captures else 0

    def select(self, index: int) -> "SigmfRecording":
        """The recording of one capture alone."""
        if not 0 <= index < len(self.all_captures):
            raise InputError(f"{self.name}: has no capture {index} (it has {len(self.all_captures)})")
        return SigmfRecording(self.name, self.datatype, self.fs, self.path, [self.all_captures[index]],
                              self.all_captures, self.meta)

    def read(self, capture: Capture, scale: float = 1.0) -> npt.NDArray[np.complex64]:
        """All samples of one capture at once (for short captures and stitching)."""
        parts = list(self._chunks([capture], scale, CHUNK_SAMPLES, copy=True))
        return np.concatenate(parts) if parts else np.empty(0, np.complex64)

    def chunks(self, scale: float = 1.0, chunk_samples: int = CHUNK_SAMPLES) -> Iterator[npt.NDArray[np.complex64]]:
        """Yields complex64 blocks of at most chunk_samples samples, valid until
        the next block is requested (buffers are reused)."""
        return self._chunks(self.captures, scale, chunk_samples, copy=False)

    def _chunks(self, captures: list[Capture], scale: float, chunk_samples: int,
                copy: bool) -> Iterator[npt.NDArray[np.complex64]]:
        dt = self.datatype
        step = dt.sample_bytes
        raw = bytearray(chunk_samples * step)
        out = np.empty(chunk_samples, dtype=np.complex64)
        mult = scale / dt.full_scale
        with open(self.path, "rb") as f:
            for cap in captures:
                f.seek(cap.byte_offset)
                left = cap.num_samples
                while left > 0:
                    count = min(left, chunk_samples)
                    view = memoryview(raw)[: count * step]
                    got = _read_full(f, view)
                    if got < count * step:
                        raise InputError(f"{self.name}: the data ends inside capture {cap.index}")
                    comps = np.frombuffer(raw, dtype=dt.dtype, count=count * dt.components).astype(np.float64)
                    if dt.zero:
                        comps -= dt.zero
                    if mult != 1.0:
                        comps *= mult
                    block = out[:count]
                    if dt.complex:
                        block.real = comps[0::2]
                        block.imag = comps[1::2]
                    else:
                        block.real = comps
                        block.imag = 0.0
                    left -= count
                    yield block.copy() if copy else block


def _read_full(f: BinaryIO, view: memoryview) -> int:
    got = 0
    while got < len(view):
        n = f.readinto(view[got:])  # type: ignore[attr-defined]
        if not n:
            break
        got += n
    return got


def _number(obj: dict[str, Any], key: str, where: str) -> Optional[float]:
    """A finite number, or None when the key is absent (NaN, Infinity and
    integers beyond a double are refused)."""
    v = obj.get(key)
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise InputError(f"{where}: {key} is not a number ({_short(v)})")
    try:
        number = float(v)
    except OverflowError:
        number = math.inf
    if not math.isfinite(number):
        raise InputError(f"{where}: {key} is not a finite number ({_short(v)})")
    return number


def _short(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _count(obj: dict[str, Any], key: str, where: str) -> int:
    v = obj.get(key, 0)
    if isinstance(v, bool) or not isinstance(v, int) or v < 0:
        raise InputError(f"{where}: {key} must be a whole number of at least 0 ({_short(v)})")
    return v


def _validate(meta: Any, where: str, datatype_given: bool = False) -> None:
    """The standard's schema, through the sigmf package (an absent annotations
    list is taken as empty: many recorders leave it out)."""
    import jsonschema
    import sigmf.validate

    if not isinstance(meta, dict):
        raise InputError(f"{where}: SigMF metadata must be a JSON object")
    filled = dict(meta)
    filled.setdefault("annotations", [])
    filled.setdefault("captures", [])
    if isinstance(filled.get("global"), dict):
        glob = dict(filled["global"])
        glob.setdefault("core:version", "1.0.0")
        if datatype_given:  # --format replaces the file's datatype, whatever it says
            glob["core:datatype"] = "cf32_le"
        filled["global"] = glob
    try:
        sigmf.validate.validate(filled)
    except jsonschema.ValidationError as e:
        path = "/".join(str(p) for p in e.absolute_path) or "top level"
        # The schema's message quotes the value: a 400-digit number stays short.
        message = re.sub(r"\d{24,}", lambda m: m.group(0)[:12] + f"...({len(m.group(0))} digits)", e.message)
        raise InputError(f"{where}: not valid SigMF metadata ({path}: {message})") from None


def check_metadata(meta: Any, where: str) -> None:
    """Refuses metadata that the standard's schema does not take (checked by the sigmf package)."""
    _validate(meta, where)


def parse_metadata(meta: Any, where: str, data_bytes: int, data_offset: int = 0,
                   override: Optional[SampleFormat] = None) -> tuple[Datatype, Optional[float], list[Capture]]:
    """Checks a metadata document against its dataset and lays out its captures.

    Parameters
    ----------
    meta : Any
        The parsed ``.sigmf-meta`` JSON.
    where : str
        Name for messages.
    data_bytes : int
        Size of the dataset, bytes.
    data_offset : int
        Where the dataset starts in its file (inside an archive), bytes.
    override : SampleFormat, optional
        A complex raw format that replaces ``core:datatype`` (``--format``).

    Returns
    -------
    (Datatype, float or None, list of Capture)
        The datatype, the sample rate, the captures in order.

    Raises
    ------
    InputError
        For invalid or self-contradicting metadata.
    """
    _check_depth(meta, where)
    glob_in = meta.get("global") if isinstance(meta, dict) else None
    if not isinstance(glob_in, dict):
        raise InputError(f"{where}: has no \"global\" object")
    dt_name = glob_in.get("core:datatype")
    if override is None:
        if dt_name is None:
            raise InputError(f"{where}: has no core:datatype")
        try:
            parse_datatype(dt_name)
        except InputError as e:
            raise InputError(f"{where}: {e}") from None
    _number(glob_in, "core:sample_rate", where)
    _validate(meta, where, datatype_given=override is not None)
    glob = meta["global"]
    if override is not None:
        dt = Datatype(override.name, override.dtype, True, override.full_scale, override.center)
    else:
        dt = parse_datatype(glob["core:datatype"])
    fs = _number(glob, "core:sample_rate", where)
    if fs is not None and not (np.isfinite(fs) and fs > 0):
        raise InputError(f"{where}: core:sample_rate {fs:g} is not a positive rate")
    channels = glob.get("core:num_channels", 1)
    if channels != 1:
        raise InputError(f"{where}: {channels} interleaved channels are not read; split them into a collection")
    trailing = _count(glob, "core:trailing_bytes", where)
    raw_caps = meta.get("captures") or [{"core:sample_start": 0}]
    step = dt.sample_bytes
    end = data_bytes - trailing
    if end < 0:
        raise InputError(f"{where}: core:trailing_bytes {trailing} is more than the {data_bytes} data bytes")
    starts: list[tuple[int, int, Optional[float], Optional[str], int]] = []
    header_total = 0
    for i, c in enumerate(raw_caps):
        start = _count(c, "core:sample_start", where)
        if starts and start <= starts[-1][0]:
            raise InputError(f"{where}: capture {i} starts at sample {start}, not after capture {i - 1} "
                             f"(sample {starts[-1][0]}): captures must be in ascending order")
        header = _count(c, "core:header_bytes", where)
        header_total += header
        dtime = c.get("core:datetime")
        starts.append((start, header_total + start * step, _number(c, "core:frequency", where),
                       dtime if isinstance(dtime, str) else None, header))
    captures: list[Capture] = []
    for i, (start, offset, freq, dtime, header) in enumerate(starts):
        if offset > end or (offset == end and i + 1 < len(starts)):
            raise InputError(f"{where}: capture {i} starts at sample {start} (byte {offset}), but the data holds "
                             f"only {end} bytes: the data is shorter than its captures")
        if i + 1 < len(starts):
            nxt_start, nxt_offset = starts[i + 1][0], starts[i + 1][1]
            count = nxt_start - start
            if offset + count * step + starts[i + 1][4] != nxt_offset or nxt_offset > end:
                raise InputError(f"{where}: capture {i + 1} starts beyond the end of the data "
                                 f"({end} bytes): the data is shorter than its captures")
        else:
            left = end - offset
            if left % step:
                raise InputError(f"{where}: the last capture holds {left} bytes, not a whole number of "
                                 f"{dt.name} samples ({step} bytes each)")
            count = left // step
        captures.append(Capture(i, start, count, data_offset + offset, freq, dtime, header))
    if sum(c.num_samples for c in captures) == 0:
        raise InputError(f"{where}: holds no samples")
    return dt, fs, captures


#: Levels of nesting a metadata document may have. The standard's own objects
#: need four (document, list, annotation, an extension's value); anything far
#: deeper is refused before a recursive walk (the schema check, the JSON
#: writer of --annotate) can run out of stack on it.
MAX_META_DEPTH = 64


def _check_depth(doc: Any, where: str) -> None:
    """Refuses a document nested deeper than MAX_META_DEPTH (walked without
    recursion)."""
    stack: list[tuple[Any, int]] = [(doc, 1)]
    while stack:
        node, depth = stack.pop()
        if depth > MAX_META_DEPTH:
            raise InputError(f"{where}: SigMF metadata nested more than {MAX_META_DEPTH} levels deep")
        if isinstance(node, dict):
            stack.extend((v, depth + 1) for v in node.values())
        elif isinstance(node, list):
            stack.extend((v, depth + 1) for v in node)


def _sigmf_pair(path: str) -> tuple[str, str]:
    for ext in (".sigmf-meta", ".sigmf-data"):
        if path.endswith(ext):
            base = path[: -len(ext)]
            return base + ".sigmf-meta", base + ".sigmf-data"
    return path + ".sigmf-meta", path + ".sigmf-data"


def _load_json(data: bytes, where: str) -> Any:
    if len(data) > MAX_META_BYTES:
        raise InputError(f"{where}: SigMF metadata larger than {MAX_META_BYTES >> 20} MiB")
    try:
        return json.loads(data.decode("utf-8"))
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise InputError(f"{where}: not valid SigMF metadata JSON ({e})") from None
    except RecursionError:
        raise InputError(f"{where}: SigMF metadata nested too deeply") from None
    except ValueError as e:  # e.g. an integer of more digits than Python converts
        raise InputError(f"{where}: not usable SigMF metadata JSON ({e})") from None


def _read_meta_file(meta_path: str) -> Any:
    """The parsed metadata: a regular file (not /dev/zero, not a pipe) of at
    most MAX_META_BYTES, read no further than that."""
    try:
        with open(meta_path, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                raise InputError(f"{meta_path}: SigMF metadata is not a regular file")
            raw = f.read(MAX_META_BYTES + 1)
    except OSError as e:
        raise InputError(f"{meta_path}: cannot read the SigMF metadata ({e.strerror or e})") from None
    return _load_json(raw, meta_path)


def read_metadata(meta_path: str) -> dict[str, Any]:
    """A ``.sigmf-meta`` file's document, under the same limits as when a
    recording is opened (a regular file of bounded size, finite numbers, bounded
    nesting), for writers that start from the user's metadata.

    Raises
    ------
    InputError
        When the file breaks one of those limits or is not a JSON object.
    """
    meta = _read_meta_file(meta_path)
    _check_depth(meta, meta_path)
    if not isinstance(meta, dict):
        raise InputError(f"{meta_path}: SigMF metadata must be a JSON object")
    return meta


def open_sigmf(path: str, override: Optional[SampleFormat] = None) -> SigmfRecording:
    """Opens a SigMF recording: a ``.sigmf-meta``/``.sigmf-data`` pair (either
    name, or the base name), or a ``.sigmf`` archive.

    When the captures are all at one centre frequency (or give none) the
    recording covers them all; otherwise it covers the first, and ``note``
    says so (:meth:`SigmfRecording.select` picks another; stitching uses them
    all).

    Raises
    ------
    InputError
        When files are missing or the metadata is invalid or contradicts the
        data.
    """
    if path.lower().endswith(".sigmf"):
        meta, data_path, offset, size, where = _open_archive(path)
    else:
        meta_path, data_path = _sigmf_pair(path)
        if not os.path.exists(meta_path):
            raise InputError(f"{meta_path}: SigMF metadata file not found")
        meta = _read_meta_file(meta_path)
        glob = meta.get("global") if isinstance(meta, dict) else None
        dataset = glob.get("core:dataset") if isinstance(glob, dict) else None
        if dataset is not None:
            if not isinstance(dataset, str) or not dataset or os.path.basename(dataset) != dataset \
                    or dataset in (".", ".."):
                raise InputError(f"{meta_path}: core:dataset {dataset!r} must be a file name beside the metadata")
            data_path = os.path.join(os.path.dirname(meta_path), dataset)
        if not os.path.exists(data_path):
            raise InputError(f"{data_path}: SigMF data file not found")
        if os.path.isdir(data_path):
            raise InputError(f"{data_path}: is a directory, not a SigMF dataset")
        offset, size, where = 0, os.path.getsize(data_path), meta_path
    dt, fs, caps = parse_metadata(meta, where, size, offset, override)
    rec = SigmfRecording(data_path if not path.lower().endswith(".sigmf") else path, dt, fs, data_path, caps, caps,
                         meta)
    centers = {c.frequency for c in caps}
    if len(centers) > 1:
        rec.captures = [caps[0]]
        rec.note = (f"{where}: {len(caps)} captures at different centre frequencies; reading capture 0 "
                    f"(centre {caps[0].frequency:g} Hz) only")
    return rec


def _open_archive(path: str) -> tuple[Any, str, int, int, str]:
    """(metadata, file, data offset, data bytes, name) of the first recording
    in an uncompressed SigMF archive (tar)."""
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    try:
        with tarfile.open(path, "r:") as tar:
            members = tar.getmembers()
            metas = sorted((m for m in members if m.isfile() and m.name.endswith(".sigmf-meta")),
                           key=lambda m: m.name)
            if not metas:
                raise InputError(f"{path}: the archive holds no .sigmf-meta file")
            meta_member = metas[0]
            base = meta_member.name[: -len(".sigmf-meta")]
            meta_file = tar.extractfile(meta_member)
            assert meta_file is not None
            meta = _load_json(meta_file.read(MAX_META_BYTES + 1), f"{path}:{meta_member.name}")
            data = next((m for m in members if m.isfile() and m.name == base + ".sigmf-data"), None)
            if data is None:
                raise InputError(f"{path}: the archive has no {base}.sigmf-data for {meta_member.name}")
            if data.sparse:
                raise InputError(f"{path}: {data.name} is stored sparse; re-create the archive")
            return meta, path, data.offset_data, data.size, f"{path}:{meta_member.name}"
    except tarfile.ReadError:
        raise InputError(f"{path}: not an uncompressed SigMF archive (tar)") from None
