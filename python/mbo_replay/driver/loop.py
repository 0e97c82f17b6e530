"""The replay loop: venue events in long native runs, the strategy called only when due.

The venue model holds the event columns and a cursor into them. One native call replays
rows up to where something is due: a timer tick, an order or cancel reaching the venue,
or a report reaching the strategy (all kept in one time-ordered queue), so Python runs
only then. While own orders rest, the call also returns after a row that filled one, so
the fills are booked (and their reports scheduled) before later rows.

A strategy subscribed to market events (``ctx.subscribe``) is also called where the
venue model's native watch saw a subscribed condition change (see ``driver.market``);
an unsubscribed replay never returns for one.

Timing rules: three clocks. The venue's (engine time: every market event at its
timestamp, every own order where it arrives); the feed's (market data reaches the
strategy a feed latency after the venue event); order entry's (an order, amend or
cancel reaches the venue an entry, modify or cancel latency after the strategy sent it,
and the venue's reports come back a report latency after the venue acted).
- Something due at time t happens after every market event stamped t or earlier.
- The strategy called at time t sees the public book as of the last venue event that
  has reached it: with a feed latency F, the book as of t - F. A market callback for an
  event at venue time v comes at v + F.
- An order sent at t reaches the book at t plus the entry latency, an amend at t plus
  the modify latency and a cancel at t plus the cancel latency, each never before the
  message about the same order sent before it; a fill at t is reported to the strategy
  at t plus the report latency, after the earlier reports of the same order.
- Nothing is due after the last event: orders, reports and market data still under way
  then are left so (their records show it).

The events come as whole columns or as an iterable of chunks of columns (``iter_dbn``,
``iter_itch``): the venue model takes one chunk at a time and keeps its book across them,
and the loop holds the current chunk and the next one, so a day of any length replays in
the memory of two chunks. Row numbers (checkpoints, progress) count over the whole stream.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable
from typing import Any, Protocol

import numpy as np

from mbo_replay._venue import WATCH_TRADES
from mbo_replay.driver.columns import ColumnsLike, tick_size_of
from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.context import StrategyContext
from mbo_replay.driver.errors import StrategyError
from mbo_replay.driver.market import (
    BOOK_TRIGGERS,
    CHANGED,
    MARKET_TRIGGERS,
    OWN_TRIGGERS,
    BookUpdate,
    MarketData,
    Trade,
    check_depth_levels,
    trigger_mask,
)
from mbo_replay.driver.orders import OrderTicket
from mbo_replay.driver.results import ReplayResult
from mbo_replay.driver.samples import Samples
from mbo_replay.driver.schedule import (
    AMEND,
    AMEND_REPORT,
    ARRIVAL,
    CANCEL,
    DONE_REPORT,
    FILL_REPORT,
    MARKET,
    QUEUE_REPORT,
    START,
    TIMER,
    Schedule,
)
from mbo_replay.driver.strategy import Strategy
from mbo_replay.driver.stream import EventStream
from mbo_replay.driver.time_limit import Expired, ReplayTimeLimitExceeded, TimeLimit
from mbo_replay.driver.venue_side import OwnOrders
from mbo_replay.instruments import Instrument
from mbo_replay.venue import venue_for

ProgressCallback = Callable[[int, int], None]

# Messages handled at one engine time before the replay decides a strategy is looping.
_MOST_AT_ONE_TIME = 1_000_000
_new_tuple = tuple.__new__
# The callbacks a strategy may define.
_CALLBACKS = (
    "on_start",
    "on_timer",
    "on_fill",
    "on_order_done",
    "on_amend",
    "on_book",
    "on_trade",
    "on_queue",
)
# What falls due that calls the strategy (the book it reads is brought to its time first).
_TO_STRATEGY = (START, TIMER, FILL_REPORT, DONE_REPORT, AMEND_REPORT, QUEUE_REPORT, MARKET)


class Checkpoints(Protocol):
    """Rows after which the replay hands its venue model to ``check(row, venue)``.

    ``rows`` is read when the replay starts and again each time it moves to the next
    chunk of a stream, so a check fed by the chunks themselves can name the rows of the
    chunks read so far (the current one and the one ahead) and forget the rows behind.
    """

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

    The replay slices the rows of its ``EventStream`` into native calls and hands what
    falls due to its parts: ``Schedule`` (what falls due), ``OwnOrders`` (the venue side of
    own orders) and ``Samples`` (marks and queue positions for the result).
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
        self._stream = stream = EventStream(columns)
        self.tick_size = tick_size_of(self.config, stream.source)
        stream.read_ahead()
        self._strategy = strategy
        self._strategy_name = str(getattr(strategy, "name", type(strategy).__name__))
        # Whole columns, or a stream's first chunk: where the venue keeps its clock.
        self._timezone: str | None = getattr(stream.source, "timezone", None)
        timer_ns = getattr(strategy, "timer_ns", None)
        if timer_ns is not None and (not isinstance(timer_ns, int) or timer_ns <= 0):
            raise ValueError(
                f"timer_ns of strategy {self._strategy_name!r} must be a positive int, "
                f"got {timer_ns!r}"
            )
        self._timer_ns: int | None = timer_ns
        self._subscriptions = _declared_subscriptions(strategy, self._strategy_name)
        self._callbacks = _callbacks_of(strategy)
        self._on_book = self._callbacks["on_book"]  # called straight, from the watch
        self._progress = progress
        self._checkpoints = checkpoints
        self._quality = quality
        self._checkpoint_rows: list[int] = []
        self._next_checkpoint = 0
        self._read_checkpoints()
        self.instrument = _instrument_of(self.config, stream.source)
        self.tick_value = self.instrument.tick_value(self.tick_size)
        # Order-level columns go to the venue model, price levels to the level venue model.
        self.venue = venue_for(
            stream.source,
            self.config.fill_model,
            queue_model=self.config.queue_model,
            record_marks=self.config.record_marks,
        )
        self.venue.set_events(*stream.cols, continues=stream.continues())
        self.market = MarketData(self.venue, self.config)
        self.market.start_chunk(stream.cols)
        self._ctx = StrategyContext(self)
        self._due = Schedule()
        self._orders = OwnOrders(
            self.venue,
            self.config,
            np.random.default_rng(self.config.seed),
            self._due,
            tick_value=self.tick_value,
            extra_rng=np.random.default_rng([self.config.seed, 2]),
        )
        self._samples = Samples(self.config)
        # Marks sampled where the replay stops: without the venue's record of every change.
        self._sample_marks = self.config.sample_marks and not self.config.record_marks
        self.now_ns = int(stream.ts[0]) if stream.n else 0
        self._first_ts = self.now_ns
        self._ran = False
        self.reported_position = 0

    # ----- what strategies call through their context

    def send_order(
        self, side: str, price_ticks: int | None, size: int, tif: str, post_only: bool = False
    ) -> OrderTicket:
        """Validate and send an order; see StrategyContext.place_limit."""
        return self._orders.send_order(self.now_ns, side, price_ticks, size, tif, post_only)

    def send_cancel(self, ticket: OrderTicket) -> bool:
        """Send a cancel for ``ticket``; see StrategyContext.cancel."""
        return self._orders.send_cancel(self.now_ns, ticket)

    def send_modify(self, ticket: OrderTicket, price: int | None, size: int | None) -> bool:
        """Validate and send an amend; see StrategyContext.modify."""
        return self._orders.send_modify(self.now_ns, ticket, price, size)

    def subscribe(self, names: tuple[str, ...], levels: int | None) -> None:
        """Add market-event triggers; see StrategyContext.subscribe."""
        self.market.subscribe(names, levels)
        self._orders.notify_queue = bool(self.market.mask & OWN_TRIGGERS)
        self._catch_up()

    def unsubscribe(self, names: tuple[str, ...]) -> None:
        """Drop market-event triggers; see StrategyContext.unsubscribe."""
        self.market.unsubscribe(names)
        self._orders.notify_queue = bool(self.market.mask & OWN_TRIGGERS)
        self._catch_up()

    def _catch_up(self) -> None:
        """With a feed latency, a new watch starts from the book the strategy sees, behind
        the venue's: what the venue's book moved past it reaches the strategy as one
        update, when the venue's latest event does. (Trades in that stretch, watched only
        from now on, are not reported.)"""
        row = self.venue.row
        if self.market.feed is None or not row:
            return
        fired = self.venue.check_watch(self.now_ns)
        if fired:
            self._watch_fired(fired, row - 1, int(self._stream.ts[row - 1]), list(self.venue.top()))

    def open_tickets(self) -> list[OrderTicket]:
        """Tickets the strategy has not been told are done, oldest first."""
        return self._orders.open_tickets()

    # ----- the loop

    def run(self) -> ReplayResult:
        """Replay every event with the strategy and return what happened.

        Raises ReplayTimeLimitExceeded once the run has taken ``config.time_limit_s``."""
        if self._ran:
            raise RuntimeError("a Replay runs once; make a new one to replay again")
        self._ran = True
        started = time.perf_counter()
        seconds = self.config.time_limit_s
        if seconds is None:
            return self._run_loop(started, None)
        try:
            with TimeLimit(seconds) as limit:
                return self._run_loop(started, limit)
        except Expired:
            pass
        raise ReplayTimeLimitExceeded(
            f"replay did not finish within {seconds:g} s: stopped at event time "
            f"{self.now_ns} ns, {self._stream.offset + self.venue.row:,} events replayed"
        )

    def _run_loop(self, started: float, limit: TimeLimit | None) -> ReplayResult:
        due, stream = self._due, self._stream
        if stream.n:
            due.add(int(stream.ts[0]), START, None)
        row = 0
        handled_now = 0
        n = stream.n
        while True:
            if limit is not None:
                limit.check()  # also after a callback that swallowed the interrupt
            if row >= n and stream.upcoming:
                stream.advance()
                self.venue.set_events(*stream.cols, continues=stream.continues())
                self.market.start_chunk(stream.cols)
                self._read_checkpoints()
                row, n = 0, stream.n
                continue
            next_due = due.next_due()
            if next_due is not None:
                if row >= n and next_due > (stream.last_ts or 0):
                    break
            elif row >= n:
                break
            # Rows stamped at or before the next due time go first, in one native call
            # that finds where they end.
            if row < n and (next_due is None or stream.ts[row] <= next_due):
                row = self._replay_rows(row, next_due)
                continue
            when, kind, payload = due.pop()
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

    def _read_checkpoints(self) -> None:
        """Take the checkpoint rows from the current chunk on (see ``Checkpoints``)."""
        if self._checkpoints is None:
            return
        rows = np.asarray(self._checkpoints.rows, dtype=np.int64)
        start = int(np.searchsorted(rows, self._stream.offset))
        self._checkpoint_rows = rows[start:].tolist()
        self._next_checkpoint = 0

    def _replay_rows(self, row: int, until_ns: int | None) -> int:
        """Apply rows from ``row`` on, none stamped after ``until_ns`` (the next due time,
        if any), in native calls; return the next row to apply.

        The venue model returns early after a row that filled an own order and where a
        subscribed condition changed: the fills are booked (their reports scheduled), the
        queue reports scheduled and, without a feed latency, the market callbacks run,
        and the rows go on up to the (perhaps sooner) next due time. The call ends after
        each checkpoint row.
        """
        stream = self._stream
        stop = min(stream.n, row + self.config.max_slice_rows)
        checkpoints, offset = self._checkpoint_rows, stream.offset
        while (
            self._next_checkpoint < len(checkpoints)
            and checkpoints[self._next_checkpoint] < offset + row
        ):
            self._next_checkpoint += 1
        if self._next_checkpoint < len(checkpoints):
            stop = min(stop, checkpoints[self._next_checkpoint] - offset + 1)
        venue, orders, samples, due = self.venue, self._orders, self._samples, self._due
        resting = orders.resting
        watching = bool(self.market.mask)
        end = row
        while True:
            if watching:
                # One call gives the stop and what a fired watch reports.
                end, fired, last_ts, *top = venue.replay_watched(stop, bool(resting), until_ns)
            else:
                end, fired = venue.replay(stop, bool(resting), until_ns), 0
                last_ts = int(stream.ts[end - 1])
            if resting:
                fills = venue.take_fills()
                if fills:
                    orders.book_fills(fills)
            if fired:
                self._watch_fired(fired, end - 1, last_ts, top)
            if self._sample_marks:
                samples.mark(last_ts, venue)
            if resting:
                samples.queue(last_ts, venue, resting)
            if end >= stop:
                break
            # Stopped for a fill or a watch: on to the next due time, which what was just
            # booked or called may have brought forward.
            until_ns = due.next_due()
            if until_ns is not None and stream.ts[end] > until_ns:
                break
        if (
            self._checkpoints is not None
            and self._next_checkpoint < len(checkpoints)
            and checkpoints[self._next_checkpoint] == offset + end - 1
        ):
            self._checkpoints.check(offset + end - 1, venue)
            self._next_checkpoint += 1
        if self._progress is not None:
            self._progress(offset + end, stream.rows_known())
        return end

    def _watch_fired(self, fired: int, row: int, ts_ns: int, top: list[Any]) -> None:
        """The venue model's watch fired after ``row`` of the current chunk (stamped
        ``ts_ns``, with the public ``top`` then): schedule the queue reports, and call (or,
        with a feed latency, schedule) the market callbacks."""
        if fired & OWN_TRIGGERS:
            self._orders.queue_changes(self.venue.take_queue_changes())
        if not fired & MARKET_TRIGGERS:
            return
        book = fired & BOOK_TRIGGERS
        # tuple.__new__ makes the named tuple without its Python-level constructor's frame.
        update = _new_tuple(BookUpdate, (ts_ns, CHANGED[book], *top)) if book else None
        trades = self.market.trades(fired) if fired & WATCH_TRADES else []
        if self.market.feed is None:
            # The strategy sees the venue's book: it is called at the event itself.
            self.now_ns = ts_ns
            if trades:
                self._market_callbacks(update, trades)
            elif self._on_book is not None:
                try:
                    self._on_book(self._ctx, update)
                except Exception as exc:
                    raise StrategyError(self._strategy_name, "on_book", ts_ns, exc) from exc
            return
        arrival = self.market.arrival_ns(row)
        if self._stream.before_end(arrival):
            self._due.add(arrival, MARKET, (update, trades))

    def _market_callbacks(self, update: BookUpdate | None, trades: list[Trade]) -> None:
        for trade in trades:
            self._call("on_trade", trade)
        if update is not None:
            self._call("on_book", update)

    # ----- what falls due

    def _handle(self, kind: int, payload: Any) -> None:
        orders = self._orders
        if self.market.feed is not None and kind in _TO_STRATEGY:
            self.market.feed.advance_to(self.now_ns)
        if kind == ARRIVAL:
            orders.arrive(self.now_ns, payload)
        elif kind == CANCEL:
            orders.cancel_arrives(self.now_ns, payload)
        elif kind == AMEND:
            orders.amend_arrives(self.now_ns, *payload)
        elif kind == MARKET:
            self._market_callbacks(*payload)
        elif kind == FILL_REPORT:
            ticket, fill = payload
            ticket.filled += fill.size
            self.reported_position += fill.signed_size
            self._call("on_fill", ticket, fill)
        elif kind == DONE_REPORT:
            ticket, reason = payload
            ticket.status = reason
            orders.open.pop(ticket.client_id, None)
            self._call("on_order_done", ticket)
            orders.forget_finished(self.now_ns, ticket.client_id)
        elif kind == AMEND_REPORT:
            self._amend_reported(*payload)
        elif kind == QUEUE_REPORT:
            self._queue_reported(*payload)
        elif kind == TIMER:
            self._call("on_timer")
            self._schedule_timer(self.now_ns)
        else:
            if self._subscriptions is not None:
                self.subscribe(*self._subscriptions)
            self._call("on_start")
            if self._timer_ns is not None and self._stream.before_end(self.now_ns + self._timer_ns):
                self._due.add(self.now_ns + self._timer_ns, TIMER, None)
        if orders.resting and kind in (ARRIVAL, CANCEL, AMEND, TIMER):
            self._samples.queue(self.now_ns, self.venue, orders.resting)

    def _amend_reported(self, ticket: OrderTicket, amend: Any, place: Any) -> None:
        ticket.amends_pending -= 1
        if amend.result in ("kept_place", "lost_place", "cancelled"):
            ticket.price_ticks = amend.price_ticks
            ticket.size = amend.size
        if place is not None:
            _take_place(ticket, place)
        self._call("on_amend", ticket, amend.result)

    def _queue_reported(self, ticket: OrderTicket, place: Any, notify: bool) -> None:
        # A report overtaken by a fresher one (an amend's) changes nothing.
        if not ticket.is_open or (ticket.queue_ts_ns is not None and place[1] < ticket.queue_ts_ns):
            return
        _take_place(ticket, place)
        if notify:
            self._call("on_queue", ticket)

    def _schedule_timer(self, fired: int) -> None:
        """Schedule the tick after ``fired``, passing over ticks in which nothing happens."""
        period = self._timer_ns
        assert period is not None
        following = fired + period
        upcoming = [
            t
            for t in (self._stream.next_ts(self.venue.row, self.now_ns), self._due.next_due())
            if t is not None
        ]
        if upcoming and min(upcoming) > following:
            following = fired + -(-(min(upcoming) - fired) // period) * period
        if self._stream.before_end(following):
            self._due.add(following, TIMER, None)

    def _call(self, callback: str, *args: object) -> None:
        method = self._callbacks[callback]
        if method is None:
            return
        try:
            method(self._ctx, *args)
        except Exception as exc:
            raise StrategyError(self._strategy_name, callback, self.now_ns, exc) from exc

    # ----- the result

    def _result(self, elapsed_s: float) -> ReplayResult:
        from mbo_replay.quality import assess_replayed  # imports the driver itself

        fills = self._orders.fills
        position = sum(f.signed_size for f in fills)
        if position != self.venue.position:
            raise RuntimeError(
                f"fills add up to position {position}, the venue holds {self.venue.position}"
            )
        mark_ts, mark_sums = self._samples.mark_columns(self.venue)
        queue_ts, queue_client_id, queue_ahead = self._samples.queue_columns()
        return ReplayResult(
            strategy_name=self._strategy_name,
            events=self._stream.offset + self._stream.n,
            tick_size=self.tick_size,
            multiplier=float(self.instrument.multiplier),
            currency=self.instrument.currency,
            maker_fee=self.config.maker_fee,
            taker_fee=self.config.taker_fee,
            fills=tuple(fills),
            orders=tuple(self._orders.records.values()),
            mark_ts_ns=mark_ts,
            mark_sum_ticks=mark_sums,
            queue_ts_ns=queue_ts,
            queue_client_id=queue_client_id,
            queue_ahead=queue_ahead,
            first_ts_ns=self._first_ts,
            last_ts_ns=self._stream.last_ts or 0,
            elapsed_s=elapsed_s,
            venue_counts=self.venue.counts(),
            timezone=self._timezone,
            # A stream's chunks carry the opening snapshot's end once it has been read.
            session_start_ns=getattr(self._stream.latest, "session_start_ns", None),
            level_depth=getattr(self._stream.source, "level_depth", None),
            quality=self._quality
            if self._quality is not None
            else assess_replayed(
                self._stream.latest, self.venue.book_states(), self.venue.counts()
            ),
        )


def _callbacks_of(strategy: object) -> dict[str, Callable[..., Any] | None]:
    """The strategy's callbacks by name; None where it has none or keeps the base class's
    (which does nothing), so that the replay does not call it."""
    out: dict[str, Callable[..., Any] | None] = {}
    for name in _CALLBACKS:
        method = getattr(strategy, name, None)
        inherited = getattr(method, "__func__", None) is getattr(Strategy, name)
        out[name] = None if method is None or inherited else method
    return out


def _take_place(ticket: OrderTicket, place: tuple[int, int, int, int, bool]) -> None:
    """Set a ticket's queue figures from a reported place."""
    _, ticket.queue_ts_ns, ticket.ahead, ticket.level_size, ticket.at_best = place


def _declared_subscriptions(
    strategy: object, name: str
) -> tuple[tuple[str, ...], int | None] | None:
    """A strategy's ``subscriptions`` (and ``depth_levels``) attributes, checked; None
    when it declares none. Raises ValueError naming the strategy for a bad one."""
    declared = getattr(strategy, "subscriptions", ())
    if isinstance(declared, str):
        declared = (declared,)
    try:
        names = tuple(declared)
        trigger_mask(names)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"subscriptions of strategy {name!r}: {exc}") from None
    if not names:
        return None
    levels = getattr(strategy, "depth_levels", None) if "depth" in names else None
    if levels is not None:
        try:
            check_depth_levels(levels)
        except ValueError as exc:
            raise ValueError(f"depth_levels of strategy {name!r}: {exc}") from None
    return names, levels


def _instrument_of(config: ReplayConfig, source: object) -> Instrument:
    """The replay's instrument: the settings', else the columns' own, else a multiplier of 1."""
    if config.instrument is not None:
        return config.instrument
    own = getattr(source, "instrument", None)
    return own if isinstance(own, Instrument) else Instrument()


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
