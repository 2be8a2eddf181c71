"""A run's options: one typed, immutable record, made once by the command line.

The command line parses its arguments into :class:`Options` and hands that
on; nothing below it sees the parser's namespace. Each field is the option
of the same name (``--src-center`` is ``src_center``), with the value the
parser gives when the option is absent; repeatable options are tuples.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Mapping, Optional

from .budget import DEFAULT_MAX_MEMORY


@dataclass(frozen=True)
class Options:
    # inputs
    input: Optional[str] = None
    more: tuple[str, ...] = ()
    demo: bool = False
    format: Optional[str] = None
    several: bool = False  # one of several inputs of one command
    stem: Optional[str] = None  # what its outputs are named by, when it is one of several
    # analyser
    fs: Optional[float] = None
    src_center: Optional[float] = None
    center: Optional[float] = None
    span: Optional[float] = None
    rbw: Optional[float] = None
    navg: Optional[int] = None
    window: Optional[str] = None
    offset_db: float = 0.0
    full_scale: Optional[float] = None
    bits: Optional[int] = None
    trace: str = "average"
    raw: bool = False
    engine: str = "analyser"
    kaiser_beta: Optional[float] = None
    overlap: Optional[float] = None
    points: Optional[int] = None
    detector: Optional[str] = None
    unit: Optional[str] = None
    ref_dbm: Optional[float] = None
    cal: Optional[str] = None
    # outputs
    out: str = "."
    no_plots: bool = False
    csv: Optional[str] = None
    npy: Optional[str] = None
    interval: Optional[float] = None
    peaks: int = 10
    quiet: bool = False
    max_memory: int = DEFAULT_MAX_MEMORY
    json: Optional[str] = None
    annotate: bool = False
    # measurements
    marker: tuple[float, ...] = ()
    next_peaks: int = 0
    excursion: float = 6.0
    noise_marker: tuple[float, ...] = ()
    noise_width: Optional[float] = None
    channel_bw: Optional[float] = None
    channel_center: Optional[float] = None
    acp_offset: tuple[float, ...] = ()
    acp_bw: tuple[float, ...] = ()
    obw_percent: float = 99.0
    obw_xdb: Optional[float] = None
    sfdr_exclusion: Optional[float] = None
    channels: Optional[str] = None
    mask: tuple[str, ...] = ()
    # statistics over every frame and sample
    persistence: bool = False
    persistence_step: float = 0.5
    persistence_range: Optional[tuple[float, float]] = None
    persistence_npy: Optional[str] = None
    ccdf: Optional[str] = None  # "band" or "channel"
    # stitching and multi-capture recordings
    stitch: bool = False
    hop: tuple[str, ...] = ()
    usable: float = 0.8
    dc_width: Optional[float] = None
    capture: Optional[int] = None
    # live sources
    rtl_tcp: Optional[str] = None
    zmq: Optional[str] = None
    gain: Optional[float] = None
    duration: Optional[float] = None
    timeout: float = 5.0
    serve: Optional[str] = None
    rate: Optional[float] = None
    # detection, zero span and gated spectra (whole recordings)
    detect: bool = False
    pfa: float = 1e-6
    detect_method: str = "ca"
    gap: float = 0.0
    emissions: Optional[str] = None
    zero_span: Optional[float] = None
    gate: Optional[tuple[Any, ...]] = None  # Gate records, or the word "emissions"
    # long recordings
    jobs: Optional[int] = None
    zarr: Optional[str] = None
    scheduler: Any = None  # an address, or a distributed.Client

    @classmethod
    def of(cls, values: Mapping[str, Any]) -> "Options":
        """The options from parsed values (``vars(namespace)``), lists made tuples.

        Raises
        ------
        TypeError
            For a value no option has (a parser option missing here).
        """
        fields: dict[str, Any] = {k: tuple(v) if isinstance(v, list) else v for k, v in values.items()}
        return cls(**fields)

    def but(self, **changes: Any) -> "Options":
        """These options with some changed (they are immutable)."""
        return dataclasses.replace(self, **changes)
