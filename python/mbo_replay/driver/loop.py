"""The replay loop: venue events in long native runs, the strategy called only when due.

The venue model holds the event columns and a cursor into them. One native call replays
rows up to where something is due: a timer tick, an order or cancel reaching the venue,
or a report reaching the strategy (all kept in one time-ordered queue), so Python runs
only then. While own orders rest, the call also returns after a row that filled one, so
the fills are booked (and their reports scheduled) before later rows.

Timing rules:
- Something due at time t happens after every market event stamped t or earlier.
- An order sent at t reaches the book at t plus the entry latency, a cancel at t plus
  the cancel latency but never before its order; a fill at t is reported to the
  strategy at t plus the report latency, after the earlier reports of the same order.
- Nothing is due after the last event: orders and reports still under way then are
  left so (their records show it).

The events come as whole columns or as an iterable of chunks of columns (``iter_dbn``,
``iter_itch``): the venue model takes one chunk at a time and keeps its book across them,
and the loop holds the current chunk and the next one, so a day of any length replays in
the memory of two chunks. Row numbers (checkpoints, progress) count over the whole stream.
"""

from __future__ import annotations

import heapq
import math
import time
from collections.abc import Callable, Iterable, Iterator
from decimal import Decimal
from typing import Any, Protocol

import numpy as np

from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.context import StrategyContext
from mbo_replay.driver.errors import StrategyError
from mbo_replay.driver.orders import (
    GOOD_TILL_CANCEL,
    IMMEDIATE_OR_CANCEL,
    SIDES,
    EndReason,
    Fill,
    OrderRecord,
    OrderTicket,
)
from mbo_replay.driver.results import ReplayResult
from mbo_replay.loaders.events import (
    ACTION_DTYPE,
    ORDER_ID_DTYPE,
    PRICE_DTYPE,
    SIDE_DTYPE,
    SIZE_DTYPE,
    TS_DTYPE,
)
from mbo_replay.venue import new_venue

# One own fill as the venue model logs it: (own id, side, price, size, ts_ns, taker).
OwnFillRow = tuple[int, str, int, int, int, bool]

ProgressCallback = Callable[[int, int], None]

_INT32_MAX = 2**31 - 1
_COLUMN_NAMES = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")
_COLUMN_DTYPES = (TS_DTYPE, ACTION_DTYPE, SIDE_DTYPE, PRICE_DTYPE, SIZE_DTYPE, ORDER_ID_DTYPE)

# Kinds of what can fall due, in the queue of (due time, sequence, kind, payload).
_START, _TIMER, _ARRIVAL, _CANCEL, _FILL_REPORT, _DONE_REPORT = range(6)
# Messages handled at one engine time before the replay decides a strategy is looping.
_MOST_AT_ONE_TIME = 1_000_000


class ColumnsLike(Protocol):
    """Six event columns as attributes, like ``EventColumns``."""

    ts_ns: Any
    action: Any
    side: Any
    price_ticks: Any
    size: Any
    order_id: Any


def event_arrays(columns: ColumnsLike | tuple[Any, ...]) -> tuple[np.ndarray, ...]:
    """Return the six columns as contiguous arrays of the engine's element types.

    Accepts an object with the six columns as attributes or a tuple of six arrays. Arrays
    already of the right type are used in place (``np.int64`` columns are viewed as
    ``np.longlong``, whose buffer format the engine takes). Raises ValueError for columns
    of unequal length, of more than one dimension, or whose timestamps go backwards.
    """
    raw = (
        columns if isinstance(columns, tuple) else tuple(getattr(columns, n) for n in _COLUMN_NAMES)
    )
    if len(raw) != len(_COLUMN_NAMES):
        raise ValueError(f"expected the six event columns {_COLUMN_NAMES}, got {len(raw)} arrays")
    arrays = []
    for name, dtype, values in zip(_COLUMN_NAMES, _COLUMN_DTYPES, raw, strict=True):
        array = np.ascontiguousarray(values, dtype=dtype)
        if array.ndim != 1:
            raise ValueError(f"column {name} must be one-dimensional, got shape {array.shape}")
        arrays.append(array)
    length = len(arrays[0])
    for name, array in zip(_COLUMN_NAMES, arrays, strict=True):
        if len(array) != length:
            raise ValueError(f"column {name} has {len(array)} rows, ts_ns has {length}")
    ts = arrays[0]
    if length > 1:
        back = np.flatnonzero(ts[1:] < ts[:-1])
        if back.size:
            row = int(back[0]) + 1
            raise ValueError(
                f"ts_ns must be non-decreasing for a replay with latency: row {row} has "
                f"{int(ts[row])} after {int(ts[row - 1])}"
            )
    return tuple(arrays)


