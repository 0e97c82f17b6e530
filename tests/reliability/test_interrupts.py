"""A KeyboardInterrupt during a long batch arrives after the call returns; the engine is whole.

No call looks for pending signals, so a signal that comes while a batch runs is handled
at the first bytecode after the call. The handler below reads the book: it must already
show the batch's last row, and the engine must equal a twin that replayed the same rows
without interruption.
"""

from __future__ import annotations

import _thread
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from types import FrameType

import numpy as np
import pytest
from reliability_helpers import CYCLE

import _matching_engine_cpp as mec
from fixtures.replay_helpers import add, assert_clock, columns

ROWS = 2_000_000


def long_batch() -> tuple[np.ndarray, ...]:
    """ROWS rows of cycles that leave the book as they found it, then an ask at 777 at ts ROWS."""
    body = columns(CYCLE)
    last = columns([add(ROWS, "A", 777, 1, 9)])
    ts = np.arange(ROWS + 1, dtype=np.longlong)
    rest = [
        np.append(np.tile(col, ROWS // len(CYCLE)), tail)
        for col, tail in zip(body[1:], last[1:], strict=True)
    ]
    return (ts, *rest)


@contextmanager
def handler_recording_book(
    engine: mec.MatchingEngineCpp, signum: int, seen: list[tuple[int, int]]
) -> Iterator[None]:
    """Installs a handler for `signum` that records book_top and raises KeyboardInterrupt."""

    def on_signal(_signum: int, _frame: FrameType | None) -> None:
        seen.append(engine.book_top())
        raise KeyboardInterrupt

    previous = signal.signal(signum, on_signal)
    try:
        yield
    finally:
        signal.signal(signum, previous)


def wait_for_interrupt(seconds: float) -> None:
    """Runs bytecode until the pending interrupt is raised (or fails after `seconds`)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.001)
    raise AssertionError("no KeyboardInterrupt arrived")


def alarm(delay: float) -> None:
    """Starts a timer that sends SIGALRM to this process after `delay` seconds."""
    signal.setitimer(signal.ITIMER_REAL, delay)
    return None


def sigint_from_another_process(delay: float) -> subprocess.Popen:
    """Starts a process that sends SIGINT to this one after `delay` seconds."""
    return subprocess.Popen(["sh", "-c", f"sleep {delay:.3f}; kill -INT {os.getpid()}"])


@pytest.mark.parametrize(
    ("signum", "sender"),
    [(signal.SIGALRM, alarm), (signal.SIGINT, sigint_from_another_process)],
    ids=["setitimer", "sigint"],
)
def test_signal_during_a_batch_is_handled_after_it(
    signum: int, sender: Callable[[float], subprocess.Popen | None]
) -> None:
    cols = long_batch()
    twin = mec.MatchingEngineCpp()
    started = time.perf_counter()
    twin.apply_events_batch(*cols)
    duration = time.perf_counter() - started
    engine = mec.MatchingEngineCpp()
    seen: list[tuple[int, int]] = []
    process = None
    with handler_recording_book(engine, signum, seen), pytest.raises(KeyboardInterrupt):
        process = sender(duration / 4)
        engine.apply_events_batch(*cols)
        wait_for_interrupt(30)
    if process is not None:
        assert process.wait() == 0
    assert seen == [(-1, 777)]  # the handler ran after the last row
    assert engine.book_depth(10) == twin.book_depth(10)
    assert_clock(engine, ROWS)
    assert engine.apply_event(ROWS + 1, "trade", "A", 777, 1, 0) == []  # still usable


def test_interrupt_main_from_a_thread_arrives_after_the_batch() -> None:
    cols = long_batch()
    engine = mec.MatchingEngineCpp()
    go = threading.Event()
    seen: list[tuple[int, int]] = []

    def interrupter() -> None:
        go.wait()
        seen.append(engine.book_top())  # needs the interpreter lock, held by the batch
        _thread.interrupt_main()

    thread = threading.Thread(target=interrupter)
    thread.start()
    # A long switch interval keeps the woken thread from taking the lock between set()
    # and the batch; it gets the lock when this thread sleeps after the batch.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    try:
        with pytest.raises(KeyboardInterrupt):
            go.set()
            engine.apply_events_batch(*cols)
            wait_for_interrupt(30)
    finally:
        sys.setswitchinterval(previous)
    thread.join()
    assert seen == [(-1, 777)]
    assert_clock(engine, ROWS)
