"""Loading LOBSTER message files (with their orderbook files) as the venue's own actions.

A message row is: time (seconds after midnight, decimal text), type, order id, size, price
(currency times 10000), direction (1 buy, -1 sell: the side of the resting order). Some
exports carry a seventh column; it is ignored. What each type becomes:

- 1 add: an add (an id reused while live replaces its order; counted as
  ``"replaced_orders"``).
- 2 partial cancel (size is the amount cancelled), 3 delete: a cancel of that amount.
- 4 visible execution: an execute of the named order at the row's price, on the row's side
  (counted as ``"executions"``).
- 5 hidden execution, 6 cross trade, 7 trading halt: nothing, the visible book does not
  change (counted as ``"hidden_executions"``, ``"cross_trades"``, ``"halts"``).

With the orderbook file (the book's first levels after every message), two more rules:

- A file that starts mid-session names resting orders that were never added. The book before
  the first message (orderbook row 0 with message 0 undone) is seeded as one order per level,
  with ids -1, -2, ...; a cancel or execution of an unknown id goes to the seed order of its
  level.
- LOBSTER leaves out the messages of events at levels deeper than the file's depth. So when a
  price comes into view (it lay beyond the last shown level of the previous row and lies within
  that of this row), its size is taken from the orderbook row: a missing amount is added as a
  new seed order at the back of the level, a surplus is cancelled from the level's seed order
  first and then from the back of its queue (counted as ``"unseen_level_corrections"``).
  Levels that stayed in view are never corrected, so a message stream that disagrees with
  the orderbook there still shows as a mismatch.

Cancels and deletes of unknown ids at levels without a seed order are dropped; executions of
them are still emitted as executes of the unknown id at the row's side and price (the venue
model counts them). Both are counted as ``"unknown_order_events"``.
"""

from __future__ import annotations

from bisect import bisect_left, bisect_right, insort
from collections import Counter
from os import PathLike
from pathlib import Path

import numpy as np

from mbo_replay.errors import DataFormatError, refuse_backwards_time, refuse_first
from mbo_replay.events import ADD, ASK, BID, CANCEL, EXECUTE, EventColumns, make_columns
from mbo_replay.loaders._gc import no_cyclic_gc
from mbo_replay.ticks import TickSize, infer_tick_units, tick_decimal, tick_units, to_ticks

PRICE_UNITS_PER_CURRENCY = 10_000
# Prices LOBSTER writes for an empty level of the orderbook file.
EMPTY_ASK_PRICE = 9_999_999_999
EMPTY_BID_PRICE = -9_999_999_999

_ADD, _PARTIAL_CANCEL, _DELETE, _EXECUTION, _HIDDEN, _CROSS, _HALT = range(1, 8)
_BOOK_TYPES = (_ADD, _PARTIAL_CANCEL, _DELETE, _EXECUTION)
_INT32_MAX = np.iinfo(np.int32).max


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


def read_orderbook(path: str | PathLike[str]) -> np.ndarray:
    """Parse an orderbook file into an int64 array of rows (ask price, ask size, bid price,
    bid size for each level); raises DataFormatError for a malformed file."""
    try:
        book = np.loadtxt(path, delimiter=",", dtype=np.int64, ndmin=2)
    except (ValueError, OverflowError) as error:
        raise DataFormatError(path, "rows", f"not an orderbook file ({error})") from None
    if book.shape[1] == 0 or book.shape[1] % 4:
        raise DataFormatError(
            path, "row 0", f"expected 4 columns per level, got {book.shape[1]} columns"
        )
    return book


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
) -> EventColumns:
    """Read a LOBSTER message file as the venue's actions, times in ns after midnight.

    Pass ``orderbook_path`` for any file that does not start with an empty book, and for any
    file of limited depth (see the module text). ``tick_size`` is in currency (``"0.01"``);
    without it the largest tick on whose grid all prices lie is used.

    Raises DataFormatError naming the file, the row and the problem for a malformed row, an
    unknown type or direction, a price off the tick grid, a value outside the engine's
    range, or an orderbook file that does not match the message file.
    """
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
    return convert_lobster(messages, book, tick_size=tick_size, book_path=str(orderbook_path))


