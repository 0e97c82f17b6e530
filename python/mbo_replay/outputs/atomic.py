"""Output files: checked before long work starts, written whole or not at all.

A file is written under a temporary name in its own folder and renamed into place when
complete, so an interrupted or failed write never leaves a partial file under the final
name (a file already there stays as it was, and a replaced file keeps its mode). A name
that is a symbolic link replaces the file it points to and stays a link; a name that is no
regular file (a device such as /dev/null, a FIFO), or any name under /dev or /proc (such as
/dev/stdout), is written through, since renaming over it would replace the device with a
file. A folder of several files is written as a sibling folder and swapped in whole.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import shutil
import stat
import sys
import tempfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from os import PathLike
from pathlib import Path

from mbo_replay.outputs.interrupts import raise_if_interrupted


def check_output_path(path: str | PathLike[str], what: str, suffix: str | None = None) -> Path:
    """Return ``path`` as a Path if a file can be written there, else raise ValueError naming
    ``what`` (an option such as "--fills"), the path and the problem: a folder, a missing or
    unwritable folder, or a name without ``suffix`` (such as ".png"). A file is tried in the
    folder (and removed), so a folder that takes no files (such as /proc) is refused too."""
    target = Path(path)
    if target.is_dir():
        raise ValueError(f"{what}: {str(target)!r} is a folder; give a file name")
    if suffix is not None and target.suffix.lower() != suffix:
        raise ValueError(f"{what}: {str(target)!r} must end in {suffix}")
    if _is_special(target):  # written through (see the module text)
        if not os.access(target, os.W_OK):
            raise ValueError(f"{what}: cannot write {str(target)!r} (permission denied)")
        return target
    real = Path(os.path.realpath(target))
    folder = real.parent
    if not Path(target).parent.is_dir() or not folder.is_dir():
        raise ValueError(f"{what}: folder {str(target.parent)!r} of {str(target)!r} does not exist")
    if real.exists() and not os.access(real, os.W_OK):
        raise ValueError(f"{what}: cannot write {str(target)!r} (permission denied)")
    try:
        handle, trial = tempfile.mkstemp(dir=folder, prefix=f".{real.name}.", suffix=".part")
    except OSError as exc:
        raise ValueError(f"{what}: cannot write {str(target)!r} ({exc.strerror})") from None
    os.close(handle)
    os.unlink(trial)
    return target


def check_output_folder(path: str | PathLike[str], what: str) -> Path:
    """Return ``path`` as a Path if a folder of outputs can be written there (made if
    missing), else raise ValueError naming ``what``, the path and the problem. A sibling
    folder is tried beside it (and removed), as the write makes one."""
    target = Path(path)
    if target.exists() and not target.is_dir():
        raise ValueError(f"{what} {str(target)!r} exists and is not a folder")
    real = Path(os.path.realpath(target))
    parent = real.parent
    while not parent.exists():  # missing folders are made, from the nearest one there
        parent = parent.parent
    if not parent.is_dir():
        raise ValueError(f"{what}: {str(parent)!r} is not a folder")
    try:
        trial = tempfile.mkdtemp(dir=parent, prefix=f".{real.name}.", suffix=".part")
    except OSError as exc:
        raise ValueError(f"{what}: cannot write {str(target)!r} ({exc.strerror})") from None
    os.rmdir(trial)
    return target


@contextmanager
def replaced_when_done(path: str | PathLike[str]) -> Iterator[Path]:
    """Yield a temporary path beside ``path``; once the block ends without an exception
    the temporary file is renamed to ``path``, otherwise it is removed. A symbolic link's
    target is replaced, keeping the link; a name that is no regular file is yielded as it
    is and written through (see the module text). A replaced file keeps its mode (and, where
    allowed, its owner)."""
    if _is_special(path):
        # What this process printed so far goes first, should the name lead to its output.
        sys.stdout.flush()
        yield Path(path)
        return
    real = Path(os.path.realpath(path))
    before = real.stat() if real.exists() else None
    handle, temporary = tempfile.mkstemp(dir=real.parent, prefix=f".{real.name}.", suffix=".part")
    os.close(handle)
    part = Path(temporary)
    try:
        yield part
        _take_permissions(part, before, _new_file_mode())
        raise_if_interrupted()  # a Ctrl-C during the write: the file is not put in place
        os.replace(part, real)
    finally:
        part.unlink(missing_ok=True)


def write_whole(path: str | PathLike[str], write: Callable[[Path], object]) -> None:
    """Call ``write(temporary path)`` (its return value is ignored) and rename the result to
    ``path``."""
    with replaced_when_done(path) as part:
        write(part)


@contextmanager
def folder_replaced_when_done(path: str | PathLike[str]) -> Iterator[Path]:
    """Yield a new empty folder beside ``path`` to write a set of outputs into; once the
    block ends without an exception it takes the place of ``path`` in one step (the files of
    an earlier set there go with the old folder; anything else it held is moved into the new
    one), otherwise it is removed and ``path`` stays as it was. Missing folders above
    ``path`` are made. A symbolic link's target is replaced, keeping the link."""
    real = Path(os.path.realpath(path))
    real.parent.mkdir(parents=True, exist_ok=True)
    before = real.stat() if real.is_dir() else None
    part = Path(tempfile.mkdtemp(dir=real.parent, prefix=f".{real.name}.", suffix=".part"))
    is_swapped = False
    try:
        yield part
        _take_permissions(part, before, _new_file_mode(0o777))
        raise_if_interrupted()
        if before is None:
            os.rename(part, real)  # refused if a folder appeared there meanwhile
            return
        written = {entry.name for entry in part.iterdir()}
        _exchange(part, real)
        is_swapped = True
        # `part` is the old folder now: what it holds besides an earlier set stays.
        for entry in part.iterdir():
            if entry.name not in written:
                os.rename(entry, real / entry.name)
        shutil.rmtree(part)
    except BaseException:
        # Never removed once swapped: the old folder may still hold what was moved from it.
        if not is_swapped:
            shutil.rmtree(part, ignore_errors=True)
        raise


