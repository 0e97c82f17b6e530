"""Columnar batch replay: column checks, marks, until-fill, and equality with apply_event."""

from __future__ import annotations

import array
import ctypes
from collections.abc import Callable

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _matching_engine_cpp as mec
from fixtures.replay_helpers import (
    FIRST_OWN_ID,
    Event,
    add,
    apply_one_by_one,
    assert_clock,
    cancel,
    columns,
    fill_values,
    raises_exactly,
    state,
    trade,
)

BATCH_METHODS = ["apply_events_batch", "apply_events_batch_with_marks", "apply_events_until_fill"]

# Three valid rows: a bid, an ask and a trade of part of the bid.
ROWS = [add(10, "B", 100, 5, 1), add(20, "A", 102, 4, 2), trade(30, "B", 100, 2)]


def int64_marks(packed: bytes) -> list[int]:
    """The native-endian int64 values of a mark byte string."""
    assert len(packed) % 8 == 0
    return np.frombuffer(packed, dtype=np.longlong).tolist()


def call_batch(engine: mec.MatchingEngineCpp, method: str, cols) -> object:
    return getattr(engine, method)(*cols)


# ---- Accepted column types ----------------------------------------------------------------


def test_empty_columns(engine: mec.MatchingEngineCpp) -> None:
    empty = columns([])
    assert engine.apply_events_batch(*empty) == []
    assert engine.apply_events_batch_with_marks(*empty) == ([], b"", b"")
    assert engine.apply_events_until_fill(*empty) == (0, [])
    assert state(engine) == state(mec.MatchingEngineCpp())
    assert_clock(engine, 0)


def plain_python_columns(events: list[Event]) -> tuple[object, ...]:
    """array.array, bytes and memoryview columns for the same events."""
    return (
        array.array("q", [e.ts_ns for e in events]),
        bytes(ord(e.code) for e in events),
        memoryview(bytearray(ord(e.side) for e in events)),
        memoryview(array.array("q", [e.price_ticks for e in events])),
        array.array("i", [e.size for e in events]),
        np.array([e.order_id for e in events], dtype=np.longlong).data,
    )


def misaligned(values: list[int], fmt: str) -> memoryview:
    """A view of `values` starting one byte past an aligned address."""
    width = array.array(fmt).itemsize
    raw = bytearray(1 + width * len(values))
    raw[1:] = array.array(fmt, values).tobytes()
    view = memoryview(raw)[1:].cast(fmt)
    assert view.format == fmt and view.tolist() == values
    return view


def misaligned_columns(events: list[Event]) -> tuple[object, ...]:
    """Columns whose 64-bit and 32-bit elements sit at odd addresses."""
    return (
        misaligned([e.ts_ns for e in events], "q"),
        misaligned([ord(e.code) for e in events], "B"),
        misaligned([ord(e.side) for e in events], "B"),
        misaligned([e.price_ticks for e in events], "q"),
        misaligned([e.size for e in events], "i"),
        misaligned([e.order_id for e in events], "q"),
    )


@pytest.mark.parametrize(
    "make_columns",
    [columns, plain_python_columns, misaligned_columns],
    ids=["numpy", "array-bytes-memoryview", "misaligned"],
)
def test_column_kinds_replay_like_apply_event(make_columns: Callable) -> None:
    events = [*ROWS, add(40, "B", 2**40, 2**31 - 1, -(2**63)), trade(50, "B", 2**40, 7)]
    batch, single = mec.MatchingEngineCpp(), mec.MatchingEngineCpp()
    for eng in (batch, single):
        eng.place_limit("B", 100, 3, "GTC")  # rests first, ahead of the public bid
    want = fill_values(apply_one_by_one(single, events))
    assert want == [(FIRST_OWN_ID, "B", 100, 2, 30)]
    assert fill_values(batch.apply_events_batch(*make_columns(events))) == want
    assert state(batch) == state(single)
    assert_clock(batch, 50)


# ---- Column checks ------------------------------------------------------------------------


def replaced(**new: object) -> tuple[object, ...]:
    """The columns of ROWS with some replaced, by column name."""
    names = ["ts_ns", "action", "side", "price_ticks", "size", "order_id"]
    base = dict(zip(names, columns(ROWS), strict=True))
    base.update(new)
    return tuple(base[name] for name in names)


def q(n: int = 3) -> np.ndarray:
    return np.zeros(n, dtype=np.longlong)


def u8(n: int = 3) -> np.ndarray:
    return np.zeros(n, dtype=np.uint8)