def convert_lobster(
    messages: LobsterMessages,
    book: np.ndarray | None,
    *,
    tick_size: TickSize | None = None,
    book_path: str = "orderbook",
) -> EventColumns:
    """Convert parsed messages, with the parsed orderbook rows if any; see ``load_lobster``."""
    path = messages.path
    rows = np.arange(len(messages))
    kind, direction, size = messages.type, messages.direction, messages.size
    on_book = np.isin(kind, _BOOK_TYPES)
    for bad, values, problem in (
        ((kind < _ADD) | (kind > _HALT), kind, "unknown message type {}"),
        (on_book & (np.abs(direction) != 1), direction, "direction {} is neither 1 nor -1"),
        (on_book & ((size < 0) | (size > _INT32_MAX)), size, "size {} is outside 0 .. 2^31-1"),
        # Negative ids are the seed orders' own (see the module text).
        (on_book & (messages.order_id < 0), messages.order_id, "order id {} is negative"),
    ):
        refuse_first(path, bad, rows, "row", lambda i, v=values, p=problem: p.format(int(v[i])))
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
    if shown is not None:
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
    replay = _Replay()
    if shown is not None:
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
        views = _rows_bringing_levels_into_view(book_ticks, book_sizes)
    else:
        views = {}
    with no_cyclic_gc():
        for row, fields in enumerate(
            zip(
                kind.tolist(),
                messages.order_id.tolist(),
                size.tolist(),
                price_ticks.tolist(),
                direction.tolist(),
                strict=True,
            )
        ):
            replay.message(row, *fields)
            for side, ticks, sizes, edges in views.get(row, ()):
                replay.bring_into_view(row, side, edges, ticks[row], sizes[row])

    out = replay.out
    record = np.asarray(out["record_index"], dtype=np.int64)
    ts = messages.ts_ns[np.maximum(record, 0)] if len(messages) else np.zeros(0, np.int64)
    return make_columns(
        {**out, "ts_ns": ts, "record_index": record},
        tick_size=tick_decimal(units, PRICE_UNITS_PER_CURRENCY),
        source=path,
        counts=replay.counts,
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

    def back_first(self, side: int, price: int) -> list[int]:
        """The ids queued at a level, from the back of the queue to its front."""
        return list(reversed(self.queues.get((side, price), {})))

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


class _Replay:
    """The rows being built, and the public book they leave."""

    def __init__(self) -> None:
        self.out: dict[str, list[int]] = {
            name: []
            for name in ("record_index", "action", "side", "price_ticks", "size", "order_id")
        }
        self.book = _Book()
        self.seed_ids: dict[Level, int] = {}  # id of each level's seed order
        self.next_seed_id = -1
        self.counts: Counter[str] = Counter()

    def emit(self, row: int, action: int, side: int, price: int, size: int, order_id: int) -> None:
        """Append one row and follow its effect on the book."""
        for name, value in zip(self.out, (row, action, side, price, size, order_id), strict=True):
            self.out[name].append(value)
        if action == ADD:
            self.book.add(order_id, side, price, size)
        elif order_id in self.book.orders:
            self.book.take(order_id, size)

    def add_seed(self, row: int, side: int, price: int, size: int) -> None:
        seed_id = self.next_seed_id
        self.next_seed_id -= 1
        self.emit(row, ADD, side, price, size, seed_id)
        if self.seed_ids.get((side, price)) not in self.book.orders:
            self.seed_ids[(side, price)] = seed_id

    def seed(self, levels: list[tuple[int, int, int]]) -> None:
        for side, price, size in levels:
            self.add_seed(-1, side, price, size)

    def message(
        self, row: int, kind: int, order_id: int, size: int, price: int, direction: int
    ) -> None:
        """Apply one message row."""
        if kind not in _BOOK_TYPES:
            self.counts[
                {_HIDDEN: "hidden_executions", _CROSS: "cross_trades", _HALT: "halts"}[kind]
            ] += 1
            return
        side = BID if direction == 1 else ASK
        orders = self.book.orders
        if kind == _ADD:
            if order_id in orders:
                self.counts["replaced_orders"] += 1
            self.emit(row, ADD, side, price, size, order_id)
            return
        target = order_id if order_id in orders else self.seed_ids.get((side, price))
        if target not in orders:
            self.counts["unknown_order_events"] += 1
            if kind == _EXECUTION:
                self.execute(row, side, price, size, order_id)
            return
        held_side, held_price, held = orders[target]
        if kind == _EXECUTION:
            self.execute(row, held_side, price, min(size, held), target)
        else:
            self.emit(row, CANCEL, held_side, held_price, min(size, held), target)

    def execute(self, row: int, side: int, price: int, size: int, order_id: int) -> None:
        self.emit(row, EXECUTE, side, price, size, order_id)
        self.counts["executions"] += 1

    def bring_into_view(
        self,
        row: int,
        side: int,
        edges: tuple[int, int | None],
        ticks: np.ndarray,
        sizes: np.ndarray,
    ) -> None:
        """Correct the levels of one side that orderbook row ``row`` shows and the previous
        row did not.

        ``edges`` are the deepest price the previous row showed and the one this row shows
        (None: this row shows the whole side); ``ticks`` and ``sizes`` are this row's levels
        of the side.
        """
        edge_before, edge_now = edges
        shown = sizes > 0
        listed = dict(zip(ticks[shown].tolist(), sizes[shown].tolist(), strict=True))
        ours = self.book.prices[side]
        if side == BID:  # deeper is lower
            low = -(2**63) if edge_now is None else edge_now
            new = ours[bisect_left(ours, low) : bisect_left(ours, edge_before)]
            new += [p for p in listed if low <= p < edge_before]
        else:
            high = 2**63 if edge_now is None else edge_now
            new = ours[bisect_right(ours, edge_before) : bisect_right(ours, high)]
            new += [p for p in listed if edge_before < p <= high]
        for price in sorted(set(new)):
            self.correct_level(row, side, price, listed.get(price, 0))

    def correct_level(self, row: int, side: int, price: int, wanted: int) -> None:
        """Bring a level's total to ``wanted``: add a seed order for a shortfall, cancel a
        surplus from the level's seed order first, then from the back of its queue."""
        have = self.book.total(side, price)
        if have == wanted:
            return
        self.counts["unseen_level_corrections"] += 1
        if wanted > have:
            self.add_seed(row, side, price, wanted - have)
            return
        surplus = have - wanted
        queue = self.book.back_first(side, price)
        seed_id = self.seed_ids.get((side, price))
        if seed_id in self.book.orders:
            queue.remove(seed_id)
            queue.insert(0, seed_id)
        for order_id in queue:
            if surplus <= 0:
                break
            amount = min(surplus, self.book.orders[order_id][2])
            self.emit(row, CANCEL, side, price, amount, order_id)
            surplus -= amount


def _rows_bringing_levels_into_view(
    ticks: np.ndarray, sizes: np.ndarray
) -> dict[int, list[tuple[int, np.ndarray, np.ndarray, tuple[int, int | None]]]]:
    """Find the orderbook rows that show a price of a side the row before did not show.

    A row that shows as many levels of a side as it has columns shows that side down to its
    last level; one that shows fewer shows all of it. So prices come into view when the
    previous row was full and this one reaches deeper, or is not full. Returns, per row,
    (side, the side's price columns, its size columns, (previous edge, this edge or None)).
    """
    views: dict[int, list[tuple[int, np.ndarray, np.ndarray, tuple[int, int | None]]]] = {}
    for column, side, deeper in ((0, ASK, np.greater), (1, BID, np.less)):
        side_ticks, side_sizes = ticks[:, column::2], sizes[:, column::2]
        full = (side_sizes > 0).all(axis=1)
        edge = side_ticks[:, -1]
        opens = full[:-1] & (~full[1:] | deeper(edge[1:], edge[:-1]))
        for row in (np.flatnonzero(opens) + 1).tolist():
            edge_now = int(edge[row]) if full[row] else None
            views.setdefault(row, []).append(
                (side, side_ticks, side_sizes, (int(edge[row - 1]), edge_now))
            )
    return views
