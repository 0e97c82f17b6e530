"""Event columns: the result of every loader, the venue's actions ready for the venue model."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from decimal import Decimal
from types import MappingProxyType
from typing import Any

import numpy as np

# Action and side bytes. Loaders hand over the venue's own actions: ADD, CANCEL, MODIFY,
# EXECUTE (the venue executed part of a named resting order), AGGRESSOR_FILL (a named order
# traded as the aggressor: it shrinks or leaves where it rested and fills no own order),
# CLEAR (the venue emptied its book) and PHASE (the venue entered the trading phase whose
# code is the row's side byte; price, size and order id 0). TRADE is the engine's anonymous
# trade (the front of a level's queue is executed); the venue model accepts it too, for
# streams that do not name the executed order.
ADD = ord("A")
CANCEL = ord("C")
MODIFY = ord("M")
EXECUTE = ord("E")
AGGRESSOR_FILL = ord("X")
CLEAR = ord("R")
TRADE = ord("T")
PHASE = ord("P")
BID = ord("B")
ASK = ord("A")

# Price-level feeds (``level_depth`` set) hand over the level venue model's actions instead:
# LEVEL (the level at side and price now holds size; 0: empty), OUT_OF_VIEW (the level left
# the feed's depth, its size no longer shown), TRADE (size traded at price against the
# resting orders of side), CLEAR and PHASE as above.
LEVEL = ord("L")
OUT_OF_VIEW = ord("V")

# Trading phase codes (a PHASE row's side byte) and their names in reports. Only OPEN
# matches; a stream without phase rows is open throughout.
PHASE_OPEN = ord("O")
PHASE_PRE_OPEN = ord("P")
PHASE_QUOTING = ord("Q")
PHASE_HALTED = ord("H")
PHASE_CLOSED = ord("C")
PHASE_NAMES: dict[str, str] = {
    "O": "open",
    "P": "pre-open",
    "Q": "quoting",
    "H": "halted",
    "C": "closed",
}

# Element types the batch methods accept. ``np.longlong`` exports the buffer format "q";
# ``np.int64`` exports "l" on LP64 platforms, which the engine refuses.
TS_DTYPE = np.dtype(np.longlong)
ACTION_DTYPE = np.dtype(np.uint8)
SIDE_DTYPE = np.dtype(np.uint8)
PRICE_DTYPE = np.dtype(np.longlong)
SIZE_DTYPE = np.dtype(np.intc)
ORDER_ID_DTYPE = np.dtype(np.longlong)

_COLUMN_DTYPES: dict[str, np.dtype[Any]] = {
    "ts_ns": TS_DTYPE,
    "action": ACTION_DTYPE,
    "side": SIDE_DTYPE,
    "price_ticks": PRICE_DTYPE,
    "size": SIZE_DTYPE,
    "order_id": ORDER_ID_DTYPE,
    "record_index": np.dtype(np.longlong),
}

EventArrays = tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]


@dataclass(frozen=True, eq=False)
class EventColumns:
    """Venue actions converted from one file, one row per action.

    The six event columns have the element types the venue model (and the engine's
    ``apply_events_batch``) take; all arrays are read-only and of equal length.
    ``record_index[i]`` is the record (DBN) or message row (LOBSTER) of the input, counted
    from 0, that row ``i`` was made from; rows that seed the book before the first input row
    carry -1. One record may give several rows (a size increase that loses priority is a
    cancel and an add) or none (a trade report that does not change the book).

    ``timezone`` names the venue's local IANA zone when ``ts_ns`` counts from the epoch
    (None: show the times as they are, UTC or already local).

    ``counts`` tallies what the conversion did and what it passed over, by name (for
    instance ``"fills"``, ``"unknown_order_events"``); see the loader for the names it uses.
    ``warnings`` are the loader's own doubts about the input (a missing orderbook file, ...),
    one line each. ``timezone`` is the venue's IANA time zone (times are UTC ns either
    way; None: unknown); ``session_start_ns`` is where trading starts after an opening
    snapshot (None: at the first row). ``orderbook`` names the LOBSTER orderbook file the
    conversion followed (None: none, or another format).

    ``level_depth`` is None for order-level data; for a price-level feed (MBP-1, MBP-10, a
    levels CSV, a feed derived from order-level data) it is the levels a side the feed
    shows (0: every level), and the rows are the level venue model's actions. ``lot_size``
    is the amount one unit of ``size`` stands for (1 but for a levels CSV with fractional
    amounts).
    """

    ts_ns: np.ndarray
    action: np.ndarray
    side: np.ndarray
    price_ticks: np.ndarray
    size: np.ndarray
    order_id: np.ndarray
    record_index: np.ndarray
    tick_size: Decimal
    source: str
    instrument_id: int | None = None
    symbol: str | None = None
    counts: Mapping[str, int] = field(default_factory=dict)
    warnings: tuple[str, ...] = ()
    timezone: str | None = None
    session_start_ns: int | None = None
    orderbook: str | None = None
    level_depth: int | None = None
    lot_size: Decimal = Decimal(1)

    def __post_init__(self) -> None:
        length = len(self.ts_ns)
        for name, dtype in _COLUMN_DTYPES.items():
            array = getattr(self, name)
            if array.dtype != dtype or array.ndim != 1 or len(array) != length:
                raise ValueError(
                    f"EventColumns.{name}: expected a 1-D {dtype} array of length {length}, "
                    f"got {array.dtype} with shape {array.shape}"
                )
            array.flags.writeable = False
        object.__setattr__(self, "counts", MappingProxyType(dict(self.counts)))
        object.__setattr__(self, "warnings", tuple(self.warnings))

    def __len__(self) -> int:
        return len(self.ts_ns)

    def columns(self) -> EventArrays:
        """Return the six event columns in the order ``apply_events_batch`` takes them."""
        return (self.ts_ns, self.action, self.side, self.price_ticks, self.size, self.order_id)


def make_columns(
    rows: Mapping[str, np.ndarray | list[int]],
    *,
    tick_size: Decimal,
    source: str,
    instrument_id: int | None = None,
    symbol: str | None = None,
    counts: Mapping[str, int] | None = None,
    warnings: tuple[str, ...] = (),
    timezone: str | None = None,
    session_start_ns: int | None = None,
    level_depth: int | None = None,
    lot_size: Decimal = Decimal(1),
) -> EventColumns:
    """Build ``EventColumns`` from arrays or lists keyed by column name, casting each."""
    arrays = {name: np.asarray(rows[name], dtype=dtype) for name, dtype in _COLUMN_DTYPES.items()}
    return EventColumns(
        ts_ns=arrays["ts_ns"],
        action=arrays["action"],
        side=arrays["side"],
        price_ticks=arrays["price_ticks"],
        size=arrays["size"],
        order_id=arrays["order_id"],
        record_index=arrays["record_index"],
        tick_size=tick_size,
        source=source,
        instrument_id=instrument_id,
        symbol=symbol,
        counts=counts or {},
        warnings=warnings,
        timezone=timezone,
        session_start_ns=session_start_ns,
        level_depth=level_depth,
        lot_size=lot_size,
    )
