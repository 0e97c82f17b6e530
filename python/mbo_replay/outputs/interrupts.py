"""Ctrl-C and SIGTERM while outputs are written: held until a safe point, never lost.

An interrupt raised at an arbitrary point of a long write can land inside a finaliser,
where Python prints "Exception ignored ..." and carries on as if nothing happened, or
between a write and the rename that completes it. While ``interrupts_held()`` is active (in
the main thread), SIGINT and SIGTERM only note that they came; ``raise_if_interrupted()``
raises the interrupt at the points where stopping is safe (before a finished file is
renamed into place, between one output and the next), and leaving the block raises it if
nothing did before.
"""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType


class Terminated(BaseException):
    """SIGTERM arrived: like KeyboardInterrupt, the run stops and cleans up."""


# The first signal noted while held, if any; only the main thread touches it.
_noted: list[int] = []
_depth = 0


def _note(signum: int, frame: FrameType | None) -> None:
    if not _noted:
        _noted.append(signum)


def _interrupt_for(signum: int) -> BaseException:
    return Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()


def raise_on_sigterm(signum: int, frame: FrameType | None) -> None:
    """A SIGTERM handler raising Terminated where the program is, as Ctrl-C does."""
    raise Terminated


def raise_if_interrupted() -> None:
    """Raise the interrupt noted while held, if one came (KeyboardInterrupt or
    Terminated); does nothing otherwise, or outside ``interrupts_held()``."""
    if _noted:
        signum = _noted.pop()
        raise _interrupt_for(signum)


@contextmanager
def interrupts_held() -> Iterator[None]:
    """Hold SIGINT and SIGTERM as described in the module text for the block. In any
    thread but the main one (where no handler can be set) the block runs as it is."""
    global _depth
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    if _depth:  # nested: the outer block holds them already
        yield
        return
    _noted.clear()
    previous = {sig: signal.signal(sig, _note) for sig in (signal.SIGINT, signal.SIGTERM)}
    _depth += 1
    try:
        yield
    except BaseException:
        _noted.clear()  # the block stopped anyway: what stopped it is reported
        raise
    finally:
        _depth -= 1
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    raise_if_interrupted()
