"""Loading LOBSTER message files (with their orderbook files) as the venue's own actions.

A message row is: time (seconds after midnight, decimal text), type, order id, size, price
(currency times 10000), direction (1 buy, -1 sell: the side of the resting order). Some
exports carry a seventh column; it is ignored. What each type becomes:

- 1 add: an add (an id reused while live replaces its order; counted as
  ``"replaced_orders"``).
- 2 partial cancel (size is the amount cancelled), 3 delete: a cancel of that amount.
- 4 visible execution: an execute of the named order at the row's price, on the row's side
  (counted as ``"executions"``).
- 5 hidden execution, 6 cross trade: nothing, the visible book does not change (counted as
  ``"hidden_executions"``, ``"cross_trades"``).
- 7 trading halt: a phase row (``PHASE``, counted as ``"halts"``) by the message's price:
  -1 halted (H), 0 quoting resumes (Q), 1 trading resumes (O); any other price is refused.

What LOBSTER cannot show: the aggressor (type 4 is the resting order's execution, its
direction the resting side), so every execute is a resting order's; hidden size (type 5
executes hidden orders only, which never stand ahead of displayed ones at a price, so no own
order fills from it); the pre-open (a file starts after the opening cross).

With the orderbook file (the book's first N levels after every message), the file is the
truth for those N levels on every row, and the public book is made to show exactly them:

- A file that starts mid-session names resting orders that were never added. The book before
  the first message (orderbook row 0 with message 0 undone) is seeded as one synthetic order
  per level (counted as ``"seed_orders"``).
- LOBSTER leaves out the messages of events beyond the file's depth. So after every message
  the shown levels are compared with the book: a level missing size gets a synthetic order of
  its own at the back for the missing amount (``"unseen_size_orders"``); a level with too
  much size loses its synthetic orders first, back first, and only then real orders
  (``"unseen_removals"``): the one whose size is exactly the surplus (an unseen delete
  takes a whole order), else from the back of the queue. Levels better than the shown best,
  between shown levels, or beyond a side that shows fewer than N levels are removed the same
  way. Every corrected level is counted in ``"level_corrections"``.
- A real order the corrections took size from stays known. When the venue later cancels
  it, that cancel is done already (``"removed_order_events"``); when the venue executes it,
  the execution goes to the front of its level, where the executed order was. Once the file
  shows that order's level empty (where it shows the side), the venue can no longer name the
  order, and it is forgotten: a later event of its id counts as an unknown order's.
- Synthetic ids are -1, -2, ...; a cancel or execution of an id never added goes to the
  front-most synthetic order of its level.

Real orders keep their place in their queue whatever the corrections do. Without an
orderbook file there are no corrections: a file of limited depth then misses every event of
its unseen levels (the data-quality report warns of it).

Cancels and deletes of unknown ids at levels without a synthetic order are dropped;
executions of them execute the front of their level, or, at an empty level, are emitted as
executes of the unknown id at the row's side and price (the venue model counts them). All
are counted as ``"unknown_order_events"``.

``load_lobster`` and ``iter_lobster`` run the native streaming reader (``mbo_replay._decoders``,
the same rules in C++); ``load_lobster_python`` is the conversion in Python, the oracle they
are tested against.
"""

from __future__ import annotations

import itertools
import re
from bisect import bisect_left, bisect_right, insort
from collections import Counter
from collections.abc import Iterator
from dataclasses import replace
from datetime import date, datetime, time
from os import PathLike
from pathlib import Path
from typing import Any

import numpy as np

from mbo_replay import _decoders
from mbo_replay.errors import DataFormatError, refuse_backwards_time, refuse_first, the_value
from mbo_replay.loaders._gc import no_cyclic_gc
from mbo_replay.loaders._native import counted_to_the_end, native_columns
from mbo_replay.loaders.events import (
    ADD,
    ASK,
    BID,
    CANCEL,
    EXECUTE,
    PHASE,
    PHASE_HALTED,
    PHASE_OPEN,
    PHASE_QUOTING,
    EventColumns,
    make_columns,
)
from mbo_replay.loaders.ticks import TickSize, infer_tick_units, tick_decimal, tick_units, to_ticks
from mbo_replay.timezones import venue_zone

