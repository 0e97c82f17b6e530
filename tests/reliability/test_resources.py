"""Resident memory over millions of calls, and reference counts of arguments and results.

A million calls of each method (successful and failing ones) must keep the resident set
flat: whatever a call allocates is released again, except the fill log, which the engine
keeps by design and which may grow by one row per own resting fill. Reference counts of
the objects passed in and of the objects handed back must show no leaked or stolen
reference. The memory checks are marked slow: the sanitizer run skips them.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import os
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import numpy as np
import pytest
from reliability_helpers import CYCLE

import _matching_engine_cpp as mec
from fixtures.replay_helpers import add, apply_one_by_one, cancel, columns

CALLS = 1_000_000
WARMUP_CALLS = 100_000
BATCH_ROWS = 50_000_000
# Slack for allocator noise (arenas, caches); a leak of even 8 bytes per call over a
# million calls is twice this.
RSS_SLACK_BYTES = 4 << 20
# Upper bound of the fill log's share per row: a FillRow is 40 bytes, and a growing
# vector may hold up to twice its length.
FILL_LOG_BYTES_PER_ROW = 2 * 64


def resident_bytes() -> int:
    """The resident set size of this process."""
    pages = int(Path("/proc/self/statm").read_text().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def small_pages_only() -> Iterator[None]:
    """Keep the kernel from backing this process with transparent huge pages meanwhile.

    The engine asks for huge pages on its large arrays, and khugepaged may collapse any
    such region (or one an earlier test left mapped) into a 2 MiB page at any moment,
    filling its untouched pages: the resident size then jumps by up to 2 MiB at a time
    without a byte allocated. With huge pages off for the process, only allocations move
    it. Where the flag is not available, the measurement runs as it is.
    """
    pr_set_thp_disable = 41
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        yield
        return
    held = prctl(pr_set_thp_disable, 1, 0, 0, 0) == 0
    try:
        yield
    finally:
        if held:
            prctl(pr_set_thp_disable, 0, 0, 0, 0)


def available_bytes() -> int:
    """MemAvailable of the machine."""
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


def book_with_own_orders() -> mec.MatchingEngineCpp:
    """Public bids 99-97 and asks 101-103, with own bids resting at 98 and 97."""
    engine = mec.MatchingEngineCpp()
    apply_one_by_one(
        engine,
        [add(1, "B", 99 - i, 5, 10 + i) for i in range(3)]
        + [add(2, "A", 101 + i, 5, 20 + i) for i in range(3)],
    )
    engine.place_limit("B", 98, 2, "GTC")
    engine.place_limit("B", 97, 2, "GTC")
    return engine


def swallow(call: Callable[[], object], error: type[BaseException]) -> Callable[[], None]:
    """`call` made into one that must raise `error` and drops it."""

    def raising() -> None:
        try:
            call()
        except error:
            return
        raise AssertionError(f"expected {error.__name__}")

    return raising


CYCLE_COLUMNS = columns(CYCLE)
# Adds and cancels an order, then fails at its third row (an unknown action byte).
BAD_ROW_COLUMNS = columns([CYCLE[0], cancel(2, "B", 100, 5, 1), CYCLE[2]._replace(code="X")])
BAD_COLUMNS = (*CYCLE_COLUMNS[:4], CYCLE_COLUMNS[5], CYCLE_COLUMNS[5])


def workloads() -> dict[str, tuple[Callable[[mec.MatchingEngineCpp], Callable[[], None]], float]]:
    """Per case: (a maker of one call on a given engine, fill-log rows per call)."""

    def alternating(*calls: Callable[[], object]) -> Callable[[], None]:
        state = {"i": 0}

        def one() -> None:
            calls[state["i"] % len(calls)]()
            state["i"] += 1

        return one

    def place_and_cancel(e: mec.MatchingEngineCpp) -> Callable[[], None]:
        last = {"id": -1}

        def place() -> None:
            last["id"] = e.place_limit("B", 50, 1, "GTC")[0]

        return alternating(place, lambda: e.cancel(last["id"]))

    return {
        "apply_event": (
            lambda e: alternating(
                lambda: e.apply_event(5, "add", "B", 100, 1, 77),
                lambda: e.apply_event(6, "cancel", "B", 100, 1, 77),
            ),
            0,
        ),
        "apply_event_filling_own_orders": (
            lambda e: alternating(
                lambda: e.place_limit("A", 150, 1, "GTC"),
                lambda: e.apply_event(7, "trade", "A", 150, 1, 0),
            ),
            0.5,
        ),
        "apply_events_batch": (
            lambda e: lambda: e.apply_events_batch(*CYCLE_COLUMNS),
            0,
        ),
        "apply_events_batch_with_marks": (
            lambda e: lambda: e.apply_events_batch_with_marks(*CYCLE_COLUMNS),
            0,
        ),
        "apply_events_until_fill": (
            lambda e: lambda: e.apply_events_until_fill(*CYCLE_COLUMNS),
            0,
        ),
        "place_limit_and_cancel": (place_and_cancel, 0),
        "place_market": (
            lambda e: alternating(
                lambda: e.apply_event(8, "add", "A", 120, 1, 88),
                lambda: e.place_market("B", 1),
            ),
            0,
        ),
        "cancel_unknown_id": (lambda e: lambda: e.cancel(123456789), 0),
        "book_top": (lambda e: e.book_top, 0),
        "book_depth": (lambda e: lambda: e.book_depth(10), 0),
        "position": (lambda e: e.position, 0),
        "advance_time": (lambda e: lambda: e.advance_time(10), 0),
        "own_orders": (lambda e: e.own_orders, 0),
        "init_again": (lambda e: e.__init__, 0),
        "raising_runtime_error": (
            lambda e: swallow(lambda: e.place_limit("B", 100, 0, "GTC"), RuntimeError),
            0,
        ),
        "raising_value_error": (
            lambda e: swallow(lambda: e.book_depth(-1), ValueError),
            0,
        ),
        "raising_type_error": (lambda e: swallow(lambda: e.cancel(1.5), TypeError), 0),
        "raising_side_value_error": (
            lambda e: swallow(lambda: e.place_market("BA", 1), ValueError),
            0,
        ),
        "batch_with_bad_column": (
            lambda e: swallow(lambda: e.apply_events_batch(*BAD_COLUMNS), ValueError),
            0,
        ),
        "batch_failing_at_a_row": (
            lambda e: swallow(lambda: e.apply_events_batch(*BAD_ROW_COLUMNS), RuntimeError),
            0,
        ),
    }


WORKLOADS = workloads()


@pytest.mark.slow
@pytest.mark.parametrize("case", list(WORKLOADS), ids=list(WORKLOADS))
def test_a_million_calls_keep_resident_memory_flat(case: str) -> None:
    make_call, fill_rows_per_call = WORKLOADS[case]
    with small_pages_only():
        engine = book_with_own_orders()
        call = make_call(engine)
        for _ in range(WARMUP_CALLS):
            call()
        gc.collect()
        before = resident_bytes()
        for _ in range(CALLS):
            call()
        gc.collect()
        after = resident_bytes()
    allowance = RSS_SLACK_BYTES + int(CALLS * fill_rows_per_call) * FILL_LOG_BYTES_PER_ROW
    print(f"{case}: {CALLS} calls, RSS {before / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB")
    assert after - before <= allowance


@pytest.mark.slow
def test_a_batch_of_fifty_million_events_keeps_resident_memory_flat() -> None:
    column_bytes = BATCH_ROWS * 30
    if available_bytes() < 3 * column_bytes:
        pytest.skip(f"needs about {3 * column_bytes >> 30} GiB of free memory for the columns")
    engine = book_with_own_orders()
    reps = BATCH_ROWS // len(CYCLE)
    cols = (
        np.arange(BATCH_ROWS, dtype=np.longlong),
        *(np.tile(col, reps) for col in CYCLE_COLUMNS[1:]),
    )
    with small_pages_only():
        gc.collect()
        before = resident_bytes()
        fills = engine.apply_events_batch(*cols)
        gc.collect()
        after = resident_bytes()
    print(f"batch: {BATCH_ROWS} events, RSS {before / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB")
    assert fills == []
    assert after - before <= RSS_SLACK_BYTES
    assert engine.book_top() == (99, 101)  # every cycle left the book as it found it


# ---- Reference counts ---------------------------------------------------------------------


class Side(str):
    """A str subclass, so that a side argument is a fresh, countable object."""


def fresh_int(value: int) -> int:
    """An int object of `value` that is not one of the interpreter's shared small ints."""
    return int(str(value))


