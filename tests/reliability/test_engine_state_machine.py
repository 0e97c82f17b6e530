"""A stateful property test: every method of MatchingEngineCpp with ordinary and hostile input.

The machine drives the engine under test with arguments in all the forms Python may pass
(odd integer types, out-of-range values, odd side strings, bad batch columns) and a twin
engine with the plain values those arguments convert to, one call at a time. Each call must
either return what the twin returns or raise exactly the exception (type and message) that
its arguments call for; after a failed call the engine must be as it was, and a batch that
fails at row k must leave rows 0..k-1 applied, the clock at row k's timestamp, and nothing
after. The engine clock is tracked here and checked through advance_time after every step.
"""

from __future__ import annotations

import array
from collections import Counter
from typing import Any

import numpy as np
from call_oracle import PARAMS, Failure, column_failure, expected_refusal
from hostile_values import (
    ACTION_CODES,
    ACTION_WORDS,
    BAD_ACTION_CODES,
    HOSTILE_INTS,
    HOSTILE_SIDES,
    HOSTILE_TEXTS,
    INT64_MIN,
    LEVELS,
    ORDER_IDS,
    PRICES,
    SIDE_BYTES,
    SIZES,
    TIME_IN_FORCE,
    TIMESTAMPS,
    WRONG_DTYPES,
    array_column,
    column_array,
)
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule
from reliability_helpers import plain

import _matching_engine_cpp as mec
from fixtures.replay_helpers import raises_exactly

WORDS = {ord("A"): "add", ord("C"): "cancel", ord("M"): "modify", ord("T"): "trade"}
BATCH_METHODS = [
    "apply_events_batch",
    "apply_events_batch_with_marks",
    "apply_events_until_fill",
]
COLUMN_FORMATS = ("q", "B", "B", "q", "i", "q")
COLUMN_KINDS = ["numpy", "numpy", "array", "bytearray"]
COLUMN_DEFECTS = [
    "wrong_dtype",
    "two_dimensional",
    "strided",
    "reversed",
    "short",
    "long",
    "list",
    "released",
]

# Calls made by the machine in this process, by outcome, for the run's report.
CALLS: Counter[str] = Counter()


def snapshot(engine: mec.MatchingEngineCpp) -> tuple[object, ...]:
    """Everything Python can read of an engine without changing it, except the clock."""
    return (
        engine.book_top(),
        engine.book_depth(2**31 - 1),
        engine.own_orders(),
        engine.position(),
    )


def count_fills(result: object) -> int:
    """The number of FillRow objects in a result."""
    if isinstance(result, mec.FillRow):
        return 1
    if isinstance(result, list | tuple):
        return sum(count_fills(item) for item in result)
    return 0


def wrapped_int64(value: int) -> int:
    """`value` wrapped into the signed 64-bit range."""
    return (value + 2**63) % 2**64 - 2**63


def maybe_hostile(data: st.DataObject, args: list[object], pools: list[list[object]]) -> tuple:
    """The arguments, with one replaced by a hostile object about a third of the time."""
    if data.draw(st.integers(0, 2), label="hostile") == 0:
        slot = data.draw(st.integers(0, len(args) - 1), label="slot")
        args[slot] = data.draw(st.sampled_from(pools[slot]), label="hostile value")
    return tuple(args)


def build_column(values: list[int], index: int, kind: str, backing: list[bytearray]) -> object:
    """Column `index` of a batch as a numpy array, array.array or bytearray-backed view."""
    if kind == "array":
        return array_column(values, index)
    if kind == "bytearray":
        owner = bytearray(column_array(values, index).tobytes())
        backing.append(owner)
        return (
            owner if COLUMN_FORMATS[index] == "B" else memoryview(owner).cast(COLUMN_FORMATS[index])
        )
    return column_array(values, index)


