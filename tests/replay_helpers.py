"""Events, batch columns and assertions shared by the tests of _matching_engine_cpp."""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import NamedTuple

import _matching_engine_cpp as mec
import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
FIRST_OWN_ID = 1_000_000_000

# The word of each one-byte action code.
ACTION_WORDS = {"A": "add", "C": "cancel", "M": "modify", "T": "trade"}


class Event(NamedTuple):
    """One market event: the fields of apply_event, with the action as its code."""

    ts_ns: int
    code: str
    side: str
    price_ticks: int
    size: int
    order_id: int


def add(ts_ns: int, side: str, price_ticks: int, size: int, order_id: int) -> Event:
    """An add event of a public order."""
    return Event(ts_ns, "A", side, price_ticks, size, order_id)


def trade(ts_ns: int, side: str, price_ticks: int, size: int) -> Event:
    """A trade event consuming the level (side, price_ticks)."""
    return Event(ts_ns, "T", side, price_ticks, size, 0)


def cancel(ts_ns: int, side: str, price_ticks: int, size: int, order_id: int) -> Event:
    """A cancel event of `size` for the public order `order_id`."""
    return Event(ts_ns, "C", side, price_ticks, size, order_id)


def apply_one_by_one(engine: mec.MatchingEngineCpp, events: Iterable[Event]) -> list[mec.FillRow]:
    """Applies events with apply_event (action words) and returns all fills in order."""
    fills: list[mec.FillRow] = []
    for e in events:
        fills += engine.apply_event(
            e.ts_ns, ACTION_WORDS[e.code], e.side, e.price_ticks, e.size, e.order_id
        )
    return fills


def columns(events: Sequence[Event]) -> tuple[np.ndarray, ...]:
    """The six batch columns of `events` as numpy arrays of the accepted dtypes."""
    return (
        np.array([e.ts_ns for e in events], dtype=np.longlong),
        np.array([ord(e.code) for e in events], dtype=np.uint8),
        np.array([ord(e.side) for e in events], dtype=np.uint8),
        np.array([e.price_ticks for e in events], dtype=np.longlong),
        np.array([e.size for e in events], dtype=np.intc),
        np.array([e.order_id for e in events], dtype=np.longlong),
    )


def fill_values(fills: Iterable[mec.FillRow]) -> list[tuple[int, str, int, int, int]]:
    """The fields of each fill as a tuple, for comparing whole fill lists."""
    return [(f.order_id, f.side, f.price_ticks, f.size, f.ts_ns) for f in fills]


def state(engine: mec.MatchingEngineCpp) -> tuple[object, ...]:
    """Everything Python can observe of an engine except its clock."""
    return engine.book_top(), engine.book_depth(1000), engine.own_orders(), engine.position()


def assert_clock(engine: mec.MatchingEngineCpp, ts_ns: int) -> None:
    """Asserts that the engine clock is exactly `ts_ns`, leaving it unchanged."""
    with raises_exactly(RuntimeError, "cannot move engine time backwards"):
        engine.advance_time(ts_ns - 1)
    engine.advance_time(ts_ns)  # accepted only when the clock is not beyond ts_ns


@contextmanager
def raises_exactly(error: type[BaseException], message: str) -> Iterator[None]:
    """Expects exactly the exception type `error` with exactly the text `message`."""
    with pytest.raises(error) as raised:
        yield
    assert type(raised.value) is error
    assert str(raised.value) == message