PRICE_UNITS_PER_CURRENCY = 10_000
# Prices LOBSTER writes for an empty level of the orderbook file.
EMPTY_ASK_PRICE = 9_999_999_999
EMPTY_BID_PRICE = -9_999_999_999

_ADD, _PARTIAL_CANCEL, _DELETE, _EXECUTION, _HIDDEN, _CROSS, _HALT = range(1, 8)
# A halt message's price -> the trading phase it begins.
_HALT_PHASES = {-1: PHASE_HALTED, 0: PHASE_QUOTING, 1: PHASE_OPEN}
_BOOK_TYPES = (_ADD, _PARTIAL_CANCEL, _DELETE, _EXECUTION)
_INT32_MAX = np.iinfo(np.int32).max

# LOBSTER times are seconds after midnight, local time of the Nasdaq in New York; the day is
# in the file name (TICKER_YYYY-MM-DD_start_end_message_N.csv).
NEW_YORK = "America/New_York"
_NAME_DATE = re.compile(r"_(\d{4}-\d{2}-\d{2})_")
_NAME_LEVELS = re.compile(r"_message_(\d+)\.csv$")


def name_date(path: str | PathLike[str]) -> date | None:
    """The trading day a LOBSTER file name carries, if any."""
    found = _NAME_DATE.search(Path(path).name)
    if found is None:
        return None
    try:
        return date.fromisoformat(found.group(1))
    except ValueError:
        return None


def midnight_utc_ns(day: date, timezone: str) -> int:
    """UTC nanoseconds of local midnight of ``day`` in ``timezone``, with the zone's offset
    at noon (trading hours: a change of daylight saving time happens at night).

    Raises ValueError for an unknown zone.
    """
    zone = venue_zone(timezone)
    offset = datetime.combine(day, time(12), zone).utcoffset()
    assert offset is not None  # a ZoneInfo always has one
    days = (day - date(1970, 1, 1)).days
    return days * 86_400_000_000_000 - (offset.days * 86_400 + offset.seconds) * 1_000_000_000


class LobsterMessages:
    """The parsed columns of a message file, one entry per row, as int64 arrays."""

    def __init__(self, path: str, ts_ns: np.ndarray, fields: np.ndarray) -> None:
        self.path = path
        self.ts_ns = ts_ns
        self.type, self.order_id, self.size, self.price, self.direction = fields.T

    def __len__(self) -> int:
        return len(self.ts_ns)


def parse_time_ns(text: str) -> int:
    """Return decimal seconds text (``"34200.0042"``) as exact integer nanoseconds.

    Raises ValueError for anything but digits with at most 9 decimals.
    """
    whole, dot, fraction = text.partition(".")
    if (
        not whole.isdigit()
        or not whole.isascii()
        or (dot and not (fraction.isdigit() and fraction.isascii()))
        or len(fraction) > 9
    ):
        raise ValueError(f"time {text!r} is not seconds with at most 9 decimals")
    return int(whole) * 1_000_000_000 + int(fraction.ljust(9, "0") if dot else 0)


def read_messages(path: str | PathLike[str]) -> LobsterMessages:
    """Parse a message file; raises DataFormatError naming the file and row of a bad line."""
    lines = Path(path).read_text(encoding="ascii", errors="replace").splitlines()
    while lines and not lines[-1].strip():
        lines.pop()
    times = np.empty(len(lines), dtype=np.int64)
    fields = np.empty((len(lines), 5), dtype=np.int64)
    for row, line in enumerate(lines):
        parts = line.split(",")
        if len(parts) not in (6, 7):
            raise DataFormatError(
                path, f"row {row}", f"expected 6 or 7 comma-separated columns, got {len(parts)}"
            )
        try:
            times[row] = parse_time_ns(parts[0].strip())
            fields[row] = [int(value) for value in parts[1:6]]
        except (ValueError, OverflowError) as error:
            raise DataFormatError(path, f"row {row}", str(error)) from None
    return LobsterMessages(str(path), times, fields)


# Orderbook rows parsed at a time (40 int64 columns a row: 20 MB for a 10-level file).
ORDERBOOK_PIECE_ROWS = 1 << 16


def read_orderbook(path: str | PathLike[str]) -> np.ndarray:
    """Parse an orderbook file into an int64 array of rows (ask price, ask size, bid price,
    bid size for each level); raises DataFormatError for a malformed file."""
    pieces = list(iter_orderbook(path))
    return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)


