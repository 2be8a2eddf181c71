"""Output files that appear whole or not at all.

Every file the command line writes goes through :class:`OutputSet`: each
output is written to a temporary file beside its target (same directory, so
the same file system) and renamed onto the target only when the whole run
has succeeded. A run that fails, is interrupted or finds the disk full
leaves every earlier output exactly as it was and no temporary file behind.

:func:`check_paths` refuses, before anything is opened, an output that is one
of the inputs or two outputs on one path (symbolic and hard links resolved).
"""

from __future__ import annotations

import contextlib
import os
import re
import signal
import stat
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import BinaryIO, Iterable, Iterator, Literal, Optional, TextIO, Union, overload

from .readers import InputError

_TEMP_SUFFIX = ".part"
STALE_MARGIN_S = 1.0   # a temporary written this close to the start may be a concurrent run's


class OutputError(InputError):
    """An output path the run cannot or must not write."""


def shown(path: str) -> str:
    """path as printable text: bytes that are not UTF-8 appear as escapes."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def input_files(path: str) -> list[str]:
    """path and, for a SigMF recording, both files of its pair (any of the
    two names or the base name may be given)."""
    files = [path]
    base: Optional[str] = None
    for ext in (".sigmf-meta", ".sigmf-data"):
        if path.endswith(ext):
            base = path[: -len(ext)]
            break
    else:
        base = path if os.path.exists(path + ".sigmf-meta") else None
    if base is not None:
        files += [base + ".sigmf-meta", base + ".sigmf-data"]
    return files


def _identity(path: str) -> tuple[str, Optional[tuple[int, int]]]:
    """(resolved path, (device, inode) when the file exists)."""
    real = os.path.realpath(path)
    try:
        st = os.stat(real)
    except OSError:
        return real, None
    return real, (st.st_dev, st.st_ino)


def check_paths(inputs: Iterable[str], outputs: Iterable[tuple[str, str]]) -> None:
    """Refuses outputs that would overwrite an input or each other.

    Parameters
    ----------
    inputs : iterable of str
        Files the run reads.
    outputs : iterable of (str, str)
        (path, what) for every file the run may write; what names the option
        in messages (e.g. "--csv").

    Raises
    ------
    OutputError
        When an output is an input, two outputs share a file, an output is a
        directory or its directory does not exist.
    """
    taken: dict[object, str] = {}
    for path in inputs:
        real, ident = _identity(path)
        taken[real] = f"the input {shown(path)}"
        if ident is not None:
            taken[ident] = f"the input {shown(path)}"
    for path, what in outputs:
        real, ident = _identity(path)
        if os.path.isdir(real):
            raise OutputError(f"cannot write {what} {shown(path)}: it is a directory")
        parent = os.path.dirname(real) or "."
        if not os.path.isdir(parent):
            raise OutputError(f"cannot write {what} {shown(path)}: no directory {shown(parent)}")
        for key in (real, ident):
            if key is not None and key in taken:
                raise OutputError(f"{what} {shown(path)} is {taken[key]}; refusing to overwrite it")
        taken[real] = f"also the target of {what}"
        if ident is not None:
            taken[ident] = f"also the target of {what}"


@contextlib.contextmanager
def signals_deferred() -> Iterator[list[int]]:
    """SIGINT and SIGTERM are noted during the block and delivered again after it.

    Blocking them with a signal mask is not enough: the mask is the calling
    thread's, a process-wide signal then reaches another thread (a pool's
    manager, a queue's feeder) and the handler still runs here, mid-block.
    The handlers are replaced instead (in the main thread, the only one that
    runs them); the caller may look at the list to stop early.
    """
    noted: list[int] = []
    if threading.current_thread() is not threading.main_thread():
        yield noted  # signal handlers run in the main thread only
        return
    # A signal the process ignores (SIGINT in a shell's background job) stays ignored.
    wanted = [s for s in (signal.SIGINT, signal.SIGTERM) if signal.getsignal(s) is not signal.SIG_IGN]
    previous = {s: signal.signal(s, lambda signum, frame: noted.append(signum)) for s in wanted}
    try:
        yield noted
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler if handler is not None else signal.SIG_DFL)
        for signum in dict.fromkeys(noted):
            signal.raise_signal(signum)  # the caller's own handler now (KeyboardInterrupt for SIGINT)


@dataclass
class _Pending:
    given: str           # the path as the user gave it
    target: str          # resolved target path
    temp: Optional[str]  # temporary file beside it; None when written in place
    handle: Union[BinaryIO, TextIO]


def _is_special(path: str) -> bool:
    """True for an existing target that is not a regular file (a pipe, a
    terminal, /dev/null): it is written in place, since renaming over it
    would replace the device node instead of feeding it."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _creation_mode(target: str) -> int:
    """The permissions the target would get from open(): its own when it
    exists, else 0666 less the umask (mkstemp's files are 0600)."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


# A temporary is mkstemp's: "." + the target's name + "." + 8 random characters + ".part".
_TEMP_NAME = re.compile(r"\.(?P<target>.+)\.[A-Za-z0-9_]{8}" + re.escape(_TEMP_SUFFIX))
_RUN_STARTED = time.time()


def sweep_stale_temporaries(directory: str, target_name: str) -> list[str]:
    """Removes what a killed run (SIGKILL, a power cut) left beside a target: this
    tool's temporaries of that target only, regular files of this user, last
    written before this run began. Returns the names removed."""
    removed: list[str] = []
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return removed
    for entry in entries:
        m = _TEMP_NAME.fullmatch(entry.name)
        if m is None or m.group("target") != target_name:
            continue
        try:
            st = entry.stat(follow_symlinks=False)
            if (stat.S_ISREG(st.st_mode) and st.st_uid == os.getuid()
                    and st.st_mtime < _RUN_STARTED - STALE_MARGIN_S):
                os.unlink(entry.path)
                removed.append(entry.name)
        except OSError:
            pass   # gone meanwhile, or not ours to remove
    return removed


@dataclass
class OutputSet:
    """The files of one run, committed together or not at all.

    Examples
    --------
    >>> with OutputSet() as outs:                     # doctest: +SKIP
    ...     f = outs.open("frames.csv", text=True)
    ...     f.write("time_s\\n")
    ...     outs.commit()
    """

    _pending: list[_Pending] = field(default_factory=list)
    committed: list[str] = field(default_factory=list)

    @overload
    def open(self, path: str, text: Literal[False] = False) -> BinaryIO: ...
    @overload
    def open(self, path: str, text: Literal[True]) -> TextIO: ...

    def open(self, path: str, text: bool = False) -> Union[BinaryIO, TextIO]:
        """A new file that becomes path at :meth:`commit`.

        Parameters
        ----------
        path : str
            The target; a symbolic link is followed, so the link stays and the
            file it names is replaced.
        text : bool
            Open in text mode (ASCII, no newline translation) instead of binary.

        Returns
        -------
        file object
            Writable, seekable for regular targets.
        """
        target = os.path.realpath(path)
        if _is_special(target):
            handle = open(target, "w", encoding="utf-8", newline="") if text else open(target, "wb")
            self._pending.append(_Pending(path, target, None, handle))
            return handle
        directory = os.path.dirname(target) or "."
        sweep_stale_temporaries(directory, os.path.basename(target))
        # A signal between creating the temporary and listing it would leave
        # it behind: it waits until the file is listed for discard().
        with signals_deferred():
            try:
                fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=_TEMP_SUFFIX,
                                            dir=directory)
            except OSError as e:
                raise OutputError(f"cannot write {shown(path)}: {e.strerror or e}") from None
            try:
                os.fchmod(fd, _creation_mode(target))
                handle = (os.fdopen(fd, "w", encoding="utf-8", newline="") if text
                          else os.fdopen(fd, "wb"))
            except BaseException:
                os.close(fd)
                os.unlink(temp)
                raise
            self._pending.append(_Pending(path, target, temp, handle))
        return handle

    def commit(self) -> list[str]:
        """Flushes every file to disk and renames each onto its target.

        Returns
        -------
        list of str
            The paths written (as given to :meth:`open`), in the order they were opened.

        Raises
        ------
        OSError
            When a flush fails (a full disk shows here at the latest); then
            nothing has been renamed and every temporary file is removed.
        """
        try:
            for p in self._pending:
                p.handle.flush()
                if p.temp is not None:
                    os.fsync(p.handle.fileno())
                p.handle.close()
        except BaseException:
            self.discard()
            raise
        # The renames are not interrupted half-way: a signal waits until all are done.
        with signals_deferred():
            for p in self._pending:
                if p.temp is not None:
                    os.replace(p.temp, p.target)
                    p.temp = None
                self.committed.append(p.given)
            self._pending = []
        return list(self.committed)

    def discard(self) -> None:
        """Closes and removes every file not yet committed; targets untouched."""
        for p in self._pending:
            try:
                p.handle.close()
            except OSError:
                pass  # a full disk may fail the final flush; the file goes anyway
            if p.temp is not None:
                try:
                    os.unlink(p.temp)
                except FileNotFoundError:
                    pass
        self._pending = []

    def __enter__(self) -> "OutputSet":
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()
