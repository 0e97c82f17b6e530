"""Python code that runs during argument conversion and calls the same engine.

An integer argument's __index__ and a column's __buffer__ (a Python class exporting the
buffer protocol) run before the engine operation starts, so they may call the engine
themselves: the outer call then sees the engine as they left it. An exporter that raises
ends the batch call with its own exception, and every view taken before it is released.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import pytest
from reliability_helpers import CYCLE, plain

import _matching_engine_cpp as mec
from fixtures.replay_helpers import columns, raises_exactly


class ReenteringIndex:
    """An integer argument whose conversion first runs `action`."""

    def __init__(self, value: int, action: Callable[[], object]) -> None:
        self.value = value
        self.action = action

    def __index__(self) -> int:
        self.action()
        return self.value


class Exporter:
    """A column exported by Python code, which runs `on_export` first and counts releases."""

    def __init__(self, data: np.ndarray, on_export: Callable[[], object]) -> None:
        self.data = data
        self.on_export = on_export
        self.exported = 0
        self.released = 0

    def __buffer__(self, flags: int) -> memoryview:
        self.on_export()
        self.exported += 1
        return memoryview(self.data)

    def __release_buffer__(self, view: memoryview) -> None:
        self.released += 1
        view.release()


def add_ask(engine: mec.MatchingEngineCpp) -> Callable[[], object]:
    return lambda: engine.apply_event(1, "add", "A", 100, 5, 1)


def test_index_that_calls_the_engine_runs_before_the_operation() -> None:
    engine, twin = mec.MatchingEngineCpp(), mec.MatchingEngineCpp()
    fills = engine.place_market("B", ReenteringIndex(3, add_ask(engine)))
    add_ask(twin)()
    assert plain(fills) == plain(twin.place_market("B", 3))
    assert engine.book_depth(10) == twin.book_depth(10)


def test_exporter_that_calls_the_engine_runs_before_any_row() -> None:
    engine, twin = mec.MatchingEngineCpp(), mec.MatchingEngineCpp()
    cols = [Exporter(c, add_ask(engine)) for c in columns(CYCLE)]
    result = engine.apply_events_batch_with_marks(*cols)
    add_ask(twin)()  # the six exports re-add the same order id six times
    for _ in range(5):
        add_ask(twin)()
    assert plain(result) == plain(twin.apply_events_batch_with_marks(*columns(CYCLE)))
    assert engine.book_depth(10) == twin.book_depth(10)
    assert [(c.exported, c.released) for c in cols] == [(1, 1)] * 6


@pytest.mark.parametrize("failing", range(6), ids=[f"column{i}" for i in range(6)])
def test_exporter_that_raises_ends_the_call_with_its_error(failing: int) -> None:
    engine = mec.MatchingEngineCpp()

    def refuse() -> None:
        raise BufferError("no view of this column")

    cols = [Exporter(c, lambda: None) for c in columns(CYCLE)]
    cols[failing].on_export = refuse
    with raises_exactly(BufferError, "no view of this column"):
        engine.apply_events_batch(*cols)
    assert [(c.exported, c.released) for c in cols] == [(1, 1)] * failing + [(0, 0)] * (6 - failing)
    assert engine.book_top() == (-1, -1)