def iter_orderbook(
    path: str | PathLike[str], rows: int = ORDERBOOK_PIECE_ROWS
) -> Iterator[np.ndarray]:
    """Yield the rows of an orderbook file (see ``read_orderbook``) as int64 arrays of up to
    ``rows`` rows each, reading the file as they are taken.

    Raises DataFormatError for a malformed file from the piece that holds the fault; numpy's
    own account of it counts rows from the piece's first row, which the error names.
    """
    width = None
    start = 0  # lines of the file before the piece
    with open(path, encoding="ascii", errors="replace") as lines:
        while True:
            piece_lines = list(itertools.islice(lines, rows))
            if width is not None and not any(line.rstrip("\r\n") for line in piece_lines):
                if not piece_lines:
                    return
                start += len(piece_lines)
                continue  # blank lines only: a file may end with some
            where = f"rows from {start}" if start else "rows"
            try:
                piece = np.loadtxt(piece_lines, delimiter=",", dtype=np.int64, ndmin=2)
            except (ValueError, OverflowError) as error:
                raise DataFormatError(path, where, f"not an orderbook file ({error})") from None
            start += len(piece_lines)
            if width is None:
                width = piece.shape[1]
                if width == 0 or width % 4:
                    raise DataFormatError(
                        path, "row 0", f"expected 4 columns per level, got {width} columns"
                    )
            elif piece.shape[1] != width:
                raise DataFormatError(
                    path,
                    where,
                    f"not an orderbook file (rows of {piece.shape[1]} and {width} columns)",
                )
            yield piece


def book_levels(row: np.ndarray) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
    """Return one orderbook row as (bids, asks): (price, size) lists, best first, without
    LOBSTER's placeholders for empty levels."""
    asks = [(int(p), int(s)) for p, s in zip(row[0::4], row[1::4], strict=True) if s > 0]
    bids = [(int(p), int(s)) for p, s in zip(row[2::4], row[3::4], strict=True) if s > 0]
    return bids, asks


def load_lobster(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str] | None = None,
    *,
    tick_size: TickSize | None = None,
    day: date | str | None = None,
    timezone: str = NEW_YORK,
) -> EventColumns:
    """Read a LOBSTER message file as the venue's actions, times in UTC ns, by the native
    streaming reader (``mbo_replay._decoders``; memory: the columns plus the book).

    Pass ``orderbook_path`` for any file that does not start with an empty book, and for any
    file of limited depth (see the module text). ``tick_size`` is in currency (``"0.01"``);
    without it the largest tick on whose grid all but one in 1,000 prices lie is used (those
    few are then refused by row). Times are seconds after local midnight of ``day`` (default:
    the date in the file name) in ``timezone``; without a day they stay ns after midnight,
    with a warning.

    Raises DataFormatError naming the file, the row and the problem for a malformed row, an
    unknown type or direction, time going backwards, a price off the tick grid, a value
    outside the engine's range, or an orderbook file that does not match the message file.
    """
    return _load(message_path, orderbook_path, tick_size, day, timezone, native=True)


def load_lobster_python(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str] | None = None,
    *,
    tick_size: TickSize | None = None,
    day: date | str | None = None,
    timezone: str = NEW_YORK,
) -> EventColumns:
    """``load_lobster`` by the Python conversion, both files in memory: the oracle the
    native reader is checked against. Same options, rows and errors."""
    return _load(message_path, orderbook_path, tick_size, day, timezone, native=False)


def iter_lobster(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str] | None = None,
    *,
    tick_size: TickSize | None = None,
    day: date | str | None = None,
    timezone: str = NEW_YORK,
    chunk_rows: int = 1 << 20,
) -> Iterator[EventColumns]:
    """Yield the rows ``load_lobster`` returns as chunks of about ``chunk_rows`` rows (a
    message's rows stay in one chunk), reading both files as they are taken (memory: one
    chunk plus the book's orders, whatever the length of the day).

    Options, warnings (on every chunk) and errors are ``load_lobster``'s; an error is raised
    by the chunk that holds its row, except a price off the tick grid, raised by that chunk
    once the files are read to the end (the error counts them all), and an orderbook file
    whose rows are not as many as the messages, raised by the chunk where the shorter file
    ends (or by the first chunk holding a fault of a row: ``load_lobster`` reports the count
    first). Without ``tick_size`` the tick is inferred from the first chunk, and a later
    price off that grid is refused. Each chunk's ``counts`` are those of the files so far;
    messages after the last row (a hidden execution, a cross trade) come as a last chunk
    without rows, counted. Raises ValueError for a bad ``day`` or ``timezone`` or a ``chunk_rows``
    below 1, when called.
    """
    day = _day_of(message_path, day)
    epoch_ns = midnight_utc_ns(day, timezone) if day is not None else 0
    units = 0 if tick_size is None else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    warnings = _warnings(message_path, orderbook_path, day)
    if chunk_rows < 1:
        raise ValueError(f"chunk_rows must be positive, got {chunk_rows}")
    return _chunks(
        message_path, orderbook_path, units, epoch_ns, chunk_rows, day, timezone, warnings
    )


