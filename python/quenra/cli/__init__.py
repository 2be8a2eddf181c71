"""quenra-specan: the command line, the top layer; nothing in the package imports it.

:func:`main` runs the command; :func:`~quenra.cli.spectrogram.spectrogram`
is its Python form for spectrogram stores.
"""

from .command import main

__all__ = ["main"]