def ref_calls(
    engine: mec.MatchingEngineCpp,
) -> dict[str, tuple[Callable[..., object], tuple]]:
    """Per case: a method and fresh arguments (ints, sides, texts, columns) for it."""
    cols = tuple(c.copy() for c in CYCLE_COLUMNS)
    return {
        "apply_event": (
            engine.apply_event,
            (
                fresh_int(10**12),
                "".join(["ad", "d"]),
                Side("B"),
                fresh_int(10**9),
                fresh_int(70000),
                fresh_int(10**15),
            ),
        ),
        "apply_event_bytes": (
            engine.apply_event,
            (
                fresh_int(10**12),
                bytearray(b"trade"),
                bytearray(b"B"),
                fresh_int(99),
                fresh_int(1),
                fresh_int(0),
            ),
        ),
        "apply_events_batch": (engine.apply_events_batch, cols),
        "apply_events_batch_with_marks": (engine.apply_events_batch_with_marks, cols),
        "apply_events_until_fill": (engine.apply_events_until_fill, cols),
        "place_limit": (
            engine.place_limit,
            (Side("A"), fresh_int(10**6), fresh_int(70000), "".join(["G", "TC"])),
        ),
        "place_market": (engine.place_market, (bytearray(b"B"), fresh_int(70000))),
        "cancel": (engine.cancel, (fresh_int(10**13),)),
        "book_depth": (engine.book_depth, (fresh_int(100000),)),
        "advance_time": (engine.advance_time, (fresh_int(10**12),)),
        "book_top": (engine.book_top, ()),
        "position": (engine.position, ()),
        "own_orders": (engine.own_orders, ()),
        "refused_float": (
            engine.place_limit,
            (Side("B"), 1.5, fresh_int(70000), "GTC"),
        ),
        "refused_side": (
            engine.place_limit,
            (Side("BA"), fresh_int(10**6), fresh_int(1), "GTC"),
        ),
        "refused_size": (
            engine.place_limit,
            (Side("B"), fresh_int(10**6), fresh_int(0), "GTC"),
        ),
        "refused_column": (engine.apply_events_batch, BAD_COLUMNS),
        "refused_row": (engine.apply_events_batch, BAD_ROW_COLUMNS),
    }


