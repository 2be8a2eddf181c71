"""quenra: signal-processing core for software-defined radio.

The extension module :mod:`quenra.analyzer` is the same shared library that C
hosts link as ``libquenra.so``; its class :class:`~quenra.analyzer.Specan`
turns complex64 sample blocks into dB display frames;
:class:`~quenra.SpectrumAnalyser` is the measurement-grade analyser;
:func:`~quenra.spectrogram` analyses a recording into a Zarr store.

The package is built in layers, each importing only those below it:
:mod:`quenra.io` (sources and outputs) → :mod:`quenra.engines` →
:mod:`quenra.measurements` → :mod:`quenra.runs` → :mod:`quenra.reports` →
:mod:`quenra.cli` (the command line, which nothing imports).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from quenra.analyzer import Specan
    from quenra.cli.spectrogram import open_spectrogram, spectrogram
    from quenra.engines.spectrum_analyser import SpectrumAnalyser

    __version__: str

__all__ = ["Specan", "SpectrumAnalyser", "open_spectrogram", "spectrogram"]


# Loaded on first use, not by `import quenra`: the command line must set up the
# process (NumPy's BLAS thread pool) before NumPy is imported.
def __getattr__(name: str) -> Any:
    if name == "Specan":
        from quenra.analyzer import Specan

        return Specan
    if name == "SpectrumAnalyser":
        from quenra.engines.spectrum_analyser import SpectrumAnalyser

        return SpectrumAnalyser
    if name in ("spectrogram", "open_spectrogram"):
        from quenra.cli import spectrogram as module

        return getattr(module, name)
    if name == "__version__":
        # The compiled library is the one authority on the release number.
        from quenra.native import library_version

        return library_version()
    raise AttributeError(f"module 'quenra' has no attribute {name!r}")
