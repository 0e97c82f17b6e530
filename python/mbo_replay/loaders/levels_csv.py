"""Price-level depth and trades in CSV, the layout crypto and equity data vendors export
(two files with a header row each), as the level venue model's actions.

The depth file holds one row per change of a level, ``timestamp`` and/or
``local_timestamp`` (integer microseconds since the epoch), ``side`` (bid or ask),
``price``, ``amount`` (the level's new size; 0: empty) and optionally ``is_snapshot``: a
run of snapshot rows is the whole book at once. The trades file holds ``timestamp`` and/or
``local_timestamp``, ``side`` (the aggressor's: buy or sell; empty or unknown when not
known), ``price`` and ``amount``. Other columns (exchange, symbol, id) are passed over; a
symbol column must hold one symbol. The native reader (``mbo_replay._decoders``) merges the
two by time (trades first at one time), from ``local_timestamp`` where a file has it.

Prices and amounts are decimal numbers. The tick is given or inferred from the level prices;
sizes are whole lots, the lot given or the finest decimal step of the amounts (of the first
chunk, streamed), kept as ``lot_size``. ``write_levels_csv`` writes both files for
order-level columns (the feed of every level a venue would have published), for checks and
examples.
"""

from __future__ import annotations

from collections.abc import Iterator
from decimal import Decimal
from os import PathLike
from pathlib import Path
from typing import Any, Literal

import numpy as np

from mbo_replay import _decoders
from mbo_replay.loaders._native import counted_to_the_end, native_columns
from mbo_replay.loaders.events import CLEAR, LEVEL, TRADE, EventColumns
from mbo_replay.loaders.level_feed import derive_levels
from mbo_replay.loaders.ticks import TickSize, tick_decimal, tick_units
from mbo_replay.outputs.atomic import replaced_when_done

TimeColumn = Literal["timestamp", "local_timestamp"]

_UNITS = 1_000_000_000  # prices and amounts are read in units of 1e-9


def load_levels_csv(
    depth: str | PathLike[str],
    trades: str | PathLike[str] | None = None,
    *,
    tick_size: TickSize | None = None,
    lot_size: TickSize | None = None,
    levels: int = 0,
    time_column: TimeColumn | None = None,
) -> EventColumns:
    """Read a depth CSV and its trades CSV (None: depth only) as the level venue model's
    actions, merged by time.

    ``levels`` is the depth of the feed (its N best levels a side; 0, the default: every
    level). ``time_column`` chooses the time of both files ("timestamp" or
    "local_timestamp"; default: local_timestamp where a file has it). Raises
    DataFormatError naming the file, the line and the problem: a header without a required
    column, a field count unlike the header's, time going backwards, an unknown side, a
    number that is not one, a negative amount, an amount off the lot or beyond 2^31 - 1 lots,
    a price off the tick, two symbols.
    """
    options = _options(tick_size, lot_size, levels, time_column)
    out = _decoders.load_levels_csv(str(depth), _path(trades), **options)
    return _columns(depth, trades, out["columns"], out, levels)


def iter_levels_csv(
    depth: str | PathLike[str],
    trades: str | PathLike[str] | None = None,
    *,
    tick_size: TickSize | None = None,
    lot_size: TickSize | None = None,
    levels: int = 0,
    time_column: TimeColumn | None = None,
    chunk_rows: int = 1 << 20,
) -> Iterator[EventColumns]:
    """Yield the rows ``load_levels_csv`` returns as chunks of about ``chunk_rows`` rows
    (memory: a chunk and the book's levels). Without ``tick_size`` or ``lot_size`` they are
    inferred from the first chunk, and later rows off them are refused."""
    options = _options(tick_size, lot_size, levels, time_column)
    chunks = _decoders.LevelsCsvChunks(str(depth), _path(trades), chunk_rows=chunk_rows, **options)

    def wrap(columns: tuple[Any, ...], counts: dict[str, int]) -> EventColumns:
        state = {
            "tick_units": chunks.tick_units,
            "lot_units": chunks.lot_units,
            "symbol": chunks.symbol,
            "counts": counts,
        }
        return _columns(depth, trades, columns, state, levels)

    yield from counted_to_the_end(chunks, wrap)