# Immortal objects report a fixed, very large reference count.
IMMORTAL_REFCOUNT = 2**30
REF_CASES = list(ref_calls(mec.MatchingEngineCpp()))


def result_refcounts(result: object) -> list[int]:
    """The reference counts of a result and of everything inside it, from a container's view.

    An object held only by its container has a count of 3 here (the container, the loop
    variable and the argument of sys.getrefcount); shared immortal objects (small ints,
    one-character strings, None, True) are left out.
    """
    counts = []
    if isinstance(result, tuple | list):
        for item in result:
            count = sys.getrefcount(item)
            if count < IMMORTAL_REFCOUNT:
                counts.append(count)
            counts += result_refcounts(item)
    if isinstance(result, mec.FillRow):
        counts += result_refcounts((result.order_id, result.price_ticks, result.ts_ns))
    return counts


@pytest.mark.parametrize("case", REF_CASES, ids=REF_CASES)
def test_calls_keep_reference_counts_of_arguments_and_results(case: str) -> None:
    engine = book_with_own_orders()
    method, args = ref_calls(engine)[case]
    before = [sys.getrefcount(a) for a in args]
    for _ in range(1000):
        try:
            result = method(*args)
        except (TypeError, ValueError, RuntimeError):
            result = None
        if sys.getrefcount(result) < IMMORTAL_REFCOUNT:
            assert sys.getrefcount(result) == 2
            assert all(count == 3 for count in result_refcounts(result))
        del result
    assert [sys.getrefcount(a) for a in args] == before


# Placing this many own orders at one price and listing them: a listing that walks the
# queue once per own order takes minutes (it took 8.5 s for 100,000), one walk under a second.
OWN_ORDERS_AT_ONE_PRICE = 300_000
_LIST_ONE_PRICE = f"""
import _matching_engine_cpp as mec
engine = mec.MatchingEngineCpp()
engine.apply_event(1, "add", "B", 100, 7, 1)
for _ in range({OWN_ORDERS_AT_ONE_PRICE}):
    engine.place_limit("B", 100, 2, "GTC")
rows = engine.own_orders()
assert [row[4] for row in rows] == [7 + 2 * i for i in range(len(rows))], "sizes ahead"
print(len(rows))
"""


def test_own_orders_at_one_price_are_listed_in_one_walk_of_the_queue() -> None:
    import subprocess

    # A guard against a walk per order, not a measure of speed (bench/ measures that):
    # the limit is about a hundred times what one walk takes, a third of a walk per order.
    done = subprocess.run(
        [sys.executable, "-c", _LIST_ONE_PRICE], capture_output=True, text=True, timeout=30
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(OWN_ORDERS_AT_ONE_PRICE)]
