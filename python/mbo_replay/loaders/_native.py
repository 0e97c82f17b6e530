"""EventColumns from what the native readers (``mbo_replay._decoders``) return."""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from decimal import Decimal
from os import PathLike
from typing import Any, Protocol

import numpy as np

from mbo_replay.loaders.events import EventColumns
from mbo_replay.loaders.ticks import tick_decimal


def native_columns(
    path: str | PathLike[str],
    columns: tuple[Any, ...],
    state: Mapping[str, Any],
    *,
    units_per_price: int,
    instrument_id: int | None,
    symbol: str | None,
    timezone: str | None = None,
    session_start_ns: int | None = None,
    level_depth: int | None = None,
    lot_size: Decimal = Decimal(1),
) -> EventColumns:
    """Wrap the seven arrays a native reader filled (no copy) and its tick and counts."""
    ts, action, side, price, size, order_id, record_index = columns
    return EventColumns(
        ts_ns=ts,
        action=action,
        side=side,
        price_ticks=price,
        size=size,
        order_id=order_id,
        record_index=record_index,
        tick_size=tick_decimal(state["tick_units"], units_per_price),
        source=str(path),
        instrument_id=instrument_id,
        symbol=symbol,
        counts=state["counts"],
        timezone=timezone,
        session_start_ns=session_start_ns,
        level_depth=level_depth,
        lot_size=lot_size,
    )


class CountingChunks(Protocol):
    """A native reader's chunk iterator: the seven arrays of each chunk, and the counts of
    what it dropped, corrected or inferred in the file so far."""

    def __iter__(self) -> Iterator[tuple[Any, ...]]: ...
    def counts(self) -> dict[str, int]: ...


NO_ROWS = tuple(np.zeros(0, dtype) for dtype in ("q", "B", "B", "q", "i", "q", "q"))


def counted_to_the_end(
    chunks: CountingChunks, wrap: Callable[[tuple[Any, ...], dict[str, int]], EventColumns]
) -> Iterator[EventColumns]:
    """``wrap(columns, counts)`` of every chunk, then, when messages after the last row still
    counted (an execution of an unknown order, a hidden execution, a cross trade), a last
    chunk without rows carrying the whole file's counts: a stream's last chunk counts what the
    whole-file loader counts."""
    counted: dict[str, int] = {}
    for columns in chunks:
        counted = chunks.counts()
        yield wrap(columns, counted)
    if chunks.counts() != counted:
        yield wrap(NO_ROWS, chunks.counts())
