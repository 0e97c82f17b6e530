"""Strategies that fail in the ways a sweep must survive, importable by its workers."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path

from mbo_replay.strategies import JoinBestBid


class FailsWhen(JoinBestBid):
    """Joins the best bid, but ``fail`` chooses a fault: "raise" in on_start, "init" in
    the constructor, "unpicklable" (an error holding a lock), "hang" (records its pid and
    its parent's in the folder named by $SWEEP_PIDS, then never returns), "die" (kills its
    own process), "swallow" (never returns, catching every exception meant to stop it)."""

    def __init__(self, fail: str = "", **params: object) -> None:
        if fail == "init":
            raise ValueError("bad parameters")
        super().__init__(**params)  # type: ignore[arg-type]
        self.fail = fail

    def on_start(self, ctx):  # type: ignore[no-untyped-def]
        if self.fail == "raise":
            raise ZeroDivisionError("boom")
        if self.fail == "unpicklable":
            raise LockedError(threading.Lock())
        if self.fail == "swallow":
            while True:
                try:
                    time.sleep(0.01)
                except BaseException:  # the fault this strategy stands for
                    pass
        if self.fail == "die":
            os.kill(os.getpid(), signal.SIGKILL)
        if self.fail == "hang":
            folder = os.environ.get("SWEEP_PIDS")
            if folder:
                Path(folder, str(os.getpid())).write_text(str(os.getppid()))
            while True:
                time.sleep(0.05)
        super().on_start(ctx)


class LockedError(Exception):
    """An exception whose argument does not pickle."""
