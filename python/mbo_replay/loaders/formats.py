"""Loading market-data files by the name of their format, as the command line offers it:
one file, or several in time order joined into one replay."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from decimal import Decimal
from fractions import Fraction
from math import gcd
from os import PathLike
from pathlib import Path
from typing import Any

import numpy as np

from mbo_replay.errors import DataFormatError
from mbo_replay.loaders.events import CLEAR, PHASE, PHASE_OPEN, EventColumns, make_columns

FORMATS = ("dbn", "itch", "lobster", "mbp10", "mbp1", "levels-csv")
STREAMED_FORMATS = FORMATS
# The price-level formats: their columns are the level venue model's actions.
LEVEL_FORMATS = ("mbp10", "mbp1", "levels-csv")
_MBP_LEVELS = {"mbp10": 10, "mbp1": 1}
# ITCH and LOBSTER times are ns after midnight; a file of a later day starts "earlier".
_TIME_OF_DAY_FORMATS = ("itch", "lobster")
_NS_PER_DAY = 86_400 * 10**9


def load_file(
    path: str | PathLike[str],
    fmt: str,
    *,
    tick_size: str | None = None,
    orderbook: str | PathLike[str] | None = None,
    day: str | None = None,
    timezone: str | None = None,
    instrument_id: int | None = None,
    stock: str | None = None,
    trades: str | PathLike[str] | None = None,
    lot_size: str | None = None,
    levels: int | None = None,
    time_column: str | None = None,
) -> EventColumns:
    """Read ``path`` as ``fmt`` (one of ``FORMATS``) with the package's loaders.

    For LOBSTER, ``orderbook`` defaults to the orderbook file beside the message file
    (``..._message_N.csv`` -> ``..._orderbook_N.csv``) when there is one; ``day`` and
    ``timezone`` (LOBSTER only) place its times. ``instrument_id`` chooses one instrument of
    a DBN file that holds several. For ITCH, ``stock`` is the symbol, or the locate code as
    digits; without it the file must hold the orders of one stock. For MBP-10 and MBP-1
    (``"mbp10"``, ``"mbp1"``, DBN files of those schemas) ``instrument_id`` is as for DBN. For
    a levels CSV (``"levels-csv"``, ``path`` the depth file) ``trades`` is the trades file
    (default: the one beside it, see ``levels_trades``), ``lot_size`` the lot, ``levels`` the
    depth of the feed (default 0: every level) and ``time_column`` the time of both files.
    Raises ValueError for an unknown format or an option given for a format it does not go
    with, and what the loader raises otherwise.
    """
    from mbo_replay.loaders import load_dbn, load_itch, load_levels_csv, load_lobster, load_mbp

    _check_level_options(fmt, trades, lot_size, levels, time_column)
    if fmt in _MBP_LEVELS:
        return load_mbp(
            path, levels=_MBP_LEVELS[fmt], tick_size=tick_size, instrument_id=instrument_id
        )
    if fmt == "dbn":
        return load_dbn(path, tick_size=tick_size, instrument_id=instrument_id)
    if instrument_id is not None:
        raise ValueError("an instrument id applies to DBN files only (LOBSTER and ITCH hold one)")
    if fmt == "itch":
        if stock is not None and stock.isdigit():
            return load_itch(path, locate=int(stock), tick_size=tick_size)
        return load_itch(path, stock=stock, tick_size=tick_size)
    if fmt == "lobster":
        venue_time = {"timezone": timezone} if timezone is not None else {}
        return load_lobster(
            path,
            orderbook or lobster_orderbook(Path(path)),
            tick_size=tick_size,
            day=day,
            **venue_time,
        )
    if fmt == "levels-csv":
        return load_levels_csv(
            path,
            trades if trades is not None else levels_trades(Path(path)),
            tick_size=tick_size,
            lot_size=lot_size,
            levels=levels or 0,
            time_column=time_column,  # type: ignore[arg-type]
        )
    raise ValueError(f"unknown format {fmt!r}: expected one of {', '.join(FORMATS)}")


def _check_level_options(
    fmt: str,
    trades: object,
    lot_size: object,
    levels: object,
    time_column: object,
) -> None:
    """Refuse the levels CSV's options for another format."""
    if fmt == "levels-csv":
        return
    for name, value in (
        ("a trades file", trades),
        ("a lot size", lot_size),
        ("a feed depth", levels),
        ("a time column", time_column),
    ):
        if value is not None:
            raise ValueError(f"{name} applies to levels-csv files only")