def _chunks(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str] | None,
    units: int,
    epoch_ns: int,
    chunk_rows: int,
    day: date | None,
    timezone: str,
    warnings: tuple[str, ...],
) -> Iterator[EventColumns]:
    """The chunks of ``iter_lobster``; the files are opened at the first one."""
    chunks = _decoders.LobsterChunks(
        str(message_path),
        orderbook=None if orderbook_path is None else str(orderbook_path),
        tick_units=units,
        epoch_ns=epoch_ns,
        chunk_rows=chunk_rows,
    )

    def wrap(columns: tuple[Any, ...], counts: dict[str, int]) -> EventColumns:
        state = {"tick_units": chunks.tick_units, "counts": counts}
        return _native_chunk(message_path, columns, state, day, timezone, warnings, orderbook_path)

    yield from counted_to_the_end(chunks, wrap)


def _day_of(message_path: str | PathLike[str], day: date | str | None) -> date | None:
    """The day the times are placed on: ``day`` (a date or YYYY-MM-DD text), else the date in
    the file name, else None. Raises ValueError for text that is not a date."""
    if isinstance(day, str):
        try:
            day = date.fromisoformat(day)
        except ValueError:
            raise ValueError(f"date {day!r} is not YYYY-MM-DD") from None
    return day or name_date(message_path)


def _warnings(
    message_path: str | PathLike[str], orderbook_path: str | PathLike[str] | None, day: date | None
) -> tuple[str, ...]:
    """What a conversion of these files cannot know, as the columns' warnings."""
    warnings = []
    if orderbook_path is None:
        name = Path(message_path).name
        levels = _NAME_LEVELS.search(name)
        depth = f"a file of {levels.group(1)} level(s), " if levels else ""
        looked_for = (
            f"none given, and no {name.replace('_message_', '_orderbook_')} beside it"
            if "_message_" in name
            else "none given"
        )
        warnings.append(
            f"loaded without its orderbook file ({looked_for}): {depth}the events of levels "
            "beyond the file's depth and the orders resting before its first message are "
            "missing; give the orderbook file"
        )
    if day is None:
        warnings.append(
            "no date in the file name: times are ns after midnight, not UTC (give the date)"
        )
    return tuple(warnings)


def _load(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str] | None,
    tick_size: TickSize | None,
    day: date | str | None,
    timezone: str,
    *,
    native: bool,
) -> EventColumns:
    day = _day_of(message_path, day)
    warnings = _warnings(message_path, orderbook_path, day)
    if native:
        epoch_ns = midnight_utc_ns(day, timezone) if day is not None else 0
        units = 0 if tick_size is None else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
        out = _decoders.load_lobster(
            str(message_path),
            orderbook=None if orderbook_path is None else str(orderbook_path),
            tick_units=units,
            epoch_ns=epoch_ns,
        )
        return _native_chunk(
            message_path, out["columns"], out, day, timezone, warnings, orderbook_path
        )
    columns = _convert_python(message_path, orderbook_path, tick_size, day, timezone)
    return replace(
        columns,
        warnings=(*columns.warnings, *warnings),
        orderbook=None if orderbook_path is None else str(orderbook_path),
    )


