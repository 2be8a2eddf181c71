"""Definition files read whole (masks, channel lists, calibration tables, saved reports).

Each must be a regular file under a size cap: a FIFO would block the run for
ever and a device such as /dev/zero would fill memory, so both are refused
before a byte is read. The file is opened without blocking and checked on the
descriptor it was opened as, so a swap between a check and the open cannot
get past. A text file may start with a UTF-8 byte-order mark (spreadsheets
write one); it is dropped, for every kind alike.
"""

from __future__ import annotations

import os
import stat

MAX_DEFINITION_BYTES = 16 << 20   # a mask or a table of 10^5 channels is a few MB
BOM = "\ufeff"


def read_small_file(path: str, what: str, cap: int = MAX_DEFINITION_BYTES) -> bytes:
    """The bytes of a regular file of at most ``cap`` bytes.

    Raises
    ------
    ValueError
        For anything but a regular file, or one over the cap, naming it and ``what`` it is.
    OSError
        When it cannot be opened or read.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ValueError(f"{path}: {what} must be a regular file, not a FIFO, socket or device")
        if st.st_size > cap:
            raise ValueError(f"{path}: {what} of {st.st_size} bytes is over the {cap}-byte limit")
        chunks, total = [], 0
        while True:
            piece = os.read(fd, min(1 << 20, cap + 1 - total))
            if not piece:
                break
            chunks.append(piece)
            total += len(piece)
            if total > cap:   # grew while read
                raise ValueError(f"{path}: {what} is over the {cap}-byte limit")
        return b"".join(chunks)
    finally:
        os.close(fd)


def read_small_text(path: str, what: str, cap: int = MAX_DEFINITION_BYTES) -> str:
    """A regular UTF-8 text file of at most ``cap`` bytes, without a leading BOM."""
    try:
        text = read_small_file(path, what, cap).decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{path}: not a text file") from None
    return text[1:] if text.startswith(BOM) else text
