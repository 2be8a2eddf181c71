"""quenra: signal-processing core for software-defined radio.

The extension module :mod:`quenra.analyzer` is the same shared library that C
hosts link as ``libquenra.so``; its class :class:`~quenra.analyzer.Specan`
turns complex64 sample blocks into dB display frames;
:class:`~quenra.SpectrumAnalyser` is the measurement-grade analyser.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from quenra.analyzer import Specan
    from quenra.spectrum_analyser import SpectrumAnalyser

    __version__: str

__all__ = ["Specan", "SpectrumAnalyser"]


# Loaded on first use, not by `import quenra`: the command line must set up the
# process (NumPy's BLAS thread pool) before NumPy is imported.
def __getattr__(name: str) -> Any:
    if name == "Specan":
        from quenra.analyzer import Specan

        return Specan
    if name == "SpectrumAnalyser":
        from quenra.spectrum_analyser import SpectrumAnalyser

        return SpectrumAnalyser
    if name == "__version__":
        # The compiled library is the one authority on the release number.
        from quenra.native import library_version

        return library_version()
    raise AttributeError(f"module 'quenra' has no attribute {name!r}")