def _native_chunk(
    message_path: str | PathLike[str],
    columns: tuple[np.ndarray, ...],
    state: dict[str, Any],
    day: date | None,
    timezone: str,
    warnings: tuple[str, ...],
    orderbook_path: str | PathLike[str] | None,
) -> EventColumns:
    """EventColumns of rows the native reader converted (the whole file or a chunk)."""
    converted = native_columns(
        message_path,
        columns,
        state,
        units_per_price=PRICE_UNITS_PER_CURRENCY,
        instrument_id=None,
        symbol=None,
        timezone=timezone if day is not None else None,
    )
    return replace(
        converted,
        warnings=warnings,
        orderbook=None if orderbook_path is None else str(orderbook_path),
    )


def _convert_python(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str] | None,
    tick_size: TickSize | None,
    day: date | None,
    timezone: str,
) -> EventColumns:
    messages = read_messages(message_path)
    refuse_backwards_time(message_path, messages.ts_ns, np.arange(len(messages)), "row")
    book = None
    if orderbook_path is not None:
        book = read_orderbook(orderbook_path)
        if len(book) != len(messages):
            raise DataFormatError(
                orderbook_path,
                f"row {min(len(book), len(messages))}",
                f"{len(book)} orderbook rows for {len(messages)} messages",
            )
    return convert_lobster(
        messages,
        book,
        tick_size=tick_size,
        book_path=str(orderbook_path),
        day=day,
        timezone=timezone,
    )


def convert_lobster(
    messages: LobsterMessages,
    book: np.ndarray | None,
    *,
    tick_size: TickSize | None = None,
    book_path: str = "orderbook",
    day: date | None = None,
    timezone: str = NEW_YORK,
) -> EventColumns:
    """Convert parsed messages, with the parsed orderbook rows if any; see ``load_lobster``.
    Without ``day``, times stay ns after midnight and no time zone is set."""
    path = messages.path
    epoch_ns = midnight_utc_ns(day, timezone) if day is not None else 0
    rows = np.arange(len(messages))
    kind, direction, size = messages.type, messages.direction, messages.size
    on_book = np.isin(kind, _BOOK_TYPES)
    for bad, values, problem in (
        ((kind < _ADD) | (kind > _HALT), kind, "unknown message type {}"),
        (
            (kind == _HALT) & ((messages.price < -1) | (messages.price > 1)),
            messages.price,
            "halt message price {} is not -1 (halted), 0 (quoting) or 1 (trading)",
        ),
        (on_book & (np.abs(direction) != 1), direction, "direction {} is neither 1 nor -1"),
        (on_book & ((size < 0) | (size > _INT32_MAX)), size, "size {} is outside 0 .. 2^31-1"),
        # Negative ids are the seed orders' own (see the module text).
        (on_book & (messages.order_id < 0), messages.order_id, "order id {} is negative"),
    ):
        refuse_first(path, bad, rows, "row", the_value(problem, values))
    shown = None
    if book is not None and len(book):
        shown = book[:, 1::2] > 0  # sizes; an empty level shows size 0 and a dummy price
        sizes = book[:, 1::2]
        refuse_first(
            book_path,
            ((sizes < 0) | (sizes > _INT32_MAX)).any(axis=1),
            rows,
            "row",
            lambda i: f"size {int(_first_out_of_range(sizes[i]))} is outside 0 .. 2^31-1",
        )
    prices = [messages.price[on_book]]
    if book is not None and shown is not None:
        prices.append(book[:, 0::2][shown])
    units = (
        infer_tick_units(np.concatenate(prices))
        if tick_size is None
        else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    )
    price_ticks = np.zeros(len(messages), dtype=np.int64)
    price_ticks[on_book] = to_ticks(
        messages.price[on_book],
        units,
        path=path,
        row_numbers=rows[on_book],
        row_word="row",
        units_per_price=PRICE_UNITS_PER_CURRENCY,
    )
    replay = _Conversion()
    book_ticks = book_sizes = None
    if book is not None and shown is not None:
        book_ticks = np.where(shown, book[:, 0::2], 0)
        bad_rows = np.broadcast_to(rows[:, None], shown.shape)[shown]
        book_ticks[shown] = to_ticks(
            book_ticks[shown],
            units,
            path=book_path,
            row_numbers=bad_rows,
            row_word="row",
            units_per_price=PRICE_UNITS_PER_CURRENCY,
        )
        book_sizes = book[:, 1::2]
        replay.seed(
            _levels_before_first(messages, price_ticks, book_ticks[0], book_sizes[0], book_path)
        )
    with no_cyclic_gc():
        fields = zip(
            kind.tolist(),
            messages.order_id.tolist(),
            size.tolist(),
            # a halt's price is its phase code (-1, 0, 1), not a price
            np.where(kind == _HALT, messages.price, price_ticks).tolist(),
            direction.tolist(),
            strict=True,
        )
        if book_ticks is None or book_sizes is None:
            for row, message in enumerate(fields):
                replay.message(row, *message)
        else:
            levels = book_ticks.shape[1] // 2
            for row, (message, ticks, sizes) in enumerate(
                zip(fields, book_ticks.tolist(), book_sizes.tolist(), strict=True)
            ):
                replay.message(row, *message)
                replay.conform(row, ASK, ticks[0::2], sizes[0::2], levels)
                replay.conform(row, BID, ticks[1::2], sizes[1::2], levels)

    out = replay.out
    record = np.asarray(out["record_index"], dtype=np.int64)
    ts = messages.ts_ns[np.maximum(record, 0)] if len(messages) else np.zeros(0, np.int64)
    return make_columns(
        {**out, "ts_ns": ts + epoch_ns, "record_index": record},
        tick_size=tick_decimal(units, PRICE_UNITS_PER_CURRENCY),
        source=path,
        counts=replay.counts,
        timezone=timezone if day is not None else None,
    )


