"""The price-level feed a venue would have published, derived from order-level columns.

After every order-level action the public book is the venue model's (the same rules for
replaced ids, sizes that cannot apply, trades against the front of a level), and the feed
shows its ``depth`` best levels a side (0: every level): each change of what it shows is a
``LEVEL`` row (or ``OUT_OF_VIEW``, for a level pushed beyond the depth), each execution a
``TRADE`` row before its level's fall, clears and phases pass through. Derived from a day's
MBO file, the feed is what an MBP-``depth`` file of that day holds, and the level models can
be measured against the order-level truth on the very same orders
(``python -m mbo_replay check queue-model``).
"""

from __future__ import annotations

from dataclasses import replace
from typing import Any

import numpy as np

from mbo_replay import _venue
from mbo_replay.loaders.events import EventColumns, make_columns

# The depth of the feed derived by default: that of Databento's MBP-10.
DEFAULT_DEPTH = 10


def derive_levels(columns: EventColumns, depth: int = DEFAULT_DEPTH) -> EventColumns:
    """The level rows of the feed of ``depth`` levels a side (0: every level) that the
    order-level ``columns`` describe, as ``EventColumns`` with ``level_depth`` set;
    ``record_index`` is that of the order-level row each came from. Raises ValueError for a
    depth outside 0 to 255, for columns that are price levels already, or for an action the
    venue model refuses (naming it)."""
    _check_orders(columns)
    out = _venue.derive_levels(*columns.columns(), depth=depth)
    ts, action, side, price, size, order_id, source_row = out["columns"]
    record_index = columns.record_index[source_row] if len(source_row) else source_row
    counts = {**columns.counts, **{f"derived_{k}": v for k, v in out["counts"].items() if v}}
    derived = make_columns(
        {
            "ts_ns": ts,
            "action": action,
            "side": side,
            "price_ticks": price,
            "size": size,
            "order_id": order_id,
            "record_index": record_index,
        },
        tick_size=columns.tick_size,
        source=f"{columns.source} (levels derived, depth {depth or 'all'})",
        instrument_id=columns.instrument_id,
        symbol=columns.symbol,
        counts=counts,
        warnings=columns.warnings,
        timezone=columns.timezone,
        session_start_ns=columns.session_start_ns,
        level_depth=depth,
    )
    return replace(derived, orderbook=columns.orderbook)


def derive_mbp_records(columns: EventColumns, levels: int) -> dict[str, np.ndarray]:
    """The records of the DBN MBP-``levels`` file for order-level ``columns``: arrays of
    ts_ns, action, side (a trade's: the aggressor's), price (ticks), size, depth (the
    level's place), and (records, levels) arrays of bid and ask price, size and count."""
    _check_orders(columns)
    records: dict[str, Any] = _venue.derive_levels(*columns.columns(), depth=levels, records=True)[
        "records"
    ]
    return {name: np.asarray(values) for name, values in records.items()}


def _check_orders(columns: EventColumns) -> None:
    if getattr(columns, "level_depth", None) is not None:
        raise ValueError(
            f"{columns.source} holds price levels already: levels are derived from order-level data"
        )


__all__ = ["DEFAULT_DEPTH", "derive_levels", "derive_mbp_records"]
