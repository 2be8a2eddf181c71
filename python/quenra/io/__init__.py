"""Sources and outputs: recordings and live streams in, files out.

The lowest layer of the package above the library binding: readers of raw
files, SigMF and WAV; live sources (rtl_tcp, ZeroMQ, stdin); outputs that
appear whole or not at all; frame dumps; spectrogram stores. It knows no
analyser, no measurement and no command line.
"""