def _first_out_of_range(sizes: np.ndarray) -> int:
    return int(sizes[(sizes < 0) | (sizes > _INT32_MAX)][0])


def _levels_before_first(
    messages: LobsterMessages,
    price_ticks: np.ndarray,
    ticks: np.ndarray,
    sizes: np.ndarray,
    book_path: str,
) -> list[tuple[int, int, int]]:
    """Return the book before message 0 as (side, price, size) levels: orderbook row 0 (in
    ticks) with the effect of message 0 undone."""
    levels: dict[tuple[int, int], int] = {}
    for column, side in ((0, ASK), (1, BID)):
        for price, size in zip(ticks[column::2].tolist(), sizes[column::2].tolist(), strict=True):
            if size > 0:
                levels[(side, price)] = size
    kind = int(messages.type[0])
    if kind in _BOOK_TYPES:
        key = (BID if messages.direction[0] == 1 else ASK, int(price_ticks[0]))
        change = int(messages.size[0])
        levels[key] = levels.get(key, 0) + (-change if kind == _ADD else change)
        if levels[key] < 0:
            raise DataFormatError(
                book_path,
                "row 0",
                f"shows less at the price of message 0 than message 0 added ({change})",
            )
        if levels[key] > _INT32_MAX:
            # Undoing an execution or a cancel can lift a level past what a size holds.
            raise DataFormatError(
                book_path,
                "row 0",
                f"with message 0 undone, the level at its price holds {levels[key]}, "
                "outside 0 .. 2^31-1",
            )
    return [(side, price, size) for (side, price), size in levels.items() if size > 0]


Level = tuple[int, int]  # (side, price in ticks)


class _Book:
    """The public orders as the rows emitted so far leave them: each order's side, price and
    remaining size, and each level's queue (adds join the back) and total size, with the
    sorted prices of each side's non-empty levels."""

    def __init__(self) -> None:
        self.orders: dict[int, list[int]] = {}  # id -> [side, price, remaining size]
        self.queues: dict[Level, dict[int, None]] = {}  # ids, front first
        self.totals: dict[Level, int] = {}
        self.prices: dict[int, list[int]] = {BID: [], ASK: []}

    def total(self, side: int, price: int) -> int:
        return self.totals.get((side, price), 0)

    def queue(self, side: int, price: int) -> list[int]:
        """The ids queued at a level, front first."""
        return list(self.queues.get((side, price), {}))

    def add(self, order_id: int, side: int, price: int, size: int) -> None:
        """Place an order at the back of its level; a live order of that id leaves first."""
        if order_id in self.orders:
            self.take(order_id, self.orders[order_id][2])
        self.orders[order_id] = [side, price, size]
        self.queues.setdefault((side, price), {})[order_id] = None
        self._change_total(side, price, size)

    def take(self, order_id: int, amount: int) -> None:
        """Lower a live order's size by ``amount``; it leaves its queue at 0."""
        order = self.orders[order_id]
        side, price, held = order
        amount = min(amount, held)
        order[2] -= amount
        if order[2] <= 0:
            del self.orders[order_id]
            queue = self.queues[(side, price)]
            del queue[order_id]
            if not queue:
                del self.queues[(side, price)]
        self._change_total(side, price, -amount)

    def _change_total(self, side: int, price: int, change: int) -> None:
        level = (side, price)
        before = self.totals.get(level, 0)
        after = before + change
        if after > 0:
            self.totals[level] = after
            if before <= 0:
                insort(self.prices[side], price)
        else:
            self.totals.pop(level, None)
            if before > 0:
                self.prices[side].remove(price)


