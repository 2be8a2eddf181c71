"""Measurements on a finished trace: peaks, floor, markers, channel power, ACPR, OBW, masks.

Above the engines (they read a Result); below the runs, reports and command line.
"""
