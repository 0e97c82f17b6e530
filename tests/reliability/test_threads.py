"""Engines used from several Python threads at once give the results of a sequential run.

Every call holds the interpreter lock from argument conversion to result conversion, so
threads interleave only between calls. One engine per thread must then behave as if the
threads ran one after another; threads sharing one engine on disjoint price bands must
leave the state a sequential run leaves; and no thread may ever see a batch half applied.
"""

from __future__ import annotations

import random
import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager

import numpy as np
import pytest
from reliability_helpers import plain

import _matching_engine_cpp as mec
from fixtures.replay_helpers import FIRST_OWN_ID, add, cancel, columns, trade

THREADS = 4
STEPS = 400


@contextmanager
def frequent_switches() -> Iterator[None]:
    """Makes the interpreter hand the lock to another thread as often as it can."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


def run_in_threads(work: list[Callable[[], object]]) -> list[object]:
    """Runs each callable in its own thread, all released at once; returns their results."""
    results: list[object] = [None] * len(work)
    errors: list[BaseException] = []
    start = threading.Barrier(len(work))

    def body(i: int) -> None:
        try:
            start.wait()
            results[i] = work[i]()
        except BaseException as error:  # reported in the main thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(len(work))]
    with frequent_switches():
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors, errors
    return results


def workload(engine: mec.MatchingEngineCpp, seed: int, band: int, sides: str) -> list[object]:
    """A seeded mix of the engine's methods on prices band*1000 + 1..8 and ids of the band.

    Own order ids are replaced by their order of appearance within this workload, so the
    results do not depend on how placements of other threads on the same engine interleave.
    With `sides` "B" only bids are ever made, so no order can cross into another band.
    """
    rng = random.Random(seed)
    base = band * 1000
    ids = [band * 10**6 + i for i in range(1, 20)]
    own: dict[int, int] = {}
    log: list[object] = []

    def own_relative(value: object) -> object:
        if isinstance(value, int) and value >= FIRST_OWN_ID and value not in ids:
            return ("own", own.setdefault(value, len(own)))
        if isinstance(value, list | tuple):
            return type(value)(own_relative(v) for v in value)
        return value

    for step in range(STEPS):
        side = rng.choice(sides)
        price = base + rng.randint(1, 8)
        kind = rng.randrange(6)
        if kind == 0:
            r = engine.apply_event(
                step,
                rng.choice(["add", "add", "cancel", "modify"]),
                side,
                price,
                rng.randint(1, 5),
                rng.choice(ids),
            )
        elif kind == 1:
            r = engine.apply_event(step, "trade", side, price, rng.randint(1, 6), 0)
        elif kind == 2:
            r = engine.place_limit(side, price, rng.randint(1, 4), rng.choice(["GTC", "IOC"]))
        elif kind == 3:
            events = [
                add(step, side, price, 3, rng.choice(ids)),
                trade(step, side, price, 2),
                cancel(step, side, price, 1, rng.choice(ids)),
            ]
            r = engine.apply_events_batch_with_marks(*columns(events))
        elif kind == 4:
            mine = [v for v in own if v >= FIRST_OWN_ID]
            r = engine.cancel(rng.choice(mine)) if mine else engine.cancel(-5)
        else:
            r = band_state(engine, band)
        log.append(own_relative(plain(r)))
    return log


def band_state(engine: mec.MatchingEngineCpp, band: int) -> tuple[object, ...]:
    """The levels and own orders of one price band, own ids left out."""
    low, high = band * 1000, band * 1000 + 999
    bids, asks = engine.book_depth(2**31 - 1)
    in_band = lambda levels: [lv for lv in levels if low <= lv[0] <= high]  # noqa: E731
    own = sorted(row[1:] for row in engine.own_orders() if low <= row[2] <= high)
    return in_band(bids), in_band(asks), own


def test_one_engine_per_thread_matches_a_sequential_run() -> None:
    expected = [workload(mec.MatchingEngineCpp(), seed, 1, "BA") for seed in range(THREADS)]
    engines = [mec.MatchingEngineCpp() for _ in range(THREADS)]
    got = run_in_threads([lambda i=i: workload(engines[i], i, 1, "BA") for i in range(THREADS)])
    assert got == expected


def test_one_shared_engine_matches_a_sequential_run() -> None:
    sequential = mec.MatchingEngineCpp()
    expected = [workload(sequential, seed, seed + 1, "B") for seed in range(THREADS)]
    shared = mec.MatchingEngineCpp()
    got = run_in_threads([lambda i=i: workload(shared, i, i + 1, "B") for i in range(THREADS)])
    assert got == expected
    for band in range(1, THREADS + 1):
        assert band_state(shared, band) == band_state(sequential, band)
    assert shared.position() == sequential.position()
    own_ids = [row[0] for row in shared.own_orders()]
    assert len(set(own_ids)) == len(own_ids)


def test_no_thread_sees_a_batch_half_applied() -> None:
    engine = mec.MatchingEngineCpp()
    engine.apply_event(0, "add", "B", 10, 1, 1)
    engine.apply_event(0, "add", "A", 20, 1, 2)
    engine.place_limit("B", 5, 1, "GTC")
    before = (engine.book_depth(100), engine.own_orders(), engine.book_top())
    # Each batch adds 2000 orders on both sides and takes them all away again.
    n = 1000
    ids = np.arange(100, 100 + 2 * n, dtype=np.longlong)
    events = [add(1, "B", 11, 1, int(i)) for i in ids[:n]] + [
        add(1, "A", 19, 1, int(i)) for i in ids[n:]
    ]
    events += [cancel(2, "B", 11, 1, int(i)) for i in ids[:n]] + [
        cancel(2, "A", 19, 1, int(i)) for i in ids[n:]
    ]
    cols = columns(events)
    done = threading.Event()
    seen: list[object] = []

    def writer() -> int:
        for _ in range(200):
            engine.apply_events_batch(*cols)
            engine.apply_events_until_fill(*cols)
        done.set()
        return 0

    def reader() -> int:
        reads = 0
        while not done.is_set():
            state = (engine.book_depth(100), engine.own_orders(), engine.book_top())
            if state != before:
                seen.append(state)
            reads += 1
        return reads

    reads = run_in_threads([writer, reader, reader, reader])
    assert seen == []
    assert sum(reads[1:]) > 0


def test_a_chunk_reader_refuses_a_second_thread_while_it_reads(tmp_path) -> None:
    """A chunk is read without the interpreter lock: a second thread calling the same chunk
    reader meanwhile is refused with a clear error, and the reading thread's chunk is whole.

    The file is a FIFO whose last bytes wait for an event, so the first thread is certainly
    inside its read while the second one calls."""
    import os
    import time

    from fixtures.fixture_files import itch_message
    from mbo_replay import _decoders

    body = b"".join(
        itch_message("A", 1, 1000 + i, i + 1, "B", 100, "TEST", 100_0000 + (i % 50) * 100)
        for i in range(100_000)
    )
    fifo = tmp_path / "session.itch"
    os.mkfifo(fifo)
    release = threading.Event()

    def write() -> None:
        with fifo.open("wb") as out:
            out.write(body[:-100])
            out.flush()
            release.wait(30)
            out.write(body[-100:])

    writer = threading.Thread(target=write)
    writer.start()
    try:
        reader = _decoders.ItchChunks(str(fifo), locate=1, tick_units=100, chunk_rows=1 << 20)
        chunks: list[tuple] = []
        first = threading.Thread(target=lambda: chunks.append(next(reader)))
        first.start()
        busy = (
            "this chunk reader is reading a chunk in another thread; iterate it from one "
            "thread at a time"
        )
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:  # until the first thread is inside its read
            try:
                reader.counts()
            except RuntimeError as error:
                assert str(error) == busy
                break
            time.sleep(0.001)
        else:
            raise AssertionError("the first thread never started reading")
        for call in (lambda: next(reader), lambda: reader.live_orders, reader.counts):
            with pytest.raises(RuntimeError) as caught:
                call()
            assert str(caught.value) == busy
    finally:
        release.set()
        writer.join()
    first.join()
    assert len(chunks[0][0]) == 100_000
    assert reader.live_orders == 100_000
    with pytest.raises(StopIteration):
        next(reader)
