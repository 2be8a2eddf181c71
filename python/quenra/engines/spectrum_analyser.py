"""Measurement-grade spectrum analyser: :class:`SpectrumAnalyser`.

A spur-free chain (double-precision oscillator, half-band decimation with at
least 130 dB of stopband wherever anything could fold into the display, no
quantiser) followed by a window chosen independently of the resolution
bandwidth, detectors over display points, trace modes and units.
"""

from __future__ import annotations

from types import TracebackType
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from quenra import native
from quenra.analyzer import SpectrumAnalyserCore

WINDOWS: Dict[str, int] = {
    "rect": 0,
    "hann": 1,
    "blackman-harris": 2,
    "flattop": 3,
    "kaiser": 4,
    "gaussian": 5,
}
DETECTORS: Dict[str, int] = {"peak": 0, "negpeak": 1, "sample": 2, "rms": 3, "average": 4}
TRACES: Dict[str, int] = {"write": 0, "average": 1, "logaverage": 2, "maxhold": 3, "minhold": 4}
UNITS: Dict[str, int] = {"dbfs": 0, "dbfs-hz": 1, "dbm": 2, "dbm-hz": 3}

#: Raw IQ component types that :meth:`SpectrumAnalyser.execute_iq` reads (kind, bytes):
#: the library's IQ_CF32, IQ_CU8, IQ_CS8 and IQ_CS16.
IQ_FORMATS: Dict[Tuple[str, int], int] = {("f", 4): 0, ("u", 1): 1, ("i", 1): 2, ("i", 2): 3}

#: Kaiser beta used when ``window="kaiser"`` and no beta is given
#: (sidelobes near -130 dB).
DEFAULT_KAISER_BETA = 18.0

CalTable = Union[npt.ArrayLike, Sequence[Tuple[float, float]]]


def plan(fs: float, *, span: Optional[float] = None, rbw: Optional[float] = None, window: str = "blackman-harris",
         kaiser_beta: Optional[float] = None, overlap: Optional[float] = None, points: Optional[int] = None,
         center: float = 0.0) -> "native.AnalyserPlan":
    """What :class:`SpectrumAnalyser` would build from these settings, asked of
    the library without building it (nothing is allocated): ``fs_out``,
    ``rbw`` (realised), ``enbw_bins``, ``bin_hz``, ``decimation``,
    ``segment``, ``nfft``, ``hop``, ``points``, ``memory``, ``delay``.

    Raises
    ------
    ValueError
        With the analyser's reason, for settings it refuses.
    """
    p, why = native.analyser_plan(_number("fs", fs), 0.0 if span is None else _number("span", span),
                                  0.0 if rbw is None else _number("rbw", rbw), _choice("window", window, WINDOWS),
                                  DEFAULT_KAISER_BETA if kaiser_beta is None else _number("kaiser_beta", kaiser_beta),
                                  overlap, 0 if points is None else _count("points", points),
                                  _number("center", center))
    if p is None:
        raise ValueError(why)
    return p


def window_values(window: str, n: int, kaiser_beta: float = DEFAULT_KAISER_BETA) -> "npt.NDArray[np.float64]":
    """The n-point periodic window the analyser applies (its float values, in float64).

    Raises
    ------
    ValueError
        For a window the analyser does not have, or a Kaiser beta outside [0, 50].
    """
    w = native.analyser_window(_choice("window", window, WINDOWS), _count("n", n), _number("kaiser_beta", kaiser_beta))
    if w is None:
        raise ValueError(f"no analyser window {window!r} of beta {kaiser_beta:g}")
    return w.astype(np.float64)


def _choice(name: str, value: str, table: Dict[str, int]) -> int:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, got {type(value).__name__}")
    try:
        return table[value]
    except KeyError:
        raise ValueError(f"{name} must be one of {', '.join(table)}; got {value!r}") from None


