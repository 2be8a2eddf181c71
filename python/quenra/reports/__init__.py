"""What a run gives its user: the bench-measurement report and JSON document, plots,
the progress bar, the demo's self-check and the live viewer's server.

Above the runs; below the command line.
"""