# (columns, message of the ValueError)
COLUMN_ERRORS = [
    (
        "2-D ts_ns reported before later faults",
        replaced(ts_ns=q(3).reshape(3, 1), size=q(3), order_id=q(2)),
        "ts_ns must be one-dimensional",
    ),
    ("0-D ts_ns", replaced(ts_ns=np.longlong(5)), "ts_ns must be one-dimensional"),
    (
        "numpy int64 is a native long",
        replaced(ts_ns=np.zeros(3, dtype=np.int64)),
        "ts_ns has the wrong dtype",
    ),
    ("array of long", replaced(ts_ns=array.array("l", [0, 0, 0])), "ts_ns has the wrong dtype"),
    (
        "one strided element",
        replaced(ts_ns=memoryview(array.array("q", [1, 2]))[::2]),
        "ts_ns must be contiguous",
    ),
    ("int8 action", replaced(action=np.zeros(3, dtype=np.int8)), "action has the wrong dtype"),
    ("char action", replaced(action=memoryview(b"AAA").cast("c")), "action has the wrong dtype"),
    ("2-D action", replaced(action=u8(6).reshape(3, 2)), "action must be one-dimensional"),
    ("short action", replaced(action=u8(2)), "batch columns must have equal length"),
    (
        "empty ts_ns, one action",
        replaced(ts_ns=q(0), action=u8(1)),
        "batch columns must have equal length",
    ),
    ("every second side", replaced(side=u8(6)[::2]), "side must be contiguous"),
    ("side of int16", replaced(side=np.zeros(3, dtype=np.int16)), "side has the wrong dtype"),
    (
        "big-endian price",
        replaced(price_ticks=np.zeros(3, dtype=">q")),
        "price_ticks has the wrong dtype",
    ),
    (
        "ctypes int64 exports <q",
        replaced(price_ticks=(ctypes.c_int64 * 3)()),
        "price_ticks has the wrong dtype",
    ),
    ("reversed price", replaced(price_ticks=q(3)[::-1]), "price_ticks must be contiguous"),
    ("int64 size", replaced(size=q(3)), "size has the wrong dtype"),
    ("uint32 size", replaced(size=np.zeros(3, dtype=np.uint32)), "size has the wrong dtype"),
    ("float32 size", replaced(size=np.zeros(3, dtype=np.float32)), "size has the wrong dtype"),
    (
        "size checked before order_id",
        replaced(size=np.zeros(3, dtype=np.uint32), order_id=q(2)),
        "size has the wrong dtype",
    ),
    (
        "unsigned order_id",
        replaced(order_id=np.zeros(3, dtype=np.uint64)),
        "order_id has the wrong dtype",
    ),
    ("long order_id", replaced(order_id=q(4)), "batch columns must have equal length"),
    ("strided order_id", replaced(order_id=q(6)[::2]), "order_id must be contiguous"),
]


@pytest.mark.parametrize("method", BATCH_METHODS, ids=BATCH_METHODS)
@pytest.mark.parametrize(
    ("cols", "message"),
    [(c, m) for _, c, m in COLUMN_ERRORS],
    ids=[name for name, _, _ in COLUMN_ERRORS],
)
def test_bad_column_raises_value_error_before_any_row(
    engine: mec.MatchingEngineCpp, method: str, cols: tuple[object, ...], message: str
) -> None:
    with raises_exactly(ValueError, message):
        call_batch(engine, method, cols)
    assert state(engine) == state(mec.MatchingEngineCpp())
    assert_clock(engine, 0)


# ---- Views are released on every path -------------------------------------------------------


def exported_columns(events: list[Event]) -> tuple[tuple[object, ...], list[bytearray]]:
    """Columns viewing bytearrays; a bytearray cannot be resized while a view is held."""
    backing = [bytearray(col.tobytes()) for col in columns(events)]
    formats = ["q", "B", "B", "q", "i", "q"]
    cols = tuple(
        owner if fmt == "B" else memoryview(owner).cast(fmt)
        for owner, fmt in zip(backing, formats, strict=True)
    )
    return cols, backing


def assert_views_released(cols: tuple[object, ...], backing: list[bytearray]) -> None:
    for col in cols:
        if isinstance(col, memoryview):
            col.release()  # raises BufferError while an export of it is held
    for owner in backing:
        owner.append(0)  # raises BufferError while a view of it is held