def defective_column(values: list[int], index: int, defect: str, dtype_choice: int) -> object:
    """Column `index` made bad in one way (some defects pass for 0- or 1-row columns)."""
    good = column_array(values, index)
    if defect == "wrong_dtype":
        wrong = WRONG_DTYPES[COLUMN_FORMATS[index]]
        return np.array(values, dtype=np.int64).astype(wrong[dtype_choice % len(wrong)])
    if defect == "two_dimensional":
        return good.reshape(-1, 1)
    if defect == "strided":
        return np.repeat(good, 2)[::2]
    if defect == "reversed":
        return good[::-1]
    if defect == "short":
        return good[:-1] if len(good) else column_array([1], index)
    if defect == "long":
        return np.append(good, good[:1] if len(good) else column_array([1], index))
    if defect == "list":
        return values
    released = memoryview(good)
    released.release()
    return released


def release_columns(cols: tuple[object, ...], backing: list[bytearray]) -> None:
    """Fails unless no view of any column is still held: release our views, resize owners."""
    for col in cols:
        if isinstance(col, memoryview):
            col.release()  # BufferError while an export of it is held
    for owner in backing:
        owner.append(0)  # BufferError while a view of it is held
        owner.pop()


class EngineMachine(RuleBasedStateMachine):
    """The engine under test, a twin fed plain values, and the engine clock."""

    def __init__(self) -> None:
        super().__init__()
        self.engine = mec.MatchingEngineCpp()
        self.twin = mec.MatchingEngineCpp()
        self.clock = 0
        self.own_ids: list[int] = []

    # ---- one call, checked ---------------------------------------------------------------

    def engine_failure(self, name: str, values: list[Any]) -> Failure | None:
        """The exception the engine raises for these converted arguments, if any."""
        if name == "apply_event" and values[1] not in {w.encode() for w in ACTION_WORDS}:
            return Failure(RuntimeError, "unknown MBO action")
        if (
            name in ("place_limit", "place_market")
            and values[-2 if name == "place_limit" else 1] <= 0
        ):
            return Failure(RuntimeError, "size must be positive")
        if name == "place_limit" and values[1] <= 0:
            return Failure(RuntimeError, "price must be positive")
        if name == "advance_time" and values[0] < self.clock:
            return Failure(RuntimeError, "cannot move engine time backwards")
        if name == "book_depth" and values[0] < 0:
            return Failure(ValueError, "vector")
        return None

    def call(
        self, name: str, args: tuple, kwargs: dict | None = None
    ) -> tuple[Any, list[Any]] | None:
        """Calls `name` on the engine; checks the failure, or the result against the twin.

        Returns (result, converted arguments) after a success, None after a failure.
        """
        failure, values = expected_refusal(self.engine, name, args, kwargs)
        if failure is None:
            failure = self.engine_failure(name, values)
        if failure is not None:
            before = snapshot(self.engine)
            with raises_exactly(failure.error, failure.message):
                getattr(self.engine, name)(*args, **(kwargs or {}))
            assert snapshot(self.engine) == before
            CALLS[f"{name} raised {failure.error.__name__}"] += 1
            return None
        result = getattr(self.engine, name)(*args)
        assert plain(result) == plain(getattr(self.twin, name)(*values))
        CALLS[f"{name} returned"] += 1
        CALLS["FillRow objects returned"] += count_fills(result)
        return result, values

    # ---- single-event and own-order methods ----------------------------------------------

    @rule(data=st.data())
    def apply_event(self, data: st.DataObject) -> None:
        args = [
            data.draw(st.sampled_from(TIMESTAMPS)),
            data.draw(st.sampled_from(ACTION_WORDS + ["trade", "add", "Add", b"cancel"])),
            chr(data.draw(st.sampled_from(SIDE_BYTES))),
            data.draw(st.sampled_from(PRICES)),
            data.draw(st.sampled_from(SIZES)),
            data.draw(st.sampled_from(ORDER_IDS)),
        ]
        pools = [
            HOSTILE_INTS,
            HOSTILE_TEXTS,
            HOSTILE_SIDES,
            HOSTILE_INTS,
            HOSTILE_INTS,
            HOSTILE_INTS,
        ]
        done = self.call("apply_event", maybe_hostile(data, args, pools))
        if done is not None:
            self.clock = done[1][0]

    @rule(data=st.data())
    def place_limit(self, data: st.DataObject) -> None:
        args = [
            data.draw(st.sampled_from(["B", "A", "B", "A", "S", "b"])),
            data.draw(st.sampled_from(PRICES)),
            data.draw(st.sampled_from(SIZES)),
            data.draw(st.sampled_from(TIME_IN_FORCE)),
        ]
        pools = [HOSTILE_SIDES, HOSTILE_INTS, HOSTILE_INTS, HOSTILE_TEXTS]
        done = self.call("place_limit", maybe_hostile(data, args, pools))
        if done is not None and done[0][0] != -1:
            self.own_ids.append(done[0][0])

    @rule(data=st.data())
    def place_market(self, data: st.DataObject) -> None:
        args = [
            data.draw(st.sampled_from(["B", "A", "S"])),
            data.draw(st.sampled_from(SIZES)),
        ]
        self.call("place_market", maybe_hostile(data, args, [HOSTILE_SIDES, HOSTILE_INTS]))

    @rule(data=st.data())
    def cancel(self, data: st.DataObject) -> None:
        known = self.own_ids or ORDER_IDS
        args = [data.draw(st.sampled_from(known) | st.sampled_from(ORDER_IDS))]
        self.call("cancel", maybe_hostile(data, args, [HOSTILE_INTS]))

    @rule(data=st.data())
    def advance_time(self, data: st.DataObject) -> None:
        args = [
            data.draw(st.sampled_from([self.clock, self.clock + 1, self.clock - 1, *TIMESTAMPS]))
        ]
        done = self.call("advance_time", maybe_hostile(data, args, [HOSTILE_INTS]))
        if done is not None:
            self.clock = done[1][0]

    @rule(data=st.data())
    def book_depth(self, data: st.DataObject) -> None:
        args = [data.draw(st.sampled_from(LEVELS))]
        self.call("book_depth", maybe_hostile(data, args, [HOSTILE_INTS]))

    @rule(name=st.sampled_from(["book_top", "position", "own_orders", "__init__"]))
    def query_or_init_again(self, name: str) -> None:
        # __init__ on a live engine returns None and keeps the engine's whole state.
        self.call(name, ())

    @rule(
        name=st.sampled_from(sorted(set(PARAMS) - {"__init__"})),
        extra=st.integers(0, 7),
        keyword=st.booleans(),
    )
    def wrong_arity_or_keyword(self, name: str, extra: int, keyword: bool) -> None:
        # Plain ints for every parameter, but one or two too many, or one by keyword.
        args = tuple(range(1, len(PARAMS[name]) + 1 + (0 if keyword else 1 + extra % 2)))
        kwargs = {"arg0": 1} if keyword else None
        if keyword:
            args = args[1:]
        self.call(name, args, kwargs)

    # ---- batch methods -------------------------------------------------------------------

    @rule(data=st.data())
    def batch(self, data: st.DataObject) -> None:
        method = data.draw(st.sampled_from(BATCH_METHODS), label="method")
        row = st.tuples(
            st.sampled_from(TIMESTAMPS),
            st.sampled_from(ACTION_CODES),
            st.sampled_from(SIDE_BYTES),
            st.sampled_from(PRICES),
            st.sampled_from(SIZES),
            st.sampled_from(ORDER_IDS),
        )
        rows = [list(r) for r in data.draw(st.lists(row, max_size=8), label="rows")]
        if rows and data.draw(st.integers(0, 3), label="bad row?") == 0:
            k = data.draw(st.integers(0, len(rows) - 1), label="bad row")
            rows[k][1] = data.draw(st.sampled_from(BAD_ACTION_CODES), label="bad code")
        values = [[r[i] for r in rows] for i in range(6)]
        backing: list[bytearray] = []
        cols = [
            build_column(values[i], i, data.draw(st.sampled_from(COLUMN_KINDS)), backing)
            for i in range(6)
        ]
        if data.draw(st.integers(0, 2), label="bad column?") == 0:
            i = data.draw(st.integers(0, 5), label="column")
            defect = data.draw(st.sampled_from(COLUMN_DEFECTS), label="defect")
            cols[i] = defective_column(values[i], i, defect, data.draw(st.integers(0, 3)))
        cols_t = tuple(cols)
        failure, _ = expected_refusal(self.engine, method, cols_t)
        failure = failure or column_failure(cols_t)
        if failure is not None:
            self.call_failing_validation(method, cols_t, failure)
        else:
            self.call_batch(method, cols_t, rows)
        release_columns(cols_t, backing)

    def call_failing_validation(self, method: str, cols: tuple, failure: Failure) -> None:
        before = snapshot(self.engine)
        with raises_exactly(failure.error, failure.message):
            getattr(self.engine, method)(*cols)
        assert snapshot(self.engine) == before
        CALLS[f"{method} raised {failure.error.__name__} (columns)"] += 1

    def call_batch(self, method: str, cols: tuple, rows: list[list[int]]) -> None:
        """Runs a batch whose columns pass; the twin takes its rows one at a time."""
        fills: list[tuple] = []
        times: list[int] = []
        sums: list[int] = []
        applied = 0
        for ts_ns, code, side, price, size, order_id in rows:
            if code not in WORDS:
                # Row k fails after stamping the clock; a trade of size 0 is the twin's
                # way of doing only that.
                self.twin.apply_event(ts_ns, "trade", "B", 0, 0, 0)
                self.clock = ts_ns
                with raises_exactly(RuntimeError, "unknown MBO action"):
                    getattr(self.engine, method)(*cols)
                CALLS[f"{method} raised RuntimeError (row {applied})"] += 1
                return
            row_fills = plain(
                self.twin.apply_event(ts_ns, WORDS[code], chr(side), price, size, order_id)
            )
            applied += 1
            self.clock = ts_ns
            fills += row_fills
            bid, ask = self.twin.book_top()
            if bid >= 0 and ask >= 0:
                times.append(ts_ns)
                sums.append(wrapped_int64(bid + ask))
            if method == "apply_events_until_fill" and row_fills:
                assert plain(self.engine.apply_events_until_fill(*cols)) == (
                    applied,
                    row_fills,
                )
                CALLS["FillRow objects returned"] += len(row_fills)
                CALLS[f"{method} returned"] += 1
                return
        result = plain(getattr(self.engine, method)(*cols))
        if method == "apply_events_batch":
            assert result == fills
        elif method == "apply_events_batch_with_marks":
            assert result == (
                fills,
                array.array("q", times).tobytes(),
                array.array("q", sums).tobytes(),
            )
        else:
            assert result == (len(rows), [])
        CALLS[f"{method} returned"] += 1
        CALLS["FillRow objects returned"] += len(fills)

    # ---- after every step ----------------------------------------------------------------

    @invariant()
    def engine_agrees_with_twin(self) -> None:
        assert snapshot(self.engine) == snapshot(self.twin)

    @invariant()
    def clock_is_tracked(self) -> None:
        for engine in (self.engine, self.twin):
            if self.clock > INT64_MIN:
                with raises_exactly(RuntimeError, "cannot move engine time backwards"):
                    engine.advance_time(self.clock - 1)
            engine.advance_time(self.clock)  # accepted only when the clock is not beyond it


EngineMachine.TestCase.settings = settings(
    max_examples=100,
    stateful_step_count=50,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
TestEngineStateMachine = EngineMachine.TestCase
