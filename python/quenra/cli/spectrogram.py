"""The Python way to a spectrogram store: a recording in, an ``xarray.DataArray`` out.

It takes the command line's options as keyword arguments and runs them
through the command's own parser and checks, so that a store made here is
the store ``quenra-specan --zarr`` makes.
"""

from __future__ import annotations

from typing import Any, Optional

from ..engines import resolve
from ..engines.options import Options
from ..io import readers, zarr_store
from ..runs import batch
from .command import build_parser


def spectrogram(path: str, store: str, *, fs: Optional[float] = None, span: Optional[float] = None,
                rbw: Optional[float] = None, center: Optional[float] = None, navg: int = 1,
                window: Optional[str] = None, fmt: Optional[str] = None, jobs: Optional[int] = None,
                scheduler: Any = None, raw: bool = False, engine: Optional[str] = None) -> Any:
    """Analyses a recording into a Zarr store and returns its frames as an xarray.DataArray.

    Parameters
    ----------
    path : str
        The recording (any format quenra-specan reads from a file).
    store : str
        Directory of the Zarr store; an interrupted store with the same
        settings is continued, one of other settings refused.
    fs, span, rbw, center, navg, window, fmt, raw, engine
        As the command line's options (Hz; None: the command line's default).
    jobs : int, optional
        Worker processes (default: all cores).
    scheduler : str or distributed.Client, optional
        A Dask scheduler address or client: the tasks run on that cluster.

    Returns
    -------
    xarray.DataArray
        dims (time, frequency); coordinates time (datetime64 when the
        recording gives its UTC start, else seconds) and frequency (Hz);
        lazily backed by the store.

    Examples
    --------
    >>> da = spectrogram("capture.sigmf-meta", "capture.zarr", span=200e3)  # doctest: +SKIP
    >>> da.sel(frequency=slice(1090e6 - 5e3, 1090e6 + 5e3)).max("frequency")  # doctest: +SKIP
    """
    argv = [path, "--no-plots", "--quiet"]
    for name, value in (("--fs", fs), ("--span", span), ("--rbw", rbw), ("--center", center),
                        ("--format", fmt)):
        if value is not None:
            argv += [f"{name}={value}"]
    argv += ["--navg", str(navg)]
    for name, text in (("--window", window), ("--engine", engine)):
        if text is not None:
            argv += [name, text]
    if raw:
        argv.append("--raw")
    # A store is asked for, so the checks refuse what cannot go to one with their own reason.
    args = Options.of(vars(build_parser().parse_args(argv))).but(jobs=jobs, scheduler=scheduler, zarr=store)
    rec = readers.open_input(path, fmt)
    rate = args.fs if args.fs is not None else rec.fs
    if rate is None:
        raise batch.BatchError(f"{path}: the sample rate is not known; give fs")
    src_center = rec.center or 0.0
    s = resolve.settings_for(args, rate, src_center)
    scale, s.full_scale = resolve.sample_scaling(args, rec.fmt.full_scale)
    if not batch.engaged(args, rec, s):
        raise batch.BatchError(f"{path}: these settings cannot be analysed into a store")
    batch.analyse(args, s, rec, scale, store=store)
    return zarr_store.open_dataarray(store)


def open_spectrogram(store: str) -> Any:
    """A complete store's frames as an xarray.DataArray (time, frequency)."""
    return zarr_store.open_dataarray(store)
