"""Analysers: the measurement-grade :class:`~quenra.engines.spectrum_analyser.SpectrumAnalyser`
and the original ``Specan`` core, with the settings and memory budget they take.

Below the measurements, runs, reports and command line; above :mod:`quenra.io`.
"""
