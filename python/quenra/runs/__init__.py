"""Drivers that feed an engine: parallel and cluster runs, live monitoring, wideband stitching.

Above the measurements; below the reports and the command line.
"""
