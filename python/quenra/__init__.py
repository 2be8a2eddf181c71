"""quenra: signal-processing core for software-defined radio.

The extension module :mod:`quenra.analyzer` is the same shared library that C
hosts link as ``libquenra.so``; its class :class:`~quenra.analyzer.Specan`
turns complex64 sample blocks into dB display frames.
"""

from quenra.analyzer import Specan
from quenra.native import library_version

__all__ = ["Specan"]
# The compiled library is the one authority on the release number.
__version__: str = library_version()
