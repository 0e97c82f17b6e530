"""EventColumns from what the native readers (``mbo_replay._decoders``) return."""

from __future__ import annotations

from collections.abc import Mapping
from os import PathLike
from typing import Any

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
    )
