"""Output files: checked before long work starts, written whole or not at all.

A file is written under a temporary name in its own folder and renamed into place when
complete, so an interrupted or failed write never leaves a partial file under the final
name (a file already there stays as it was).
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from os import PathLike
from pathlib import Path


def check_output_path(path: str | PathLike[str], what: str, suffix: str | None = None) -> Path:
    """Return ``path`` as a Path if a file can be written there, else raise ValueError naming
    ``what`` (an option such as "--fills"), the path and the problem: a folder, a missing or
    unwritable folder, or a name without ``suffix`` (such as ".png")."""
    target = Path(path)
    if target.is_dir():
        raise ValueError(f"{what}: {str(target)!r} is a folder; give a file name")
    if suffix is not None and target.suffix.lower() != suffix:
        raise ValueError(f"{what}: {str(target)!r} must end in {suffix}")
    folder = target.parent
    if not folder.is_dir():
        raise ValueError(f"{what}: folder {str(folder)!r} of {str(target)!r} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK) or (
        target.exists() and not os.access(target, os.W_OK)
    ):
        raise ValueError(f"{what}: cannot write {str(target)!r} (permission denied)")
    return target


@contextmanager
def replaced_when_done(path: str | PathLike[str]) -> Iterator[Path]:
    """Yield a temporary path beside ``path``; once the block ends without an exception
    the temporary file is renamed to ``path``, otherwise it is removed."""
    target = Path(path)
    handle, temporary = tempfile.mkstemp(
        dir=target.parent, prefix=f".{target.name}.", suffix=".part"
    )
    os.close(handle)
    part = Path(temporary)
    try:
        yield part
        _permissions_of_a_new_file(part)
        os.replace(part, target)
    finally:
        part.unlink(missing_ok=True)


def write_whole(path: str | PathLike[str], write: Callable[[Path], object]) -> None:
    """Call ``write(temporary path)`` (its return value is ignored) and rename the result to
    ``path``."""
    with replaced_when_done(path) as part:
        write(part)


def _permissions_of_a_new_file(path: Path) -> None:
    # mkstemp makes the file private (0600); give it what open() would have given it.
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(path, 0o666 & ~umask)