def _is_whole(columns: object) -> bool:
    return isinstance(columns, tuple) or hasattr(columns, "ts_ns")


def _chunk_arrays(
    chunks: Iterator[ColumnsLike | tuple[Any, ...]],
) -> tuple[tuple[np.ndarray, ...], ...] | tuple[()]:
    """The next chunk with rows, as checked arrays; () when the chunks are exhausted."""
    for chunk in chunks:
        arrays = event_arrays(chunk)
        if len(arrays[0]):
            return arrays
    return ()


def _tick_size(config: ReplayConfig, columns: object) -> float:
    tick = config.tick_size if config.tick_size is not None else getattr(columns, "tick_size", 1)
    value = float(Decimal(str(tick)))
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"tick size must be a positive number, got {tick!r}")
    return value


class Checkpoints(Protocol):
    """Rows after which the replay hands its venue model to ``check(row, venue)``."""

    rows: np.ndarray  # sorted row numbers

    def check(self, row: int, venue: Any) -> None: ...


class Replay:
    """One strategy over one day of events; ``run`` returns the result, once.

    ``columns`` is one set of event columns or an iterable of chunks of them, in time
    order. ``progress``, if given, is called as progress(rows applied, total rows) after
    every call into the venue model (for chunks, the total is the rows read so far).
    ``checkpoints``, if given, sees the venue model after each of its rows, with the
    strategy's orders in the book. ``quality``, if given, is the data-quality report of
    these columns already measured (``mbo_replay.quality.assess``); the result carries it
    instead of measuring again, since own orders never change the public book.
    """

    def __init__(
        self,
        columns: ColumnsLike | tuple[Any, ...] | Iterable[ColumnsLike | tuple[Any, ...]],
        strategy: object,
        config: ReplayConfig | None = None,
        *,
        progress: ProgressCallback | None = None,
        checkpoints: Checkpoints | None = None,
        quality: Any = None,
    ) -> None:
        self.config = config or ReplayConfig()
        if _is_whole(columns):
            self._chunks: Iterator[Any] = iter(())
            self._cols = event_arrays(columns)  # type: ignore[arg-type]
            tick_source: object = columns
            self._source: object = columns
        else:
            peek = iter(columns)  # type: ignore[arg-type]
            first = next(peek, None)
            tick_source = first
            self._source = first
            self._chunks = peek
            self._cols = event_arrays(first) if first is not None else _empty_arrays()
        self.tick_size = _tick_size(self.config, tick_source)
        self._ts = self._cols[0]
        self._n = len(self._ts)  # rows of the current chunk
        self._offset = 0  # rows of the stream before the current chunk
        self._upcoming = _chunk_arrays(self._chunks)
        self._strategy = strategy
        self._strategy_name = str(getattr(strategy, "name", type(strategy).__name__))
        self._timezone: str | None = getattr(columns, "timezone", None)
        timer_ns = getattr(strategy, "timer_ns", None)
        if timer_ns is not None and (not isinstance(timer_ns, int) or timer_ns <= 0):
            raise ValueError(
                f"timer_ns of strategy {self._strategy_name!r} must be a positive int, "
                f"got {timer_ns!r}"
            )
        self._timer_ns: int | None = timer_ns
        self._progress = progress
        self._checkpoints = checkpoints
        self._quality = quality
        self._checkpoint_rows: list[int] = (
            [] if checkpoints is None else np.asarray(checkpoints.rows, dtype=np.int64).tolist()
        )
        self._next_checkpoint = 0
        self.venue = new_venue(self.config.fill_model, record_marks=self.config.record_marks)
        self.venue.set_events(*self._cols)
        self._ctx = StrategyContext(self)
        self._rng = np.random.default_rng(self.config.seed)
        self._sampled_marks: list[tuple[int, int]] = []  # without record_marks

        if not self._n and self._upcoming:  # an empty first chunk
            self._cols, self._upcoming = self._upcoming, _chunk_arrays(self._chunks)
            self._ts, self._n = self._cols[0], len(self._cols[0])
            self.venue.set_events(*self._cols)
        self.now_ns = int(self._ts[0]) if self._n else 0
        self._first_ts = self.now_ns
        # The last event's time, once the chunk that holds it is the current one.
        self._last_ts: int | None = None
        if not self._upcoming:
            self._last_ts = int(self._ts[-1]) if self._n else 0
        self._due: list[tuple[int, int, int, Any]] = []
        self._seq = 0
        self._ran = False

        self._records: dict[int, OrderRecord] = {}
        self._tickets: dict[int, OrderTicket] = {}
        self._open: dict[int, OrderTicket] = {}  # by client id, oldest first
        self._resting: dict[int, OrderRecord] = {}  # by the venue's own-order id
        self._arrival_due: dict[int, int] = {}  # by client id: when the order reaches the book
        self._last_report_due: dict[int, int] = {}  # by client id
        self._fills: list[Fill] = []
        self.reported_position = 0
        # (ts, client id, size ahead, stop number); every ``_queue_stride``-th stop is kept.
        self._queue_rows: list[tuple[int, int, int, int]] = []
        self._queue_stops = 0
        self._queue_stride = 1

    # ----- what strategies call through their context

    def send_order(self, side: str, price_ticks: int | None, size: int, tif: str) -> OrderTicket:
        """Validate and send an order; see StrategyContext.place_limit."""
        if side not in SIDES:
            raise ValueError(f"side must be 'B' or 'A', got {side!r}")
        if price_ticks is not None and not _is_int(price_ticks):
            raise ValueError(f"price_ticks must be an integer, got {price_ticks!r}")
        if not _is_int(size) or not 0 < size <= _INT32_MAX:
            raise ValueError(f"size must be an integer from 1 to {_INT32_MAX}, got {size!r}")
        if tif not in (GOOD_TILL_CANCEL, IMMEDIATE_OR_CANCEL):
            raise ValueError(f"tif must be 'GTC' or 'IOC', got {tif!r}")
        client_id = len(self._records) + 1
        price = None if price_ticks is None else int(price_ticks)
        now = self.now_ns
        self._records[client_id] = OrderRecord(client_id, side, price, int(size), tif, now)  # type: ignore[arg-type]
        ticket = OrderTicket(client_id, side, price, int(size), tif, now)  # type: ignore[arg-type]
        self._tickets[client_id] = ticket
        self._open[client_id] = ticket
        arrival = now + self.config.entry.draw(self._rng)
        self._arrival_due[client_id] = arrival
        self._schedule(arrival, _ARRIVAL, client_id)
        return ticket

    def send_cancel(self, ticket: OrderTicket) -> bool:
        """Send a cancel for ``ticket``; see StrategyContext.cancel."""
        if self._tickets.get(ticket.client_id) is not ticket:
            raise ValueError(f"ticket {ticket.client_id} does not belong to this replay")
        if not ticket.is_open or ticket.cancel_sent_ns is not None:
            return False
        now = self.now_ns
        ticket.cancel_sent_ns = now
        self._records[ticket.client_id].cancel_sent_ns = now
        # One session carries both, so a cancel cannot overtake the order it names.
        due = max(now + self.config.cancel.draw(self._rng), self._arrival_due[ticket.client_id])
        self._schedule(due, _CANCEL, ticket.client_id)
        return True

    def open_tickets(self) -> list[OrderTicket]:
        """Tickets the strategy has not been told are done, oldest first."""
        return list(self._open.values())

    # ----- the loop

    def run(self) -> ReplayResult:
        """Replay every event with the strategy and return what happened."""
        if self._ran:
            raise RuntimeError("a Replay runs once; make a new one to replay again")
        self._ran = True
        started = time.perf_counter()
        due = self._due
        if self._n:
            self._schedule(int(self._ts[0]), _START, None)
        row = 0
        handled_now = 0
        n = self._n
        while True:
            if row >= n and self._upcoming:
                self._next_chunk()
                row, n = 0, self._n
                continue
            if due:
                next_due = due[0][0]
                if row >= n and next_due > (self._last_ts or 0):
                    break
            elif row >= n:
                break
            else:
                next_due = None
            # Rows stamped at or before the next due time go first, in one native call
            # that finds where they end.
            if row < n and (next_due is None or self._ts[row] <= next_due):
                row = self._replay_rows(row, next_due)
                continue
            when, _, kind, payload = heapq.heappop(due)
            if when == self.now_ns:
                handled_now += 1
                if handled_now > _MOST_AT_ONE_TIME:
                    raise RuntimeError(
                        f"strategy {self._strategy_name!r} keeps sending at event time {when} ns "
                        f"without time passing ({_MOST_AT_ONE_TIME} messages); with zero "
                        "latencies each reply can trigger the next"
                    )
            else:
                handled_now = 0
            self.now_ns = when
            self._handle(kind, payload)
        return self._result(time.perf_counter() - started)

    def _next_chunk(self) -> None:
        """Make the next chunk the current one and read the one after it."""
        previous_last = int(self._ts[-1]) if self._n else None
        self._offset += self._n
        self._cols = self._upcoming  # type: ignore[assignment]
        self._ts, self._n = self._cols[0], len(self._cols[0])
        if previous_last is not None and int(self._ts[0]) < previous_last:
            raise ValueError(
                f"ts_ns must be non-decreasing for a replay with latency: row {self._offset} "
                f"has {int(self._ts[0])} after {previous_last}"
            )
        self.venue.set_events(*self._cols)
        self._upcoming = _chunk_arrays(self._chunks)
        if not self._upcoming:
            self._last_ts = int(self._ts[-1])

    def _before_end(self, when: int) -> bool:
        """Whether ``when`` can still fall due: not after the last event (while the last
        chunk is still ahead, anything can)."""
        return self._last_ts is None or when <= self._last_ts

    def _schedule(self, when: int, kind: int, payload: Any) -> None:
        self._seq += 1
        heapq.heappush(self._due, (when, self._seq, kind, payload))

    def _replay_rows(self, row: int, until_ns: int | None) -> int:
        """Apply rows from ``row`` on, none stamped after ``until_ns`` (if given), in one
        native call; return the next row to apply.

        Returns early after a row that filled an own order, since the fill's reports may
        fall due before ``until_ns``, and after each checkpoint row.
        """
        end = min(self._n, row + self.config.max_slice_rows)
        checkpoints, offset = self._checkpoint_rows, self._offset
        while (
            self._next_checkpoint < len(checkpoints)
            and checkpoints[self._next_checkpoint] < offset + row
        ):
            self._next_checkpoint += 1
        if self._next_checkpoint < len(checkpoints):
            end = min(end, checkpoints[self._next_checkpoint] - offset + 1)
        venue = self.venue
        end = venue.replay(end, bool(self._resting), until_ns)
        fills = venue.take_fills()
        if fills:
            self._book_fills(fills)
        if not self.config.record_marks:
            bid, ask = venue.best("B", False), venue.best("A", False)
            if bid is not None and ask is not None:
                self._sampled_marks.append((int(self._ts[end - 1]), bid + ask))
        if self._resting:
            self._sample_queue(int(self._ts[end - 1]))
        if self._checkpoints is not None and self._next_checkpoint < len(checkpoints):
            if checkpoints[self._next_checkpoint] == offset + end - 1:
                self._checkpoints.check(offset + end - 1, venue)
                self._next_checkpoint += 1
        if self._progress is not None:
            known = offset + self._n + (len(self._upcoming[0]) if self._upcoming else 0)
            self._progress(offset + end, known)
        return end

    # ----- what falls due

    def _handle(self, kind: int, payload: Any) -> None:
        if kind == _ARRIVAL:
            self._arrive(self._records[payload])
        elif kind == _CANCEL:
            self._cancel_arrives(self._records[payload])
        elif kind == _FILL_REPORT:
            ticket, fill = payload
            ticket.filled += fill.size
            self.reported_position += fill.signed_size
            self._call("on_fill", ticket, fill)
        elif kind == _DONE_REPORT:
            ticket, reason = payload
            ticket.status = reason
            self._open.pop(ticket.client_id, None)
            self._call("on_order_done", ticket)
        elif kind == _TIMER:
            self._call("on_timer")
            self._schedule_timer(self.now_ns)
        else:
            self._call("on_start")
            if self._timer_ns is not None and self._before_end(self.now_ns + self._timer_ns):
                self._schedule(self.now_ns + self._timer_ns, _TIMER, None)
        if self._resting and kind in (_ARRIVAL, _CANCEL, _TIMER):
            self._sample_queue(self.now_ns)

    def _schedule_timer(self, fired: int) -> None:
        """Schedule the tick after ``fired``, passing over ticks in which nothing happens."""
        period = self._timer_ns
        assert period is not None
        following = fired + period
        upcoming = [
            t
            for t in (self._next_row_ts(), self._due[0][0] if self._due else None)
            if t is not None
        ]
        if upcoming and min(upcoming) > following:
            following = fired + -(-(min(upcoming) - fired) // period) * period
        if self._before_end(following):
            self._schedule(following, _TIMER, None)

    def _next_row_ts(self) -> int | None:
        # Anything due at now_ns is handled after every row stamped now_ns or earlier, so
        # the venue model's cursor is the first row of this chunk after now_ns.
        row = self.venue.row
        if row < self._n:
            return int(self._ts[row])
        if self._upcoming:  # every chunk starts at or after the current one's end
            ahead = self._upcoming[0]
            row = int(ahead.searchsorted(self.now_ns, "right"))
            return int(ahead[row]) if row < len(ahead) else None
        return None

    def _call(self, callback: str, *args: object) -> None:
        method = getattr(self._strategy, callback, None)
        if method is None:
            return
        try:
            method(self._ctx, *args)
        except Exception as exc:
            raise StrategyError(self._strategy_name, callback, self.now_ns, exc) from exc

    # ----- the venue side of own orders

    def _arrive(self, record: OrderRecord) -> None:
        now = self.now_ns
        record.arrival_ns = now
        venue = self.venue
        record.touch_ticks = venue.best(record.side, False)
        crossed = venue.crossed
        if record.price_ticks is None:
            venue.place_market(now, record.side, record.size)
            resting_id = -1
        else:
            resting_id = venue.place_limit(
                now, record.side, record.price_ticks, record.size, record.tif != GOOD_TILL_CANCEL
            )
        fills = venue.take_fills()
        for _, _, price, size, _, taker in fills:
            if taker:
                record.filled += size
                self._add_fill(record, now, price, size, "taker", crossed_book=crossed)
        if resting_id >= 0:
            record.engine_id = resting_id
            self._resting[resting_id] = record
        else:
            self._end(record, "filled" if record.remaining == 0 else "expired")
        # The resting side of a self-match: own orders this one met.
        self._book_fills([fill for fill in fills if not fill[5]])

    def _cancel_arrives(self, record: OrderRecord) -> None:
        record.cancel_arrival_ns = self.now_ns
        if record.engine_id is not None and self._resting.get(record.engine_id) is record:
            if not self.venue.cancel(record.engine_id):
                raise RuntimeError(
                    f"venue lost own order {record.engine_id} (client {record.client_id})"
                )
            del self._resting[record.engine_id]
            record.cancel_result = "cancelled"
            self._end(record, "cancelled")
        else:
            record.cancel_result = "too_late"

    def _book_fills(self, rows: list[OwnFillRow]) -> None:
        """Record fills of resting own orders."""
        for own_id, _, price, size, ts_ns, _ in rows:
            record = self._resting[own_id]
            record.filled += size
            self._add_fill(record, ts_ns, price, size, "maker")
            if record.remaining <= 0:
                del self._resting[own_id]
                self._end(record, "filled", ts_ns)

    def _add_fill(
        self,
        record: OrderRecord,
        ts_ns: int,
        price_ticks: int,
        size: int,
        liquidity: str,
        *,
        crossed_book: bool = False,
    ) -> None:
        fee_per_unit = self.config.maker_fee if liquidity == "maker" else self.config.taker_fee
        fill = Fill(
            ts_ns,
            record.client_id,
            record.side,
            price_ticks,
            size,
            liquidity,  # type: ignore[arg-type]
            fee_per_unit * size,
            crossed_book,
        )
        self._fills.append(fill)
        self._report(record.client_id, ts_ns, _FILL_REPORT, (self._tickets[record.client_id], fill))

    def _end(self, record: OrderRecord, reason: EndReason, ts_ns: int | None = None) -> None:
        record.end_ns = self.now_ns if ts_ns is None else ts_ns
        record.end_reason = reason
        self._report(
            record.client_id, record.end_ns, _DONE_REPORT, (self._tickets[record.client_id], reason)
        )

    def _report(self, client_id: int, ts_ns: int, kind: int, payload: Any) -> None:
        # Reports of one order arrive in the order they were sent.
        due = max(
            ts_ns + self.config.report.draw(self._rng), self._last_report_due.get(client_id, 0)
        )
        self._last_report_due[client_id] = due
        self._schedule(due, kind, payload)

    def _sample_queue(self, ts_ns: int) -> None:
        if not self.config.sample_queue:
            return
        stop = self._queue_stops
        self._queue_stops += 1
        if stop % self._queue_stride:
            return
        resting, rows = self._resting, self._queue_rows
        for own_id, _, _, _, ahead in self.venue.own_orders():
            rows.append((ts_ns, resting[own_id].client_id, ahead, stop))
        if len(rows) > self.config.max_queue_samples:
            # Thin evenly: keep every other sampled stop, sample half as often from now.
            self._queue_stride *= 2
            stride = self._queue_stride
            self._queue_rows = [row for row in rows if row[3] % stride == 0]

    # ----- the result

    def _marks(self) -> tuple[np.ndarray, np.ndarray]:
        if self.config.record_marks:
            times, sums = self.venue.marks()
            return times.astype(np.int64, copy=False), sums.astype(np.int64, copy=False)
        marks = np.array(self._sampled_marks, dtype=np.int64).reshape(-1, 2)
        keep = np.ones(len(marks), dtype=bool)
        keep[1:] = marks[1:, 1] != marks[:-1, 1]
        return marks[keep, 0].copy(), marks[keep, 1].copy()

    def _result(self, elapsed_s: float) -> ReplayResult:
        from mbo_replay.quality import assess_replayed  # imports the driver itself

        position = sum(f.signed_size for f in self._fills)
        if position != self.venue.position:
            raise RuntimeError(
                f"fills add up to position {position}, the venue holds {self.venue.position}"
            )
        mark_ts, mark_sums = self._marks()
        queue = np.array(self._queue_rows, dtype=np.int64).reshape(-1, 4)
        return ReplayResult(
            strategy_name=self._strategy_name,
            events=self._offset + self._n,
            tick_size=self.tick_size,
            maker_fee=self.config.maker_fee,
            taker_fee=self.config.taker_fee,
            fills=tuple(self._fills),
            orders=tuple(self._records.values()),
            mark_ts_ns=mark_ts,
            mark_sum_ticks=mark_sums,
            queue_ts_ns=queue[:, 0].copy(),
            queue_client_id=queue[:, 1].copy(),
            queue_ahead=queue[:, 2].copy(),
            first_ts_ns=self._first_ts,
            last_ts_ns=self._last_ts or 0,
            elapsed_s=elapsed_s,
            venue_counts=self.venue.counts(),
            timezone=self._timezone,
            session_start_ns=getattr(self._source, "session_start_ns", None),
            quality=self._quality
            if self._quality is not None
            else assess_replayed(self._source, self.venue.book_states(), self.venue.counts()),
        )


def _empty_arrays() -> tuple[np.ndarray, ...]:
    return tuple(np.zeros(0, dtype=dtype) for dtype in _COLUMN_DTYPES)


def _is_int(value: object) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def replay(
    columns: ColumnsLike | tuple[Any, ...] | Iterable[ColumnsLike | tuple[Any, ...]],
    strategy: object,
    config: ReplayConfig | None = None,
    *,
    progress: ProgressCallback | None = None,
    checkpoints: Checkpoints | None = None,
    **settings: Any,
) -> ReplayResult:
    """Replay ``columns`` with ``strategy`` and return the result.

    Settings may come as a ReplayConfig or as its fields by keyword
    (``replay(cols, s, entry_latency=50_000)``), not both.
    """
    if config is not None and settings:
        raise TypeError("pass either a ReplayConfig or settings by keyword, not both")
    return Replay(
        columns,
        strategy,
        config or ReplayConfig(**settings),
        progress=progress,
        checkpoints=checkpoints,
    ).run()
