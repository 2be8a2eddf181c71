"""The two analysis engines behind one interface, chosen once by name.

``analyser`` (the default) is the measurement-grade
:class:`~quenra.engines.spectrum_analyser.SpectrumAnalyser`: a flat chain,
exact from any start, that checks its own settings. ``specan`` is the
original ``Specan`` core, with its chain correction and image shading; its
CIC stage saturates at twice full scale and a fractional resampler makes its
frames depend on the whole history. A run asks :func:`engine_for` once and
then only talks to the :class:`Engine` it gets; what differs between the two
is said by the engine's attributes, not by testing its name.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, Iterable, Optional, Protocol, Type, Union

import numpy as np

from ..io.errors import UsageError
from .options import Options

if TYPE_CHECKING:
    from .analysis import Result, Settings
    from .frame_engines import Display, FrameEngine

    FrameFactory = Callable[[Settings, int], FrameEngine]

FrameCallback = Callable[[np.ndarray, float], None]
ProgressCallback = Callable[[int], None]
StartCallback = Callable[[np.ndarray], None]
# Whether the signal starts afresh at this input sample (an outage just before
# it): the frame in progress is dropped and the analyser starts anew there.
RestartQuery = Callable[[int], bool]


class Engine(Protocol):
    """An analysis engine: a serial run, and the parts of a parallel one."""

    name: str                     # as --engine names it
    windows: tuple[str, ...]
    default_window: str
    saturates: bool               # its decimator clips at twice full scale
    checks_own_settings: bool     # a ValueError while it runs is a refused setting, with the reason
    takes_units: bool             # its levels are in the unit --unit names (else dBFS)
    measurement_grade: bool       # the flat chain --detect, --stitch and --detector run on
    core_fold: bool               # its trace folds dB frames by the Specan core's trace modes

    def analyse(self, chunks: Iterable[np.ndarray], s: Settings, on_frame: Optional[FrameCallback] = None,
                on_progress: Optional[ProgressCallback] = None,
                on_start: Optional[StartCallback] = None,
                restarts: Optional[RestartQuery] = None) -> Result: ...

    def parallel_parts(self, s: Settings) -> tuple[FrameFactory, Display]:
        """The factory of frame engines a parallel task starts anywhere, and the display a Result reports."""
        ...

    def exact_in_parallel(self, s: Settings) -> bool:
        """Whether frames made from a later start equal a serial run's at these settings."""
        ...

    def frame_input(self, s: Settings) -> Optional[float]:
        """Input samples one frame takes, when known before the run (a shorter recording is refused)."""
        ...


def _refuse_analyser_only(options: Options) -> None:
    from .analyser import ANALYSER_ONLY

    for name in ANALYSER_ONLY:
        if getattr(options, name) is not None:
            raise UsageError(f"--{name.replace('_', '-')} needs --engine analyser")


class AnalyserEngine:
    name = "analyser"
    windows: tuple[str, ...] = ("rect", "hann", "blackman-harris", "flattop", "kaiser", "gaussian")
    default_window = "blackman-harris"
    saturates = False
    checks_own_settings = True
    takes_units = True
    measurement_grade = True
    core_fold = False

    def __init__(self, options: Options) -> None:
        self.options = options

    @classmethod
    def check_options(cls, options: Options) -> None:
        """Every option applies to this engine (each is checked where it is used); a
        dBm unit needs the level of 0 dBFS, from --ref-dbm or a --cal table."""
        if options.unit in ("dbm", "dbm-hz") and options.ref_dbm is None and options.cal is None:
            raise UsageError(f"--unit {options.unit} needs --ref-dbm or --cal (the level of 0 dBFS in dBm)")

    def analyse(self, chunks: Iterable[np.ndarray], s: Settings, on_frame: Optional[FrameCallback] = None,
                on_progress: Optional[ProgressCallback] = None,
                on_start: Optional[StartCallback] = None,
                restarts: Optional[RestartQuery] = None) -> Result:
        from . import analyser

        opts = analyser.options_from_args(self.options, s.src_center, UsageError)
        opts.level_offset_db = s.offset_db - 20 * math.log10(s.full_scale)
        result: Result = analyser.analyse(chunks, s, opts, on_frame=on_frame, on_progress=on_progress,
                                          on_start=on_start, restarts=restarts)
        return result

    def parallel_parts(self, s: Settings) -> tuple[FrameFactory, Display]:
        from .frame_engines import AnalyserFactory

        factory = AnalyserFactory.of(self.options, s)
        return factory, factory.display(s)

    def exact_in_parallel(self, s: Settings) -> bool:
        return True

    def frame_input(self, s: Settings) -> Optional[float]:
        return None


class SpecanEngine:
    name = "specan"
    windows: tuple[str, ...] = ("hann", "kaiser")
    default_window = "kaiser"
    saturates = True
    checks_own_settings = False
    takes_units = False
    measurement_grade = False
    core_fold = True

    def __init__(self, options: Options) -> None:
        self.options = options

    @classmethod
    def check_options(cls, options: Options) -> None:
        """Refuses the options this engine does not have."""
        _refuse_analyser_only(options)
        if options.window is not None and options.window not in cls.windows:
            raise UsageError(f"--window {options.window} needs --engine analyser "
                             f"({cls.name} has {', '.join(cls.windows)})")
        if options.trace == "logaverage":
            raise UsageError("--trace logaverage needs --engine analyser")

    def analyse(self, chunks: Iterable[np.ndarray], s: Settings, on_frame: Optional[FrameCallback] = None,
                on_progress: Optional[ProgressCallback] = None,
                on_start: Optional[StartCallback] = None,
                restarts: Optional[RestartQuery] = None) -> Result:
        from .analysis import analyse

        return analyse(chunks, s, on_frame=on_frame, on_progress=on_progress, on_start=on_start,
                       restarts=restarts)

    def parallel_parts(self, s: Settings) -> tuple[FrameFactory, Display]:
        from .frame_engines import make_engine, specan_display

        return make_engine, specan_display(s)

    def exact_in_parallel(self, s: Settings) -> bool:
        from .frame_engines import exact_in_parallel

        return exact_in_parallel(s)

    def frame_input(self, s: Settings) -> Optional[float]:
        from .analysis import decimated_block_input

        return decimated_block_input(s)


EngineClass = Union[Type[AnalyserEngine], Type[SpecanEngine]]

#: The engines by the name --engine gives them; the first is the default.
ENGINES: dict[str, EngineClass] = {"analyser": AnalyserEngine, "specan": SpecanEngine}


def engine_kind(name: str) -> EngineClass:
    """The class of the engine of this name: its windows, defaults and traits."""
    try:
        return ENGINES[name]
    except KeyError:
        raise UsageError(f"no engine {name!r}; the engines are {', '.join(ENGINES)}") from None


def engine_for(options: Options) -> Engine:
    """The engine the options name (--engine), made once for the run."""
    return engine_kind(options.engine)(options)
