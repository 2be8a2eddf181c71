"""The errors a run reports as one line (never a traceback), with exit status 2."""


class InputError(Exception):
    """A problem with the user's input, reported as a message (never a traceback)."""


class UsageError(InputError):
    """Settings that cannot be honoured (an option out of range, or options that conflict)."""