@pytest.mark.parametrize("method", BATCH_METHODS, ids=BATCH_METHODS)
def test_views_released_after_success_and_after_row_failure(
    engine: mec.MatchingEngineCpp, method: str
) -> None:
    cols, backing = exported_columns(ROWS)
    call_batch(engine, method, cols)
    assert_views_released(cols, backing)
    bad_row = [*ROWS, Event(40, "X", "B", 100, 1, 9)]
    cols, backing = exported_columns(bad_row)
    with pytest.raises(RuntimeError):
        call_batch(engine, method, cols)
    assert_views_released(cols, backing)


@pytest.mark.parametrize("method", BATCH_METHODS, ids=BATCH_METHODS)
def test_views_released_when_a_later_column_fails(
    engine: mec.MatchingEngineCpp, method: str
) -> None:
    cols, backing = exported_columns(ROWS)
    bad_size = (*cols[:4], q(3), cols[5])
    with raises_exactly(ValueError, "size has the wrong dtype"):
        call_batch(engine, method, bad_size)
    refused = memoryview(q(3))
    refused.release()
    with raises_exactly(ValueError, "operation forbidden on released memoryview object"):
        call_batch(engine, method, (*cols[:5], refused))  # the exporter's own error
    assert_views_released(cols, backing)
    assert state(engine) == state(mec.MatchingEngineCpp())


# ---- Marks ------------------------------------------------------------------------------------


def test_marks_record_rows_after_which_both_best_prices_exist(
    engine: mec.MatchingEngineCpp,
) -> None:
    events = [
        add(1, "B", 100, 5, 1),  # no ask yet: no mark
        add(2, "A", 102, 4, 2),  # 100 + 102
        cancel(3, "A", 50, 1, 99),  # changes nothing, still marked
        cancel(4, "A", 102, 4, 2),  # ask side empty: no mark
        add(5, "A", 101, 1, 3),  # 100 + 101
        add(6, "B", 0, 1, 4),
        cancel(7, "B", 100, 5, 1),  # best bid now 0: still a mark
        cancel(8, "B", 0, 1, 4),  # bid side empty: no mark
        add(9, "B", -5, 1, 5),  # best bid negative: no mark
    ]
    fills, times, sums = engine.apply_events_batch_with_marks(*columns(events))
    assert fills == []
    assert int64_marks(times) == [2, 3, 5, 6, 7]
    assert int64_marks(sums) == [202, 202, 201, 201, 101]
    assert state(engine) == state(_replayed(events))


def _replayed(events: list[Event]) -> mec.MatchingEngineCpp:
    eng = mec.MatchingEngineCpp()
    apply_one_by_one(eng, events)
    return eng


def test_mark_sum_wraps_instead_of_overflowing(engine: mec.MatchingEngineCpp) -> None:
    top = 2**63 - 1
    events = [add(1, "B", 2**62, 1, 1), add(2, "A", top, 1, 2)]
    _, times, sums = engine.apply_events_batch_with_marks(*columns(events))
    assert int64_marks(times) == [2]
    assert int64_marks(sums) == [2**62 + top - 2**64]


def test_marks_come_with_the_fills(engine: mec.MatchingEngineCpp) -> None:
    engine.place_limit("A", 102, 2, "GTC")
    events = [add(1, "B", 100, 5, 1), add(2, "A", 102, 4, 2), trade(3, "A", 102, 3)]
    fills, times, sums = engine.apply_events_batch_with_marks(*columns(events))
    assert fill_values(fills) == [(FIRST_OWN_ID, "A", 102, 2, 3)]
    assert (int64_marks(times), int64_marks(sums)) == ([1, 2, 3], [202, 202, 202])


# ---- Until fill ----------------------------------------------------------------------------


def test_until_fill_stops_at_the_filling_row_and_resumes_on_slices(
    engine: mec.MatchingEngineCpp,
) -> None:
    engine.place_limit("B", 100, 2, "GTC")
    events = [
        add(1, "B", 100, 3, 1),
        add(2, "A", 105, 1, 2),
        trade(3, "B", 100, 1),  # reaches the own order at the front
        add(4, "A", 104, 1, 3),
        trade(5, "B", 100, 1),
    ]
    cols = columns(events)
    applied, fills = engine.apply_events_until_fill(*cols)
    assert (applied, fill_values(fills)) == (3, [(FIRST_OWN_ID, "B", 100, 1, 3)])
    assert engine.book_top() == (100, 105)  # row 4 not applied
    assert_clock(engine, 3)
    rest = tuple(col[applied:] for col in cols)  # views of the same arrays
    assert all(np.shares_memory(part, col) for part, col in zip(rest, cols, strict=True))
    applied, fills = engine.apply_events_until_fill(*rest)
    assert (applied, fill_values(fills)) == (2, [(FIRST_OWN_ID, "B", 100, 1, 5)])
    assert engine.book_top() == (100, 104)
    assert engine.own_orders() == []
    assert engine.apply_events_until_fill(*(col[5:] for col in cols)) == (0, [])