class _Conversion:
    """The rows being built, the public book they leave, and what the corrections did."""

    def __init__(self) -> None:
        self.out: dict[str, list[int]] = {
            name: []
            for name in ("record_index", "action", "side", "price_ticks", "size", "order_id")
        }
        self.book = _Book()
        self.synthetic: set[int] = set()  # ids of the synthetic orders ever made
        self.next_synthetic_id = -1
        # Real orders the corrections took size from: id -> [side, price, amount taken],
        # and their ids by level.
        self.removed: dict[int, list[int]] = {}
        self.removed_at: dict[int, dict[int, dict[int, None]]] = {BID: {}, ASK: {}}
        self.counts: Counter[str] = Counter()

    def emit(self, row: int, action: int, side: int, price: int, size: int, order_id: int) -> None:
        """Append one row and follow its effect on the book."""
        for name, value in zip(self.out, (row, action, side, price, size, order_id), strict=True):
            self.out[name].append(value)
        if action == ADD:
            self.book.add(order_id, side, price, size)
        elif order_id in self.book.orders:
            self.book.take(order_id, size)

    def add_synthetic(self, row: int, side: int, price: int, size: int) -> None:
        order_id = self.next_synthetic_id
        self.next_synthetic_id -= 1
        self.synthetic.add(order_id)
        self.emit(row, ADD, side, price, size, order_id)

    def seed(self, levels: list[tuple[int, int, int]]) -> None:
        for side, price, size in levels:
            self.add_synthetic(-1, side, price, size)
        self.counts["seed_orders"] += len(levels)

    def front_synthetic(self, side: int, price: int) -> int | None:
        """The synthetic order nearest the front of a level, if it holds one."""
        return next((i for i in self.book.queue(side, price) if i in self.synthetic), None)

    def message(
        self, row: int, kind: int, order_id: int, size: int, price: int, direction: int
    ) -> None:
        """Apply one message row."""
        if kind not in _BOOK_TYPES:
            self.counts[
                {_HIDDEN: "hidden_executions", _CROSS: "cross_trades", _HALT: "halts"}[kind]
            ] += 1
            if kind == _HALT:  # a phase row; the book is as it was
                phase = _HALT_PHASES[price]
                for name, value in zip(self.out, (row, PHASE, phase, 0, 0, 0), strict=True):
                    self.out[name].append(value)
            return
        side = BID if direction == 1 else ASK
        orders = self.book.orders
        if kind == _ADD:
            if order_id in orders:
                self.counts["replaced_orders"] += 1
            self.forget_removal(order_id)
            self.emit(row, ADD, side, price, size, order_id)
            return
        left = size
        if order_id in orders:
            held_side, held_price, held = orders[order_id]
            taken = min(size, held)
            if kind == _EXECUTION:
                self.execute(row, held_side, price, taken, order_id)
            else:
                self.emit(row, CANCEL, held_side, held_price, taken, order_id)
            left -= taken
            if left <= 0:
                return
        removed = self.removed.get(order_id)
        if removed is not None:
            # The corrections took this order's size before the venue named it: the
            # cancel is done already; an execution was of the front of its level.
            removed_side, removed_price, amount = removed
            absorbed = min(left, amount)
            removed[2] -= absorbed
            if removed[2] <= 0:
                self.forget_removal(order_id)
            self.counts["removed_order_events"] += 1
            if kind == _EXECUTION:
                self.execute_front(row, removed_side, removed_price, price, absorbed)
            return
        if left < size:
            return  # more than the order held: LOBSTER's own rounding, nothing to add
        target = self.front_synthetic(side, price)
        if target is None:
            self.counts["unknown_order_events"] += 1
            if kind == _EXECUTION:
                if self.book.total(side, price) > 0:
                    # An order entered unseen was executed: it stood at the front.
                    self.execute_front(row, side, price, price, size)
                else:
                    self.execute(row, side, price, size, order_id)
            return
        taken = min(size, orders[target][2])
        if kind == _EXECUTION:
            self.execute(row, side, price, taken, target)
        else:
            self.emit(row, CANCEL, side, price, taken, target)

    def execute(self, row: int, side: int, price: int, size: int, order_id: int) -> None:
        self.emit(row, EXECUTE, side, price, size, order_id)
        self.counts["executions"] += 1

    def execute_front(self, row: int, side: int, level_price: int, price: int, volume: int) -> None:
        """Execute ``volume`` from the front of a level, one order after another."""
        for order_id in self.book.queue(side, level_price):
            if volume <= 0:
                return
            amount = min(volume, self.book.orders[order_id][2])
            self.execute(row, side, price, amount, order_id)
            volume -= amount

    def conform(self, row: int, side: int, ticks: list[int], sizes: list[int], levels: int) -> None:
        """Make one side of the book show what orderbook row ``row`` shows.

        ``ticks`` and ``sizes`` are the row's levels of the side, best first (size 0: no
        level). A side showing all ``levels`` is known down to its last shown price; one
        showing fewer is known entirely.
        """
        listed = [(p, s) for p, s in zip(ticks, sizes, strict=True) if s > 0]
        ours = self.book.prices[side]
        if side == BID:  # ascending list, best last
            low = bisect_left(ours, listed[-1][0]) if len(listed) == levels else 0
            region = ours[low:][::-1]
        else:
            high = bisect_right(ours, listed[-1][0]) if len(listed) == levels else len(ours)
            region = ours[:high]
        totals = self.book.totals
        wanted = dict(listed)
        if len(region) != len(listed) or not all(
            price == want_price and totals[(side, price)] == want
            for price, (want_price, want) in zip(region, listed, strict=True)
        ):
            for price in region:
                if price not in wanted:
                    self.correct_level(row, side, price, 0)
            for price, want in listed:
                self.correct_level(row, side, price, want)
        self.forget_unshown_removals(
            side, wanted, listed[-1][0] if listed and len(listed) == levels else None
        )

    def forget_removal(self, order_id: int) -> None:
        """Forget what the corrections took from an order, if anything."""
        removed = self.removed.pop(order_id, None)
        if removed is not None:
            side, price, _ = removed
            level = self.removed_at[side][price]
            del level[order_id]
            if not level:
                del self.removed_at[side][price]

    def forget_unshown_removals(self, side: int, shown: dict[int, int], last: int | None) -> None:
        """Forget the removals at prices of ``side`` the row shows empty (all of them but the
        shown ones, down to ``last`` when the row shows all its levels).

        No order rests at a price the venue shows empty, so the venue names none of the
        orders taken from there again (unless it adds the id anew, which forgets it too).
        """
        at_side = self.removed_at[side]
        gone = [
            price
            for price in at_side
            if price not in shown
            and (last is None or (price >= last if side == BID else price <= last))
        ]
        for price in gone:
            for order_id in at_side.pop(price):
                del self.removed[order_id]

    def correct_level(self, row: int, side: int, price: int, wanted: int) -> None:
        """Bring a level's total to ``wanted`` (see the module text for the order)."""
        have = self.book.total(side, price)
        if have == wanted:
            return
        self.counts["level_corrections"] += 1
        if wanted > have:
            self.add_synthetic(row, side, price, wanted - have)
            self.counts["unseen_size_orders"] += 1
            return
        surplus = have - wanted
        orders = self.book.orders
        for order_id in reversed(self.book.queue(side, price)):
            if surplus <= 0:
                return
            if order_id in self.synthetic:
                amount = min(surplus, orders[order_id][2])
                self.emit(row, CANCEL, side, price, amount, order_id)
                surplus -= amount
        while surplus > 0:
            back_first = self.book.queue(side, price)[::-1]
            order_id = next((i for i in back_first if orders[i][2] == surplus), back_first[0])
            amount = min(surplus, orders[order_id][2])
            self.emit(row, CANCEL, side, price, amount, order_id)
            if order_id not in self.removed:
                self.removed[order_id] = [side, price, 0]
                self.removed_at[side].setdefault(price, {})[order_id] = None
            self.removed[order_id][2] += amount
            self.counts["unseen_removals"] += 1
            surplus -= amount