def _number(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    return float(value)


def _count(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    return int(value)


def _cal_arrays(cal: CalTable) -> Tuple["npt.NDArray[np.float64]", "npt.NDArray[np.float64]"]:
    table = np.asarray(cal, dtype=np.float64)
    if table.ndim != 2 or table.shape[1] != 2 or table.shape[0] < 1:
        raise ValueError("cal must be a table of (freq_hz, gain_db) rows")
    return np.ascontiguousarray(table[:, 0]), np.ascontiguousarray(table[:, 1])


class SpectrumAnalyser:
    """Spectrum analyser with numbers a user can trust across the whole span.

    Parameters
    ----------
    fs : float
        Input sample rate, S/s.
    span : float, optional
        Display width in Hz; default ``fs``, the whole band (no decimation).
    center : float, default 0.0
        Display center in Hz relative to the input's center frequency
        (``centre=``, the former spelling, is accepted too).
    rbw : float, optional
        Requested resolution (noise) bandwidth in Hz; default ``span / 500``.
        The realised value, within 0.5 %, is the :attr:`rbw` property.
    window : {"rect", "hann", "blackman-harris", "flattop", "kaiser", "gaussian"}
        Analysis window, independent of the RBW (the segment length realises
        the RBW). Default Blackman-Harris: sidelobes at -92 dB.
    kaiser_beta : float, optional
        Beta of the Kaiser window (default 18, sidelobes near -130 dB).
    overlap : float, optional
        Fraction of a segment shared with the next, in [0, 1); default per
        window (rect 0, Hann 0.5, Blackman-Harris 0.661, flat-top 0.8,
        Kaiser and Gaussian 0.75).
    points : int, optional
        Display points (>= 2); default one per transform bin across the span.
    detector : {"peak", "negpeak", "sample", "rms", "average"}
        How the bins falling into one point are combined (rms: power mean;
        average: mean magnitude).
    trace : {"write", "average", "logaverage", "maxhold", "minhold"}
        Trace mode over frames. ``average`` is a power average over
        ``averages`` frames, exponential after that; ``logaverage`` the same
        on dB values.
    averages : int, default 1
        Frames of the average.
    unit : {"dbfs", "dbfs-hz", "dbm", "dbm-hz"}
        A complex tone of amplitude 1 reads 0 dBFS. dBm units need
        ``ref_dbm`` or ``cal``.
    ref_dbm : float, optional
        Level of 0 dBFS in dBm.
    cal : array_like, optional
        Rows (freq_hz, gain_db), frequency relative to the input's center,
        increasing; the gain (linear in dB between rows, held beyond the
        ends) is added after detection in dBm units.
    start : int, default 0
        Absolute index of the first input sample. Frames whose history
        reaches before it are never emitted; every later frame is bit for
        bit the frame of a serial run from 0.

    Raises
    ------
    ValueError
        With the reason, for an out-of-range parameter.
    TypeError
        For a parameter of the wrong type.

    Examples
    --------
    >>> import numpy as np
    >>> from quenra import SpectrumAnalyser
    >>> sa = SpectrumAnalyser(2.048e6, span=200e3, rbw=1e3, window="kaiser", kaiser_beta=20.0)
    >>> sa.fs_out, sa.decimation, round(sa.rbw / 1e3, 2)
    (256000.0, 8, 1.0)
    >>> float(sa.frequencies[0]), float(sa.frequencies[-1])
    (-100000.0, 100000.0)
    >>> n = np.arange(200_000)
    >>> tone = (0.5 * np.exp(2j * np.pi * 25e3 / 2.048e6 * n)).astype(np.complex64)
    >>> frames = sa.execute(tone)
    >>> frames.shape[1] == sa.points, frames.dtype
    (True, dtype('float32'))
    >>> abs(float(sa.frequencies[frames[-1].argmax()]) - 25e3) < sa.rbw
    True
    >>> round(float(frames[-1].max()), 2)  # amplitude 0.5: -6.02 dBFS
    -6.02
    """

    def __init__(
        self,
        fs: float,
        *,
        span: Optional[float] = None,
        center: Optional[float] = None,
        rbw: Optional[float] = None,
        window: str = "blackman-harris",
        kaiser_beta: Optional[float] = None,
        overlap: Optional[float] = None,
        points: Optional[int] = None,
        detector: str = "peak",
        trace: str = "write",
        averages: int = 1,
        unit: str = "dbfs",
        ref_dbm: Optional[float] = None,
        cal: Optional[CalTable] = None,
        start: int = 0,
        centre: Optional[float] = None,
    ) -> None:
        if centre is not None:
            if center is not None:
                raise TypeError("give center or centre (its former spelling), not both")
            center = centre
        center_v = 0.0 if center is None else _number("center", center)
        fs_v = _number("fs", fs)
        span_v = 0.0 if span is None else _number("span", span)
        if span is not None and not span_v > 0.0:
            raise ValueError("span must be in (0, fs]")
        rbw_v = 0.0 if rbw is None else _number("rbw", rbw)
        if rbw is not None and not rbw_v > 0.0:
            raise ValueError("rbw must be finite and > 0")
        if kaiser_beta is not None and window != "kaiser":
            raise ValueError("kaiser_beta applies to window='kaiser' only")
        beta = DEFAULT_KAISER_BETA if kaiser_beta is None else _number("kaiser_beta", kaiser_beta)
        ov = -1.0 if overlap is None else _number("overlap", overlap)
        if overlap is not None and not 0.0 <= ov < 1.0:
            raise ValueError("overlap must be in [0, 1)")
        pts = 0 if points is None else _count("points", points)
        if points is not None and pts < 2:
            raise ValueError("points must be >= 2")
        unit_v = _choice("unit", unit, UNITS)
        dbm = unit in ("dbm", "dbm-hz")
        if dbm and ref_dbm is None and cal is None:
            raise ValueError(f"unit {unit!r} needs ref_dbm or cal")
        if not dbm and (ref_dbm is not None or cal is not None):
            raise ValueError("ref_dbm and cal need unit 'dbm' or 'dbm-hz'")
        ref = 0.0 if ref_dbm is None else _number("ref_dbm", ref_dbm)
        cal_f: Optional["npt.NDArray[np.float64]"] = None
        cal_g: Optional["npt.NDArray[np.float64]"] = None
        if cal is not None:
            cal_f, cal_g = _cal_arrays(cal)
        self._window = window
        self._detector = detector
        self._trace = trace
        self._unit = unit
        self._core = SpectrumAnalyserCore(
            fs_v,
            span=span_v,
            centre=center_v,
            rbw=rbw_v,
            window=_choice("window", window, WINDOWS),
            kaiser_beta=beta,
            overlap=ov,
            points=pts,
            detector=_choice("detector", detector, DETECTORS),
            trace=_choice("trace", trace, TRACES),
            averages=_count("averages", averages),
            unit=unit_v,
            ref_dbm=ref,
            cal_freq=cal_f,
            cal_gain=cal_g,
            start=_count("start", start),
        )
        self._fs = fs_v
        self._points = int(self._core.points)
        self._last_flags: "npt.NDArray[np.bool_]" = np.zeros(0, dtype=bool)

    # -- streaming ---------------------------------------------------------

    def execute(self, x: npt.ArrayLike, out: Optional["npt.NDArray[np.float32]"] = None
                ) -> "npt.NDArray[np.float32]":
        """Feed samples; return every frame they complete.

        Parameters
        ----------
        x : array_like
            1-D complex samples (converted to complex64), any length; the
            frames do not depend on how a stream is split into calls.
        out : numpy.ndarray, optional
            C-contiguous float32 (rows, points) with rows >= :meth:`max_frames`
            of x: the frames are written there and a view of it is returned.

        Returns
        -------
        numpy.ndarray
            float32, shape (n_frames, points); n_frames may be 0. Flags of
            these frames are in :attr:`last_flags`.

        Examples
        --------
        >>> import numpy as np
        >>> from quenra import SpectrumAnalyser
        >>> sa = SpectrumAnalyser(1e6, rbw=10e3)
        >>> sa.execute(np.zeros(10, np.complex64)).shape
        (0, 241)
        >>> frames = sa.execute(np.zeros(100_000, np.complex64))
        >>> frames.shape[0] > 100, bool((frames == -200).all())
        (True, True)
        """
        data = self._samples(x)
        core = self._core
        cap = int(core.max_frames(data.size))
        dst = self._room(out, cap, np.float32, "out")
        flags = np.zeros(cap, dtype=np.uint8)
        got = int(core.execute(data, dst, flags))
        self._last_flags = flags[:got].astype(bool)
        return dst[:got]

    def max_frames(self, n: int) -> int:
        """Frames the next n input samples complete (the rows :meth:`execute` returns for them)."""
        return int(self._core.max_frames(_count("n", n)))

    def _room(self, given: Optional[np.ndarray], cap: int, dtype: Any, name: str) -> np.ndarray:
        if given is None:
            return np.empty((cap, self._points), dtype=dtype)
        if (not isinstance(given, np.ndarray) or given.dtype != dtype or given.ndim != 2
                or given.shape[1] != self._points or given.shape[0] < cap or not given.flags.c_contiguous
                or not given.flags.writeable):
            raise ValueError(f"{name} must be a writable C-contiguous {np.dtype(dtype).name} array of shape "
                             f"(>= {cap}, {self._points})")
        return given[:cap]

    def execute_power(
        self, x: npt.ArrayLike, out: Optional["npt.NDArray[np.float32]"] = None,
        power: Optional["npt.NDArray[np.float64]"] = None
    ) -> Tuple["npt.NDArray[np.float32]", "npt.NDArray[np.float64]"]:
        """:meth:`execute`, and the detected power of every point of those frames.

        Returns
        -------
        (frames, power) : tuple of numpy.ndarray
            ``frames`` as :meth:`execute` returns them (bit for bit); ``power``
            float64 of the same shape: each frame's detected power, linear (a
            complex tone of amplitude 1 reads 1.0), before the unit offset, the
            -200 dB floor and the trace. ``levels(power[k])`` is frame k with
            ``trace="write"``. ``out`` and ``power`` may be given as for
            :meth:`execute`'s ``out`` (float64 for ``power``).

        Examples
        --------
        >>> import numpy as np
        >>> from quenra import SpectrumAnalyser
        >>> sa = SpectrumAnalyser(1e6, rbw=10e3, window="flattop")
        >>> tone = (0.5 * np.exp(2j * np.pi * 0.1 * np.arange(20_000))).astype(np.complex64)
        >>> frames, power = sa.execute_power(tone)
        >>> abs(float(power[-1].max()) - 0.25) < 1e-3  # amplitude 0.5
        True
        >>> bool((sa.levels(power) == frames).all())
        True
        """
        data = self._samples(x)
        core = self._core
        cap = int(core.max_frames(data.size))
        dst = self._room(out, cap, np.float32, "out")
        pw = self._room(power, cap, np.float64, "power")
        flags = np.zeros(cap, dtype=np.uint8)
        got = int(core.execute_power(data, dst, pw, flags))
        self._last_flags = flags[:got].astype(bool)
        return dst[:got], pw[:got]

    def execute_iq(self, raw: np.ndarray, center: float = 0.0, mult: float = 1.0,
                   out: Optional["npt.NDArray[np.float32]"] = None, sums: Optional["PowerSums"] = None
                   ) -> "npt.NDArray[np.float32]":
        """:meth:`execute` on a recording's raw codes, converted on the way in.

        ``raw`` is a 1-D array of interleaved components (real, imaginary) of a
        type in :data:`IQ_FORMATS`, native byte order; each becomes
        ``(float32(v) - center) * mult`` in float32 (that order), the samples
        :meth:`execute` is given bit for bit, without a converted copy of the
        block. With ``sums``, every returned frame whose points are all finite
        adds its detected power to ``sums`` (flagged frames to their own sum).

        Examples
        --------
        >>> import numpy as np
        >>> from quenra import SpectrumAnalyser
        >>> codes = np.random.default_rng(1).integers(0, 256, 40_000).astype(np.uint8)
        >>> a, b = SpectrumAnalyser(1e6, rbw=10e3), SpectrumAnalyser(1e6, rbw=10e3)
        >>> x = ((codes.astype(np.float32) - np.float32(127.5)) * np.float32(1 / 128)).view(np.complex64)
        >>> bool((a.execute_iq(codes, 127.5, 1 / 128) == b.execute(x)).all())
        True
        """
        if not isinstance(raw, np.ndarray) or raw.ndim != 1 or raw.size % 2:
            raise ValueError("raw must be a 1-D array of interleaved components")
        fmt = IQ_FORMATS.get((raw.dtype.kind, raw.dtype.itemsize))
        if fmt is None or not raw.dtype.isnative:
            raise TypeError(f"raw components must be float32, uint8, int8 or int16 in native order, "
                            f"not {raw.dtype}")
        data = np.ascontiguousarray(raw)
        core = self._core
        cap = int(core.max_frames(data.size // 2))
        dst = self._room(out, cap, np.float32, "out")
        flags = np.zeros(cap, dtype=np.uint8)
        if sums is None:
            got = int(core.execute_iq(data, fmt, center, mult, dst, flags, None, None))
        else:
            if sums.sums.shape != (2, self._points):
                raise ValueError(f"sums are for {sums.sums.shape[1]} points, not {self._points}")
            got = int(core.execute_iq(data, fmt, center, mult, dst, flags, sums.sums, sums.counts))
        self._last_flags = flags[:got].astype(bool)
        return dst[:got]

    def levels(self, power: npt.ArrayLike) -> "npt.NDArray[np.float32]":
        """Levels of detected powers, as :meth:`execute` writes a frame's points.

        ``power`` holds one value per point (shape (points,) or (n, points));
        the result is float32 of the same shape: 10 log10 of the power (floored
        at 1e-20) plus the unit's offset at each point, computed by the
        analyser itself, so a power average folded outside it reads as the
        analyser's own levels on every machine.
        """
        p = np.ascontiguousarray(power, dtype=np.float64)
        if p.shape[-1:] != (self._points,) or p.ndim not in (1, 2):
            raise ValueError(f"power must have shape (points,) or (n, points) with points = {self._points}")
        out = np.empty(p.shape, np.float32)
        for row, dst in zip(p.reshape(-1, self._points), out.reshape(-1, self._points)):
            self._core.levels(row, dst)
        return out

    def _samples(self, x: npt.ArrayLike) -> "npt.NDArray[np.complex64]":
        arr = np.asarray(x)
        if arr.dtype.kind not in "biufc":
            raise TypeError(f"x must hold numbers, got dtype {arr.dtype}")
        if arr.ndim != 1:
            raise ValueError(f"x must be 1-D, got {arr.ndim} dimensions")
        return np.ascontiguousarray(arr, dtype=np.complex64)

    def reset(self) -> None:
        """Return to the state just after creation (position ``start``)."""
        self._core.reset()

    def retune(self, center: float) -> None:
        """Move the display center (Hz); no frame mixes the two tunings.

        Raises
        ------
        ValueError
            When the display would leave the input band.
        """
        self._core.retune(_number("center", center))

    def frame_end(self, k: int) -> int:
        """Absolute input index one past the last sample frame ``k`` depends on."""
        return int(self._core.frame_end(_count("k", k)))

    def get_state(self) -> bytes:
        """The analyser's streaming state as a blob (restores into an identically built one)."""
        return bytes(self._core.get_state())

    def set_state(self, blob: bytes) -> None:
        """Restore a :meth:`get_state` blob.

        Raises
        ------
        TypeError
            When blob is not bytes.
        ValueError
            When its size or content does not fit this analyser.
        """
        self._core.set_state(blob)

    def close(self) -> None:
        """Release the C analyser; later calls raise RuntimeError."""
        self._core.close()

    def __enter__(self) -> "SpectrumAnalyser":
        return self

    def __exit__(
        self,
        exc_type: Optional[type],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    # -- properties --------------------------------------------------------

    @property
    def fs(self) -> float:
        """Input rate, S/s."""
        return self._fs

    @property
    def span(self) -> float:
        """Display width, Hz."""
        return float(self._core.span)

    @property
    def center(self) -> float:
        """Display center relative to the input's center, Hz (follows retune)."""
        return float(self._core.centre)

    @property
    def centre(self) -> float:
        """:attr:`center`, by its former spelling."""
        return self.center

    @property
    def rbw(self) -> float:
        """Realised resolution (noise) bandwidth, Hz."""
        return float(self._core.rbw)

    @property
    def window(self) -> str:
        """Window name."""
        return self._window

    @property
    def overlap(self) -> float:
        """Realised overlap fraction (1 - hop / segment at fs_out)."""
        return float(self._core.overlap)

    @property
    def points(self) -> int:
        """Display points per frame."""
        return self._points

    @property
    def detector(self) -> str:
        """Detector name."""
        return self._detector

    @property
    def trace(self) -> str:
        """Trace mode name."""
        return self._trace

    @property
    def unit(self) -> str:
        """Unit name."""
        return self._unit

    @property
    def frequencies(self) -> "npt.NDArray[np.float64]":
        """Point frequencies, Hz relative to the input's center: exactly
        ``linspace(center - span/2, center + span/2, points)``."""
        return np.frombuffer(self._core.frequencies(), dtype=np.float64).copy()

    @property
    def point_bins(self) -> Tuple["npt.NDArray[np.int64]", "npt.NDArray[np.int64]"]:
        """(lo, hi): display point i combines transform bins ``lo[i] .. hi[i] - 1``
        (its detector's bins), counted from the lowest bin any point uses."""
        both = np.frombuffer(self._core.point_bins(), dtype=np.uint32).astype(np.int64)
        return both[: both.size // 2], both[both.size // 2:]

    @property
    def fs_out(self) -> float:
        """Rate into the transform, S/s."""
        return float(self._core.fs_out)

    @property
    def decimation(self) -> int:
        """fs / fs_out (a power of two)."""
        return int(self._core.decimation)

    @property
    def segment(self) -> int:
        """Transform input length, samples at fs_out."""
        return int(self._core.segment)

    @property
    def nfft(self) -> int:
        """Zero-padded transform length."""
        return int(self._core.nfft)

    @property
    def hop(self) -> int:
        """Input samples between successive frames."""
        return int(self._core.hop)

    @property
    def delay(self) -> int:
        """Group delay of the chain, input samples."""
        return int(self._core.delay)

    @property
    def memory(self) -> int:
        """Input samples of history a frame needs before its own segment."""
        return int(self._core.memory)

    @property
    def frames(self) -> int:
        """Global index of the next frame to be emitted."""
        return int(self._core.frames)

    @property
    def position(self) -> int:
        """Absolute index of the next input sample."""
        return int(self._core.position)

    @property
    def nonfinite(self) -> int:
        """Non-finite input samples replaced by 0 so far."""
        return int(self._core.nonfinite)

    @property
    def last_flags(self) -> "npt.NDArray[np.bool_]":
        """Per frame of the last call: True where its history held non-finite input."""
        return self._last_flags


class PowerSums:
    """Detected powers summed over frames by :meth:`SpectrumAnalyser.execute_iq`.

    Row 0 of ``sums`` is the sum over clean frames, row 1 over flagged ones
    (their history held non-finite input); ``counts`` their frame counts. The
    first frame of a sum sets it and the later ones add to it point by point
    in frame order: the float64 sum NumPy takes down the rows of those
    frames' powers.
    """

    def __init__(self, points: int) -> None:
        self.sums: "npt.NDArray[np.float64]" = np.zeros((2, points), np.float64)
        self.counts: "npt.NDArray[np.uint64]" = np.zeros(2, np.uint64)

    @property
    def frames(self) -> int:
        return int(self.counts[0])

    @property
    def flagged_frames(self) -> int:
        return int(self.counts[1])

    def clear(self) -> None:
        """Starts both sums afresh."""
        self.counts[:] = 0
