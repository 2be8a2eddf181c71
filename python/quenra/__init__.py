"""quenra: signal-processing core for software-defined radio.

The extension module :mod:`quenra.analyzer` is the same shared library that C
hosts link as ``libquenra.so``; its class :class:`~quenra.analyzer.Specan`
turns complex64 sample blocks into dB display frames;
:class:`~quenra.SpectrumAnalyser` is the measurement-grade analyser.
"""

from quenra.analyzer import Specan
from quenra.native import library_version
from quenra.spectrum_analyser import SpectrumAnalyser

__all__ = ["Specan", "SpectrumAnalyser"]
# The compiled library is the one authority on the release number.
__version__: str = library_version()