def levels_trades(depth_path: Path) -> Path | None:
    """The trades file beside a levels CSV's depth file, if it is there: the name with
    "incremental_book_L2", "book" or "depth" (the first found) changed to "trades"."""
    name = depth_path.name
    for word in ("incremental_book_L2", "book", "depth"):
        if word in name:
            candidate = depth_path.with_name(name.replace(word, "trades", 1))
            return candidate if candidate.is_file() else None
    return None


def load_files(
    paths: Sequence[str | PathLike[str]],
    fmt: str,
    *,
    tick_size: str | None = None,
    orderbook: str | PathLike[str] | None = None,
    stock: str | None = None,
    day: str | None = None,
    timezone: str | None = None,
    instrument_id: int | None = None,
    trades: str | PathLike[str] | None = None,
    lot_size: str | None = None,
    levels: int | None = None,
    time_column: str | None = None,
) -> EventColumns:
    """Read several files of one instrument, in the order given, as one stream of events.

    The files are parts of a day or days in order. For ITCH and LOBSTER, whose times are
    ns after midnight, a file that starts before the previous one ended is the next day:
    its times move on by whole days, and a clear row empties the book before it (with a
    phase row: the new day opens matching, whatever phase the last one ended in). A DBN
    file that starts before the previous one ended is refused. Ticks inferred per file are
    brought to their common divisor. ``record_index`` stays the row of each file. ``day``,
    ``timezone``, ``instrument_id`` and the levels CSV's options are as for ``load_file`` (a
    trades file goes with one depth file; each of several is read with the one beside it).
    """
    options: dict[str, Any] = {
        "stock": stock,
        "day": day,
        "timezone": timezone,
        "instrument_id": instrument_id,
        "lot_size": lot_size,
        "levels": levels,
        "time_column": time_column,
    }
    if len(paths) == 1:
        return load_file(
            paths[0], fmt, tick_size=tick_size, orderbook=orderbook, trades=trades, **options
        )
    if orderbook is not None:
        raise ValueError("an orderbook file goes with one LOBSTER message file, not several")
    if trades is not None:
        raise ValueError("a trades file goes with one levels-csv depth file, not several")
    parts = [load_file(p, fmt, tick_size=tick_size, **options) for p in paths]
    for path, part in zip(paths[1:], parts[1:], strict=True):
        _check_same_instrument(path, part, paths[0], parts[0])
    ticks = [Fraction(part.tick_size) for part in parts]
    denominator = 1
    for t in ticks:
        denominator = denominator * t.denominator // gcd(denominator, t.denominator)
    common = Fraction(gcd(*(int(t * denominator) for t in ticks)), denominator)
    pieces: list[dict[str, np.ndarray]] = []
    offset, last_ts = 0, None
    for path, part in zip(paths, parts, strict=True):
        ts = part.ts_ns.astype(np.int64) + offset
        rows = {name: getattr(part, name) for name in ("action", "side", "size", "order_id")}
        rows["price_ticks"] = part.price_ticks * int(Fraction(part.tick_size) / common)
        rows["record_index"] = part.record_index
        if last_ts is not None and len(ts) and ts[0] < last_ts:
            if fmt not in _TIME_OF_DAY_FORMATS:
                raise ValueError(
                    f"{path} starts at {int(ts[0])} ns, before the previous file ends "
                    f"({last_ts} ns): give the files in time order"
                )
            days = -(-(last_ts - int(ts[0])) // _NS_PER_DAY)
            offset += days * _NS_PER_DAY
            ts = ts + days * _NS_PER_DAY
            pieces.append(_new_day_rows(int(ts[0])))
        rows["ts_ns"] = ts
        pieces.append(rows)
        if len(ts):
            last_ts = int(ts[-1])
    first = parts[0]
    counts: dict[str, int] = {}
    for part in parts:
        for name, value in part.counts.items():
            counts[name] = counts.get(name, 0) + value
    names = ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index")
    warnings = tuple(dict.fromkeys(w for part in parts for w in part.warnings))
    return make_columns(
        {name: np.concatenate([piece[name] for piece in pieces]) for name in names},
        tick_size=Decimal(common.numerator) / Decimal(common.denominator),
        source=", ".join(str(p) for p in paths),
        instrument_id=first.instrument_id,
        symbol=first.symbol,
        counts=counts,
        warnings=warnings,
        # The files are of one venue: its zone, and where the first file's trading starts.
        timezone=first.timezone,
        session_start_ns=first.session_start_ns,
        level_depth=first.level_depth,
        lot_size=_common_lot(paths, parts),
    )


def _common_lot(paths: Sequence[str | PathLike[str]], parts: Sequence[EventColumns]) -> Decimal:
    """The lot of files joined into one stream: one for all (sizes are not rescaled)."""
    lot = parts[0].lot_size
    for path, part in zip(paths[1:], parts[1:], strict=True):
        if part.lot_size != lot:
            raise DataFormatError(
                path,
                "header",
                f"holds amounts in lots of {part.lot_size}, but {paths[0]} in lots of {lot}: "
                "give the lot size",
            )
    return lot


def iter_files(
    paths: Sequence[str | PathLike[str]],
    fmt: str,
    *,
    chunk_rows: int,
    tick_size: str | None = None,
    orderbook: str | PathLike[str] | None = None,
    stock: str | None = None,
    day: str | None = None,
    timezone: str | None = None,
    instrument_id: int | None = None,
    trades: str | PathLike[str] | None = None,
    lot_size: str | None = None,
    levels: int | None = None,
    time_column: str | None = None,
) -> Iterator[EventColumns]:
    """Stream several files of one instrument, in the order given, as chunks of about
    ``chunk_rows`` events (memory: a chunk and the live orders, whatever the size).

    As ``load_files``, a later ITCH or LOBSTER day moves on by whole days after a clear row;
    a DBN file going back in time raises DataFormatError when its first chunk is read.
    Without ``tick_size`` the tick comes from the first chunk of the first file, and every
    file is read with it. ``orderbook``, ``day`` and ``timezone`` are as for ``load_file``
    (an orderbook file goes with one message file; each of several is read with the one
    beside it); ``instrument_id`` chooses one instrument of DBN files that hold several.
    Raises ValueError for a format the native readers do not stream, and as ``load_files``
    for options that do not go with the format.
    """
    from mbo_replay.loaders.dbn import iter_dbn
    from mbo_replay.loaders.itch import iter_itch
    from mbo_replay.loaders.levels_csv import iter_levels_csv
    from mbo_replay.loaders.lobster import iter_lobster
    from mbo_replay.loaders.mbp import iter_mbp

    if fmt not in STREAMED_FORMATS:
        raise ValueError(f"streaming in chunks works for {', '.join(STREAMED_FORMATS)}, not {fmt}")
    if instrument_id is not None and fmt not in ("dbn", *_MBP_LEVELS):
        raise ValueError("an instrument id applies to DBN files only (ITCH takes --stock)")
    if orderbook is not None and len(paths) > 1:
        raise ValueError("an orderbook file goes with one LOBSTER message file, not several")
    if trades is not None and len(paths) > 1:
        raise ValueError("a trades file goes with one levels-csv depth file, not several")
    _check_level_options(fmt, trades, lot_size, levels, time_column)
    offset, last_ts = 0, None
    tick: str | Decimal | None = tick_size
    opening: tuple[str | PathLike[str], EventColumns] | None = None
    for path in paths:
        chunks: Iterator[EventColumns]
        if fmt in _MBP_LEVELS:
            chunks = iter_mbp(
                path,
                levels=_MBP_LEVELS[fmt],
                instrument_id=instrument_id,
                tick_size=tick,
                chunk_rows=chunk_rows,
            )
        elif fmt == "levels-csv":
            chunks = iter_levels_csv(
                path,
                trades if trades is not None else levels_trades(Path(path)),
                tick_size=tick,
                lot_size=lot_size,
                levels=levels or 0,
                time_column=time_column,  # type: ignore[arg-type]
                chunk_rows=chunk_rows,
            )
        elif fmt == "dbn":
            chunks = iter_dbn(
                path, instrument_id=instrument_id, tick_size=tick, chunk_rows=chunk_rows
            )
        elif fmt == "lobster":
            venue_time = {"timezone": timezone} if timezone is not None else {}
            chunks = iter_lobster(
                path,
                orderbook or lobster_orderbook(Path(path)),
                tick_size=tick,
                day=day,
                chunk_rows=chunk_rows,
                **venue_time,
            )
        elif stock is not None and stock.isdigit():
            chunks = iter_itch(path, locate=int(stock), tick_size=tick, chunk_rows=chunk_rows)
        else:
            chunks = iter_itch(path, stock=stock, tick_size=tick, chunk_rows=chunk_rows)
        first = True
        for chunk in chunks:
            if opening is None:
                opening = (path, chunk)
            elif first:
                _check_same_instrument(path, chunk, *opening)
            tick = chunk.tick_size
            ts = chunk.ts_ns.astype(np.int64) + offset
            if first and last_ts is not None and len(ts) and ts[0] < last_ts:
                if fmt not in _TIME_OF_DAY_FORMATS:
                    raise DataFormatError(
                        path,
                        "record 0",
                        f"starts at {int(ts[0])} ns, before the previous file ends "
                        f"({last_ts} ns): give the files in time order",
                    )
                days = -(-(last_ts - int(ts[0])) // _NS_PER_DAY)
                offset += days * _NS_PER_DAY
                ts = ts + days * _NS_PER_DAY
                yield make_columns(
                    _new_day_rows(int(ts[0])),
                    tick_size=chunk.tick_size,
                    source=str(path),
                    symbol=chunk.symbol,
                    timezone=chunk.timezone,
                )
            first = False
            if len(ts):
                last_ts = int(ts[-1])
            if offset:
                rows = {n: getattr(chunk, n) for n in _ROW_NAMES}
                chunk = make_columns(
                    {**rows, "ts_ns": ts},
                    tick_size=chunk.tick_size,
                    source=chunk.source,
                    instrument_id=chunk.instrument_id,
                    symbol=chunk.symbol,
                    counts=chunk.counts,
                    warnings=chunk.warnings,
                    timezone=chunk.timezone,
                    level_depth=chunk.level_depth,
                    lot_size=chunk.lot_size,
                )
            yield chunk


def _instrument(columns: EventColumns) -> str | None:
    if columns.symbol:
        return columns.symbol
    return None if columns.instrument_id is None else f"instrument {columns.instrument_id}"


def _check_same_instrument(
    path: str | PathLike[str],
    part: EventColumns,
    first_path: str | PathLike[str],
    first: EventColumns,
) -> None:
    """Refuse a file of another instrument than the first: joined, their orders would
    share one book. The symbol decides where both files name one (an equity's instrument
    id may change from day to day); otherwise the instrument id."""
    if part.symbol and first.symbol:
        same = part.symbol == first.symbol
    else:
        known = part.instrument_id is not None and first.instrument_id is not None
        same = not known or part.instrument_id == first.instrument_id
    if not same:
        raise DataFormatError(
            path,
            "header",
            f"holds {_instrument(part)}, but {first_path} holds {_instrument(first)}: "
            "the files must be parts of one instrument's data",
        )


_ROW_NAMES = ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index")


def _new_day_rows(ts_ns: int) -> dict[str, np.ndarray]:
    """A clear row (the book empties) and a phase row (the venue matches again) at ``ts_ns``,
    before the next day's rows."""
    two = np.ones(2, dtype=np.int64)
    return {
        "ts_ns": two * ts_ns,
        "action": np.array([CLEAR, PHASE], np.uint8),
        "side": np.array([ord("N"), PHASE_OPEN], np.uint8),
        "price_ticks": two * 0,
        "size": two * 0,
        "order_id": two * 0,
        "record_index": two * -1,
    }


def lobster_orderbook(message_path: Path) -> Path | None:
    """The orderbook file LOBSTER ships beside a message file, if it is there."""
    name = message_path.name
    if "_message_" not in name:
        return None
    candidate = message_path.with_name(name.replace("_message_", "_orderbook_"))
    return candidate if candidate.is_file() else None
