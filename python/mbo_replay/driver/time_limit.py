"""A wall-clock limit on one replay that works in any thread of any process.

Signals (SIGALRM) reach only a process's main thread, so the limit is kept by a watchdog
thread instead. At the deadline it marks the replay expired and raises ``Expired`` in the
replaying thread (CPython's asynchronous exception, delivered at the next bytecode the
thread runs), and raises it again every ``_REPEAT_S`` until the replay has stopped. The
replay also checks the mark between every two things it does, so the limit holds against
a strategy callback that loops forever, and against one that catches BaseException and
carries on: the callback is interrupted again and again, and the replay stops as soon as
the callback returns. Only code that never runs Python bytecode (a call blocked inside C,
such as a sleep) is stopped when it returns to Python; and a callback that swallows every
exception and never returns cannot be stopped inside its process at all (a sweep on its
own process pool then ends the worker process).
"""

from __future__ import annotations

import ctypes
import math
import threading
from types import TracebackType


class ReplayTimeLimitExceeded(TimeoutError):
    """A replay ran past its ``ReplayConfig.time_limit_s`` and was stopped."""


class Expired(BaseException):
    """Raised in the replaying thread at the deadline; a BaseException, so that a strategy's
    ``except Exception`` does not take it for its own error."""


# How often the watchdog raises Expired again after the deadline, in seconds.
_REPEAT_S = 0.05

_set_async_exc = ctypes.pythonapi.PyThreadState_SetAsyncExc
_set_async_exc.argtypes = (ctypes.c_ulong, ctypes.c_void_p)
_set_async_exc.restype = ctypes.c_int


def check_limit_s(seconds: float | None) -> None:
    """Refuse a limit that is not a positive finite number of seconds (None: no limit)."""
    if seconds is not None and not (
        isinstance(seconds, int | float) and math.isfinite(seconds) and seconds > 0
    ):
        raise ValueError(f"time_limit_s must be a positive number of seconds, got {seconds!r}")


class TimeLimit:
    """A context manager that raises ``Expired`` in the thread that entered it once
    ``seconds`` have passed (see the module text); ``expired`` tells whether they have.
    Leaving the block stops the watchdog: no Expired reaches the caller after it."""

    def __init__(self, seconds: float) -> None:
        check_limit_s(seconds)
        self.seconds = seconds
        self.expired = False
        self._thread_id = 0
        self._lock = threading.Lock()
        self._armed = False
        self._stopped = threading.Event()

    def __enter__(self) -> TimeLimit:
        self._thread_id = threading.get_ident()
        self._armed = True
        threading.Thread(target=self._watch, name="replay-time-limit", daemon=True).start()
        return self

    def check(self) -> None:
        """Raise Expired if the deadline has passed."""
        if self.expired:
            raise Expired

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._stopped.set()
        while True:  # an Expired may land here too; disarming must still happen
            try:
                with self._lock:
                    self._armed = False
                break
            except Expired:
                self.expired = True
        # One raised just before disarming may wait for the next bytecode: drop it.
        _set_async_exc(self._thread_id, None)

    def _watch(self) -> None:
        if self._stopped.wait(self.seconds):
            return
        while True:
            with self._lock:
                if not self._armed:
                    return
                self.expired = True
                _set_async_exc(self._thread_id, id(Expired))
            if self._stopped.wait(_REPEAT_S):
                return