def _is_special(path: str | PathLike[str]) -> bool:
    """Whether ``path`` names, through any links, something other than a regular file or a
    folder (a device, a FIFO, a socket), or lies under /dev or /proc (/dev/stdout leads to
    whatever the process's output is, a file too: it is written through, not replaced)."""
    try:
        mode = os.stat(path).st_mode
    except OSError:  # missing (a new file), or a dangling link
        return False
    if os.path.abspath(path).startswith(("/dev/", "/proc/")):
        return not stat.S_ISDIR(mode)
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _exchange(first: Path, second: Path) -> None:
    """Swap two folders: in one step (renameat2) where the system offers it, else by two
    renames (``second`` is then briefly absent)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        renameat2 = None
    if renameat2 is not None:
        done = renameat2(
            _AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE
        )
        if done == 0:
            return
        code = ctypes.get_errno()
        if code not in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
            raise OSError(code, os.strerror(code), str(second))
    aside = Path(tempfile.mkdtemp(dir=second.parent, prefix=f".{second.name}.", suffix=".old"))
    os.rename(second, aside / "old")
    os.rename(first, second)
    os.rename(aside / "old", first)
    os.rmdir(aside)


def _new_file_mode(full: int = 0o666) -> int:
    # What open() or mkdir() would give a new file or folder under the current umask.
    umask = os.umask(0)
    os.umask(umask)
    return full & ~umask


def _take_permissions(path: Path, before: os.stat_result | None, new_mode: int) -> None:
    # mkstemp and mkdtemp make private entries (0600, 0700): give the result the mode of
    # what it replaces, or what a new file or folder would get.
    if before is None:
        os.chmod(path, new_mode)
        return
    os.chmod(path, stat.S_IMODE(before.st_mode))
    # An owner that is not ours to give away: the new file stays the writer's.
    with contextlib.suppress(PermissionError):
        os.chown(path, before.st_uid, before.st_gid)