def test_until_fill_without_fills_applies_every_row(engine: mec.MatchingEngineCpp) -> None:
    assert engine.apply_events_until_fill(*columns(ROWS)) == (3, [])
    assert state(engine) == state(_replayed(ROWS))


# ---- A failing row -----------------------------------------------------------------------


BAD_CODES = {"B between codes": ord("B"), "lowercase a": ord("a"), "A with the high bit": 0xC1}


@pytest.mark.parametrize("method", BATCH_METHODS, ids=BATCH_METHODS)
@pytest.mark.parametrize("code", BAD_CODES.values(), ids=BAD_CODES.keys())
def test_unknown_action_byte_keeps_earlier_rows_and_returns_nothing(
    engine: mec.MatchingEngineCpp, method: str, code: int
) -> None:
    engine.place_limit("B", 100, 5, "GTC")
    # Row 1 fills the own order, except for until-fill, which would stop there.
    fills_first = method != "apply_events_until_fill"
    first = trade(10, "B", 100, 2) if fills_first else add(10, "B", 100, 2, 4)
    cols = columns([first, add(20, "A", 101, 1, 5), add(30, "A", 102, 1, 6)])
    cols[1][1] = code
    with raises_exactly(RuntimeError, "unknown MBO action"):
        call_batch(engine, method, cols)
    filled = 2 if fills_first else 0  # applied, though the fill is not returned
    assert engine.position() == filled
    assert engine.own_orders() == [(FIRST_OWN_ID, "B", 100, 5 - filled, 0)]
    assert engine.book_top() == (100, -1)  # row 3 not applied
    assert_clock(engine, 20)


# ---- Batch == one event at a time -------------------------------------------------------------

# A small price and id range makes cancels, modifies and trades meet live orders; the
# side "\u00c2" (byte 0xC2) is neither 'B' nor 'A'.
market_events = st.builds(
    Event,
    ts_ns=st.integers(0, 1_000),
    # Weighted towards trades at the own bid (B, 100) so that own orders often fill.
    code=st.sampled_from("TATCTMA"),
    side=st.sampled_from(["B", "B", "A", "\u00c2"]),
    price_ticks=st.sampled_from([100, 100, 99, 101]),
    size=st.integers(-2, 9),
    order_id=st.integers(1, 6),
)
own_order_lists = st.lists(
    st.tuples(st.sampled_from("BA"), st.integers(99, 101), st.integers(1, 6)), max_size=4
)


def engine_with_own_orders(own: list[tuple[str, int, int]]) -> mec.MatchingEngineCpp:
    eng = mec.MatchingEngineCpp()
    for side, price_ticks, size in own:
        eng.place_limit(side, price_ticks, size, "GTC")
    return eng


@given(
    own=own_order_lists,
    before=st.lists(market_events, max_size=10),
    events=st.lists(market_events, min_size=1, max_size=40),
)
def test_batch_methods_equal_one_event_at_a_time(
    own: list[tuple[str, int, int]], before: list[Event], events: list[Event]
) -> None:
    # `before` builds a book with own orders inside queues; `events` is then replayed
    # by each method on its own copy of that engine.
    engines = []
    for _ in range(4):
        eng = engine_with_own_orders(own)
        apply_one_by_one(eng, before)
        eng.place_limit("B", 100, 2, "GTC")
        engines.append(eng)
    single, batch, marked, until = engines

    want, want_marks = [], []
    for e in events:
        want += fill_values(apply_one_by_one(single, [e]))
        bid, ask = single.book_top()
        if bid >= 0 and ask >= 0:
            want_marks.append((e.ts_ns, bid + ask))

    cols = columns(events)
    assert fill_values(batch.apply_events_batch(*cols)) == want
    fills, times, sums = marked.apply_events_batch_with_marks(*cols)
    assert fill_values(fills) == want
    assert list(zip(int64_marks(times), int64_marks(sums), strict=True)) == want_marks
    got, start = [], 0
    while start < len(events):
        applied, chunk = until.apply_events_until_fill(*(col[start:] for col in cols))
        start += applied
        assert chunk or start == len(events)
        got += fill_values(chunk)
    assert got == want
    for eng in (batch, marked, until):
        assert state(eng) == state(single)