def _path(path: str | PathLike[str] | None) -> str | None:
    return None if path is None else str(path)


def _options(
    tick_size: TickSize | None, lot_size: TickSize | None, levels: int, time_column: str | None
) -> dict[str, Any]:
    if not isinstance(levels, int) or isinstance(levels, bool) or levels < 0:
        raise ValueError(f"levels must be 0 (every level) or more, got {levels!r}")
    if time_column not in (None, "timestamp", "local_timestamp"):
        raise ValueError(
            f"time_column must be 'timestamp' or 'local_timestamp', not {time_column!r}"
        )
    return {
        "tick_units": 0 if tick_size is None else tick_units(tick_size, _UNITS),
        "lot_units": 0 if lot_size is None else _lot_units(lot_size),
        "depth": levels,
        "time_column": time_column or "",
    }


def _lot_units(lot_size: TickSize) -> int:
    try:
        return tick_units(lot_size, _UNITS)
    except ValueError:
        raise ValueError(
            f"lot size {lot_size!r} must be a positive number of at most 9 decimals"
        ) from None


def _columns(
    depth: str | PathLike[str],
    trades: str | PathLike[str] | None,
    columns: tuple[Any, ...],
    state: dict[str, Any],
    levels: int,
) -> EventColumns:
    source = str(depth) if trades is None else f"{depth} + {trades}"
    return native_columns(
        source,
        columns,
        state,
        units_per_price=_UNITS,
        instrument_id=None,
        symbol=state["symbol"],
        level_depth=levels,
        lot_size=tick_decimal(state["lot_units"], _UNITS),
    )


# ---- writing -----------------------------------------------------------------------------


def write_levels_csv(
    depth: str | PathLike[str], trades: str | PathLike[str], columns: EventColumns
) -> tuple[Path, Path]:
    """Write the depth and trades CSV of every level that order-level ``columns`` describe
    (deltas from an empty book; times in microseconds, the same in both time columns; each
    trade with its aggressor's side). Both files appear whole or not at all."""
    feed = derive_levels(columns, 0)
    tick = Decimal(columns.tick_size)
    us = (feed.ts_ns // 1000).astype(np.int64)
    price = [str((Decimal(int(p)) * tick).normalize()) for p in feed.price_ticks.tolist()]
    side_text = {ord("B"): "bid", ord("A"): "ask"}
    # The trades file names the aggressor: the other side of the resting orders.
    aggressor = {ord("B"): "sell", ord("A"): "buy"}
    symbol = columns.symbol or ""
    depth_lines = ["exchange,symbol,timestamp,local_timestamp,is_snapshot,side,price,amount"]
    trade_lines = ["exchange,symbol,timestamp,local_timestamp,id,side,price,amount"]
    shown: dict[tuple[int, str], str] = {}  # (side, price text) of the levels held
    for i, action in enumerate(feed.action.tolist()):
        t = int(us[i])
        if action == LEVEL:
            side = side_text[int(feed.side[i])]
            size = int(feed.size[i])
            depth_lines.append(f"derived,{symbol},{t},{t},false,{side},{price[i]},{size}")
            if size:
                shown[(int(feed.side[i]), price[i])] = side
            else:
                shown.pop((int(feed.side[i]), price[i]), None)
        elif action == CLEAR:
            # A clear empties every level: the file says so level by level.
            for (_, level_price), side in sorted(shown.items()):
                depth_lines.append(f"derived,{symbol},{t},{t},false,{side},{level_price},0")
            shown.clear()
        elif action == TRADE:
            trade_lines.append(
                f"derived,{symbol},{t},{t},{len(trade_lines)},{aggressor[int(feed.side[i])]},"
                f"{price[i]},{int(feed.size[i])}"
            )
    written = []
    for path, lines in ((Path(depth), depth_lines), (Path(trades), trade_lines)):
        with replaced_when_done(path) as part:
            part.write_text("\n".join(lines) + "\n")
        written.append(path)
    return written[0], written[1]


__all__ = ["iter_levels_csv", "load_levels_csv", "write_levels_csv"]
