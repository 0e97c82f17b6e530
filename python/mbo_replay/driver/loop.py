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

Several instruments (a mapping of names to their events, or ``InstrumentStreams``) replay
side by side: one venue model each, their rows merged by venue time (``driver.merge``) and
replayed natively in that order (``mbo_replay._venue.MergedReplay``), so that where one
instrument's model stops (a fill, a watch), every other stands at the rows before that
point. One clock and one queue of what falls due serve them all; each instrument's venue
model, latency draws, orders and samples are its own (``driver.instrument_replay``), so
that nothing of one depends on another being replayed beside it.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, replace
from decimal import Decimal
from typing import Any, Protocol

import numpy as np

from mbo_replay._venue import WATCH_TRADES, MergedReplay
from mbo_replay.driver.columns import ColumnsLike, empty_arrays, first_time, tick_size_of
from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.context import InstrumentContext, StrategyContext
from mbo_replay.driver.errors import StrategyError
from mbo_replay.driver.instrument_replay import InstrumentReplay, instrument_rngs, single_rngs
from mbo_replay.driver.instrument_timers import InstrumentTimers
from mbo_replay.driver.market import (
    BOOK_TRIGGERS,
    CHANGED,
    MARKET_TRIGGERS,
    OWN_TRIGGERS,
    BookUpdate,
    Trade,
    check_depth_levels,
    trigger_mask,
)
from mbo_replay.driver.merge import DEFAULT_MERGED_ROWS
from mbo_replay.driver.merged_stream import MergedStream
from mbo_replay.driver.orders import OrderTicket
from mbo_replay.driver.portfolio import PortfolioResult
from mbo_replay.driver.results import ReplayResult
from mbo_replay.driver.schedule import (
    AMEND,
    AMEND_REPORT,
    ARRIVAL,
    CANCEL,
    DONE_REPORT,
    FILL_REPORT,
    INSTRUMENT_START,
    MARKET,
    QUEUE_REPORT,
    START,
    TIMER,
    Schedule,
)
from mbo_replay.driver.strategy import Strategy
from mbo_replay.driver.stream import EventStream
from mbo_replay.driver.time_limit import Expired, ReplayTimeLimitExceeded, TimeLimit
from mbo_replay.instruments import Instrument
from mbo_replay.loaders.instrument_streams import (
    InstrumentStreams,
    as_instrument_streams,
    is_instrument_mapping,
)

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
    "on_instrument_start",
    "on_instrument_timer",
)
# What falls due that calls the strategy (the book it reads is brought to its time first).
_TO_STRATEGY = (
    START,
    TIMER,
    FILL_REPORT,
    DONE_REPORT,
    AMEND_REPORT,
    QUEUE_REPORT,
    MARKET,
    INSTRUMENT_START,
)
# What falls due at the venue, after which the orders resting there are sampled.
_AT_VENUE = (ARRIVAL, CANCEL, AMEND)
_NOTHING = (None, None)  # the payload of what belongs to no instrument (the start, the timer)


class Checkpoints(Protocol):
    """Rows after which the replay hands its venue model to ``check(row, venue)``.

    ``rows`` is read when the replay starts and again each time it moves to the next
    chunk of a stream, so a check fed by the chunks themselves can name the rows of the
    chunks read so far (the current one and the one ahead) and forget the rows behind.
    In a replay of several instruments, each instrument has checkpoints of its own (a
    mapping of names), numbering that instrument's rows.
    """

    rows: np.ndarray  # sorted row numbers

    def check(self, row: int, venue: Any) -> None: ...


Events = ColumnsLike | tuple[Any, ...] | Iterable[ColumnsLike | tuple[Any, ...]]


class Replay:
    """One strategy over one day of events; ``run`` returns the result, once.

    ``columns`` is one set of event columns or an iterable of chunks of them, in time
    order; or several instruments' events (a mapping of names to such columns, or
    ``InstrumentStreams``), replayed side by side (the result is then a
    ``PortfolioResult``). ``progress``, if given, is called as progress(rows applied,
    total rows) after every call into the venue model (for chunks, the total is the rows
    read so far). ``checkpoints``, if given, sees the venue model after each of its rows,
    with the strategy's orders in the book (a mapping of instrument names to checkpoints
    for several instruments). ``quality``, if given, is the data-quality report of these
    columns already measured (``mbo_replay.quality.assess``; a mapping of names for
    several instruments); the result carries it instead of measuring again, since own
    orders never change the public book.

    The replay slices the rows of its ``EventStream`` (``MergedStream`` for several
    instruments) into native calls and hands what falls due to its parts: ``Schedule``
    (what falls due) and, for each instrument, ``InstrumentReplay`` (its venue model,
    ``OwnOrders``, ``MarketData`` and ``Samples``).

    Raises ValueError for a bad timer, subscription, tick or setting before anything
    replays; DataFormatError for an instrument's events that go back in time.
    """

    def __init__(
        self,
        columns: Events | Mapping[str, Events] | InstrumentStreams,
        strategy: object,
        config: ReplayConfig | None = None,
        *,
        progress: ProgressCallback | None = None,
        checkpoints: Checkpoints | Mapping[str, Checkpoints] | None = None,
        quality: Any = None,
    ) -> None:
        self.config = config = config or ReplayConfig()
        self._strategy = strategy
        self._strategy_name = str(getattr(strategy, "name", type(strategy).__name__))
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
        self._due = Schedule()
        self._ran = False
        # Marks sampled where the replay stops: without the venue's record of every change.
        self._sample_marks = config.sample_marks and not config.record_marks
        self._checkpoints: Checkpoints | None = None
        self._checkpoint_rows: list[int] = []
        self._next_checkpoint = 0
        self._merged: MergedStream | None = None
        self._group: MergedReplay | None = None
        self._checked_lanes: list[InstrumentReplay] = []
        if is_instrument_mapping(columns):
            self._set_up_instruments(as_instrument_streams(columns), checkpoints, quality)  # type: ignore[arg-type]
        else:
            self._set_up_one(columns, checkpoints, quality)  # type: ignore[arg-type]
        self._feeds = [lane.market.feed for lane in self.lanes if lane.market.feed is not None]
        # Several instruments and a strategy with a timer per instrument: each ticks on its
        # own, in place of the one timer.
        self._timers: InstrumentTimers | None = None
        if (
            self._merged is not None
            and timer_ns is not None
            and self._callbacks["on_instrument_timer"] is not None
        ):
            self._due.track_owners()
            self._timers = InstrumentTimers(timer_ns, self._due, self._merged)
        self._ctx = StrategyContext(self, self.lanes[0])
        self._first_ts = self.now_ns

    def _set_up_one(self, columns: Events, checkpoints: Checkpoints | None, quality: Any) -> None:
        """One instrument, replayed as it always was: its rows slice into native calls."""
        config = self.config
        if config.instruments:
            raise ValueError(
                "instruments= names the terms of several instruments; for one, give instrument="
            )
        self._stream = stream = EventStream(columns)
        tick_size = tick_size_of(config, stream.source)
        stream.read_ahead()
        self._checkpoints = checkpoints
        self._read_checkpoints()
        lane = InstrumentReplay(
            name=None,
            index=0,
            config=config,
            schedule=self._due,
            source=stream.source,
            tick_size=tick_size,
            terms=_instrument_of(config, stream.source),
            rngs=single_rngs(config.seed),
        )
        lane.ctx = InstrumentContext(self, lane)
        lane.set_rows(stream.cols, continues=stream.continues())
        self.lanes: tuple[InstrumentReplay, ...] = (lane,)
        self._by_name: dict[str | None, InstrumentReplay] = {None: lane}
        self.instrument_names: tuple[str, ...] = ()
        self._quality = quality
        # The instrument's parts, as the loop and callers have always named them.
        self.tick_size = lane.tick_size
        self.instrument = lane.instrument
        self.tick_value = lane.tick_value
        self.venue = lane.venue
        self.market = lane.market
        self._orders = lane.orders
        self._samples = lane.samples
        self._timezone: str | None = lane.timezone
        self.now_ns = int(stream.ts[0]) if stream.n else 0

    def _set_up_instruments(
        self,
        streams: InstrumentStreams,
        checkpoints: Mapping[str, Checkpoints] | None,
        quality: Mapping[str, Any] | None,
    ) -> None:
        """Several instruments: one venue model each, replayed in the merged order."""
        config = self.config
        names = streams.names
        if config.tick_size is not None and len(names) > 1:
            raise ValueError(
                "tick_size= is one instrument's tick; several instruments take each its "
                "own from its columns (or its terms' tick_size)"
            )
        if config.instrument is not None and len(names) > 1:
            raise ValueError(
                "instrument= gives one instrument's terms; for several, give instruments="
                "{name: Instrument(...)}"
            )
        terms = dict(streams.terms)
        for name, given in (config.instruments or {}).items():
            if name not in streams.streams:
                raise ValueError(
                    f"instruments= gives terms for {name!r}, which is not replayed "
                    f"(instruments: {', '.join(names)})"
                )
            terms[name] = given
        for label, named in (("checkpoints", checkpoints), ("quality", quality)):
            unknown = [name for name in (named or {}) if name not in streams.streams]
            if unknown:
                raise ValueError(f"{label} for {unknown[0]!r}, which is not replayed")
        self._merged = merged = MergedStream(
            streams, chunk_rows=streams.chunk_rows or DEFAULT_MERGED_ROWS
        )
        lanes = []
        for index, name in enumerate(names):
            source = merged.first[index]
            own_terms = terms.get(name) or _instrument_of(config, source)
            # The tick: the setting's (one instrument), the columns', else the terms'.
            ticked = source
            if getattr(source, "tick_size", None) is None and own_terms.tick_size is not None:
                ticked = _Ticked(own_terms.tick_size)
            lane = InstrumentReplay(
                name=name,
                index=index,
                config=config,
                schedule=self._due,
                source=source,
                tick_size=tick_size_of(config, ticked),
                terms=own_terms if own_terms.symbol else replace(own_terms, symbol=name),
                rngs=instrument_rngs(config.seed, name),
            )
            lane.ctx = InstrumentContext(self, lane)
            lane.first_ts = first_time(source)
            lane.market.armed = False  # until its own events start (INSTRUMENT_START)
            lane.checkpoints = (checkpoints or {}).get(name)
            lane.quality = (quality or {}).get(name)
            lanes.append(lane)
        self.lanes = tuple(lanes)
        self._by_name = {lane.name: lane for lane in lanes}
        self._by_name[None] = lanes[0]
        self.instrument_names = names
        levels = [lane.name for lane in lanes if getattr(lane.source, "level_depth", None)]
        if levels:
            raise ValueError(
                f"instrument {levels[0]} is price-level data, which replays one instrument at "
                "a time; several instruments take order-level events (DBN MBO, ITCH, LOBSTER)"
            )
        self._group = MergedReplay([lane.venue for lane in lanes])  # type: ignore[misc]
        self._start_merged_chunk()
        first = self._group.next_ts
        self.now_ns = int(first) if first is not None else 0

    # ----- what strategies call through their context

    def lane_named(self, name: str | None) -> InstrumentReplay:
        """The instrument ``name`` (None: the default). Raises ValueError naming one that is
        not replayed."""
        lane = self._by_name.get(name)
        if lane is None:
            names = ", ".join(self.instrument_names) or "one instrument, unnamed"
            raise ValueError(f"instrument {name!r} is not replayed (replayed: {names})")
        return lane

    def _lane_of(self, ticket: OrderTicket) -> InstrumentReplay:
        lane = self._by_name.get(ticket.instrument)
        if lane is None:
            raise ValueError(f"ticket {ticket.client_id} does not belong to this replay")
        return lane

    def send_order(
        self, side: str, price_ticks: int | None, size: int, tif: str, post_only: bool = False
    ) -> OrderTicket:
        """Validate and send an order of the default instrument; see
        StrategyContext.place_limit."""
        return self.lanes[0].orders.send_order(self.now_ns, side, price_ticks, size, tif, post_only)

    def send_cancel(self, ticket: OrderTicket) -> bool:
        """Send a cancel for ``ticket``; see StrategyContext.cancel."""
        return self._lane_of(ticket).orders.send_cancel(self.now_ns, ticket)

    def send_modify(self, ticket: OrderTicket, price: int | None, size: int | None) -> bool:
        """Validate and send an amend; see StrategyContext.modify."""
        return self._lane_of(ticket).orders.send_modify(self.now_ns, ticket, price, size)

    def subscribe(
        self,
        names: tuple[str, ...],
        levels: int | None,
        lanes: Iterable[InstrumentReplay] | None = None,
    ) -> None:
        """Add market-event triggers of ``lanes`` (default: every instrument); see
        StrategyContext.subscribe. Raises ValueError, changing nothing, for a bad name."""
        trigger_mask(names)  # refused before any instrument changes
        for lane in lanes if lanes is not None else self.lanes:
            lane.market.subscribe(names, levels)
            lane.orders.notify_queue = bool(lane.market.mask & OWN_TRIGGERS)
            self._catch_up(lane)

    def unsubscribe(
        self, names: tuple[str, ...], lanes: Iterable[InstrumentReplay] | None = None
    ) -> None:
        """Drop market-event triggers of ``lanes`` (default: every instrument); see
        StrategyContext.unsubscribe."""
        trigger_mask(names)
        for lane in lanes if lanes is not None else self.lanes:
            lane.market.unsubscribe(names)
            lane.orders.notify_queue = bool(lane.market.mask & OWN_TRIGGERS)
            self._catch_up(lane)

    def _catch_up(self, lane: InstrumentReplay) -> None:
        """With a feed latency, a new watch starts from the book the strategy sees, behind
        the venue's: what the venue's book moved past it reaches the strategy as one
        update, when the venue's latest event does. (Trades in that stretch, watched only
        from now on, are not reported.)"""
        row = lane.venue.row
        if lane.market.feed is None or not row or not lane.market.armed:
            return
        fired = lane.venue.check_watch(self.now_ns)
        if fired:
            self._watch_fired(
                lane, fired, row - 1, int(lane.cols[0][row - 1]), list(lane.venue.top())
            )

    def open_tickets(self) -> list[OrderTicket]:
        """Tickets of the default instrument the strategy has not been told are done,
        oldest first."""
        return self.lanes[0].orders.open_tickets()

    # ----- the loop

    def run(self) -> ReplayResult | PortfolioResult:
        """Replay every event with the strategy and return what happened (a
        ``PortfolioResult`` for several instruments).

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
            f"{self.now_ns} ns, {self._events_replayed():,} events replayed"
        )

    def _events_replayed(self) -> int:
        if self._merged is not None:
            assert self._group is not None
            return self._merged.offset + self._group.row
        return self._stream.offset + self.venue.row

    def _run_loop(self, started: float, limit: TimeLimit | None) -> ReplayResult | PortfolioResult:
        if self._merged is not None:
            self._run_merged(limit)
            return self._portfolio_result(time.perf_counter() - started)
        due, stream, lane = self._due, self._stream, self.lanes[0]
        if stream.n:
            due.add(int(stream.ts[0]), START, _NOTHING)
        row = 0
        handled_now = 0
        n = stream.n
        while True:
            if limit is not None:
                limit.check()  # also after a callback that swallowed the interrupt
            if row >= n and stream.upcoming:
                stream.advance()
                lane.set_rows(stream.cols, continues=stream.continues())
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
                    self._looping(when)
            else:
                handled_now = 0
            self.now_ns = when
            self._handle(kind, payload)
        return self._result(time.perf_counter() - started)

    def _looping(self, when: int) -> None:
        raise RuntimeError(
            f"strategy {self._strategy_name!r} keeps sending at event time {when} ns "
            f"without time passing ({_MOST_AT_ONE_TIME} messages); with zero "
            "latencies each reply can trigger the next"
        )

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
        lane = self.lanes[0]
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
                self._watch_fired(lane, fired, end - 1, last_ts, top)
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

    # ----- the loop of several instruments

    def _start_merged_chunk(self) -> None:
        """Hand every instrument its rows of the current merged chunk, and the merged order
        to the native replay."""
        merged, group = self._merged, self._group
        assert merged is not None and group is not None
        chunk = merged.current
        if chunk is None:
            for lane in self.lanes:
                lane.set_rows(empty_arrays())
            return
        for lane, part, latest in zip(self.lanes, chunk.parts, merged.latest, strict=True):
            lane.set_rows(part)
            if latest is not None:
                lane.latest = latest
        group.set_runs(chunk.run_lanes, chunk.run_ends, chunk.run_merged_ends)
        self._checked_lanes = [lane for lane in self.lanes if lane.checkpoints is not None]
        for lane in self._checked_lanes:
            lane.take_runs(chunk.run_lanes, chunk.run_ends, chunk.run_merged_ends)
            lane.read_checkpoints()

    def _run_merged(self, limit: TimeLimit | None) -> None:
        due, merged, group = self._due, self._merged, self._group
        assert merged is not None and group is not None
        if group.next_ts is not None:
            due.add(self.now_ns, START, _NOTHING)
            # Each instrument starts after its own first events, as a replay of it alone
            # does: its subscriptions are watched from there.
            for lane in self.lanes:
                if lane.first_ts is not None:
                    due.add(lane.first_ts, INSTRUMENT_START, (lane, None))
        handled_now = 0
        while True:
            if limit is not None:
                limit.check()  # also after a callback that swallowed the interrupt
            next_ts = group.next_ts
            if next_ts is None and merged.upcoming is not None:
                merged.advance()
                self._start_merged_chunk()
                continue
            next_due = due.next_due()
            if next_due is not None:
                if next_ts is None and next_due > (merged.last_ts or 0):
                    break
            elif next_ts is None:
                break
            if next_ts is not None and (next_due is None or next_ts <= next_due):
                self._replay_merged(next_due)
                continue
            when, kind, payload = due.pop()
            if when == self.now_ns:
                handled_now += 1
                if handled_now > _MOST_AT_ONE_TIME:
                    self._looping(when)
            else:
                handled_now = 0
            self.now_ns = when
            self._handle(kind, payload)

    def _replay_merged(self, until_ns: int | None) -> None:
        """``_replay_rows`` for several instruments: merged rows in native calls, each
        ending where one instrument's model stopped early (a fill, a watch), at the next due
        time, or after a checkpoint row of any instrument."""
        merged, group, due, lanes = self._merged, self._group, self._due, self.lanes
        assert merged is not None and group is not None
        stop = min(group.rows, group.row + self.config.max_slice_rows)
        if self._checked_lanes:
            stop = min(stop, self._checkpoint_stop())
        while True:
            row, index, fired, last_ts, *top = group.replay(stop, until_ns)
            if index >= 0:
                # Only the instrument that stopped has anything to book: a fill stops its
                # model at once, and the others have no watch that fired.
                lane = lanes[index]
                orders = lane.orders
                if orders.resting:
                    fills = lane.venue.take_fills()
                    if fills:
                        orders.book_fills(fills)
                if fired:
                    self._watch_fired(lane, fired, lane.venue.row - 1, last_ts, top)
                if self._sample_marks:
                    lane.samples.mark(last_ts, lane.venue)
                if orders.resting:
                    lane.samples.queue(last_ts, lane.venue, orders.resting)
            if row >= stop:
                break
            until_ns = due.next_due()
            next_ts = group.next_ts
            if next_ts is None or (until_ns is not None and next_ts > until_ns):
                break
        for lane in self._checked_lanes:
            lane.check_reached()
        if self._progress is not None:
            self._progress(merged.offset + group.row, merged.rows_known())

    def _checkpoint_stop(self) -> int:
        """The merged row after which the next checkpoint of any instrument falls."""
        group = self._group
        assert group is not None
        stop = group.rows
        for lane in self._checked_lanes:
            at = lane.next_checkpoint_row()
            if at is None or at < lane.venue.row:
                continue
            ends, merged_ends = lane.runs
            # The instrument's run that holds its row `at`, and the merged row after it.
            run = int(np.searchsorted(ends, at, "right"))
            if run < len(ends):
                stop = min(stop, int(merged_ends[run]) - int(ends[run]) + at + 1)
        return stop

    def _watch_fired(
        self, lane: InstrumentReplay, fired: int, row: int, ts_ns: int, top: list[Any]
    ) -> None:
        """The venue model's watch fired after ``row`` of the instrument's current rows
        (stamped ``ts_ns``, with the public ``top`` then): schedule the queue reports, and
        call (or, with a feed latency, schedule) the market callbacks."""
        if fired & OWN_TRIGGERS:
            lane.orders.queue_changes(lane.venue.take_queue_changes())
        if not fired & MARKET_TRIGGERS:
            return
        book = fired & BOOK_TRIGGERS
        # tuple.__new__ makes the named tuple without its Python-level constructor's frame.
        update = _new_tuple(BookUpdate, (ts_ns, CHANGED[book], *top, lane.name)) if book else None
        trades = lane.market.trades(fired) if fired & WATCH_TRADES else []
        if lane.market.feed is None:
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
        arrival = lane.market.arrival_ns(row)
        if self._before_end(arrival):
            self._due.add(arrival, MARKET, (lane, (update, trades)))

    def _before_end(self, when: int) -> bool:
        stream = self._merged if self._merged is not None else self._stream
        return stream.before_end(when)

    def _market_callbacks(self, update: BookUpdate | None, trades: list[Trade]) -> None:
        for trade in trades:
            self._call("on_trade", trade)
        if update is not None:
            self._call("on_book", update)

    # ----- what falls due

    def _handle(self, kind: int, payload: Any) -> None:
        lane, what = payload
        if self._feeds and kind in _TO_STRATEGY:
            for feed in self._feeds:
                feed.advance_to(self.now_ns)
        if kind == ARRIVAL:
            lane.orders.arrive(self.now_ns, what)
        elif kind == CANCEL:
            lane.orders.cancel_arrives(self.now_ns, what)
        elif kind == AMEND:
            lane.orders.amend_arrives(self.now_ns, *what)
        elif kind == MARKET:
            self._market_callbacks(*what)
        elif kind == FILL_REPORT:
            ticket, fill = what
            ticket.filled += fill.size
            lane.orders.reported_position += fill.signed_size
            self._call("on_fill", ticket, fill)
        elif kind == DONE_REPORT:
            ticket, reason = what
            ticket.status = reason
            lane.orders.open.pop(ticket.client_id, None)
            self._call("on_order_done", ticket)
            lane.orders.forget_finished(self.now_ns, ticket.client_id)
        elif kind == AMEND_REPORT:
            self._amend_reported(*what)
        elif kind == QUEUE_REPORT:
            self._queue_reported(*what)
        elif kind == TIMER:
            if lane is None:
                self._call("on_timer")
                self._schedule_timer(self.now_ns)
            else:
                timers = self._timers
                assert timers is not None
                if timers.falls_due(lane, what, self.now_ns):
                    self._call("on_instrument_timer", lane.name)
                    timers.fired(lane, self.now_ns)
        elif kind == INSTRUMENT_START:
            lane.market.arm()
            self._catch_up(lane)
            self._call("on_instrument_start", lane.name)
            if self._timers is not None:
                self._timers.start(lane, self.now_ns)
        else:
            if self._subscriptions is not None:
                self.subscribe(*self._subscriptions)
            self._call("on_start")
            if (
                self._timer_ns is not None
                and self._timers is None
                and self._before_end(self.now_ns + self._timer_ns)
            ):
                self._due.add(self.now_ns + self._timer_ns, TIMER, _NOTHING)
        if self._merged is None:
            orders = self._orders
            if orders.resting and (kind in _AT_VENUE or kind == TIMER):
                self._samples.queue(self.now_ns, self.venue, orders.resting)
        elif kind in _AT_VENUE and lane.orders.resting:
            # Several instruments: an instrument's queue is sampled where its own orders
            # arrive and where its own model stops, whatever the others do.
            lane.samples.queue(self.now_ns, lane.venue, lane.orders.resting)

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
        row_ts, due_ts = self._next_row_ts(), self._due.next_due()
        if row_ts is None or (due_ts is not None and due_ts < row_ts):
            row_ts = due_ts  # the sooner of the two, or None for neither
        if row_ts is not None and row_ts > following:
            following = fired + -(-(row_ts - fired) // period) * period
        if self._before_end(following):
            self._due.add(following, TIMER, _NOTHING)

    def _next_row_ts(self) -> int | None:
        """The time of the first row not yet applied, of any instrument (every row stamped
        now or earlier is applied)."""
        if self._merged is None:
            return self._stream.next_ts(self.venue.row, self.now_ns)
        assert self._group is not None
        next_ts = self._group.next_ts
        return next_ts if next_ts is not None else self._merged.upcoming_first_ts()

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
        stream = self._stream
        return self._instrument_result(
            self.lanes[0],
            elapsed_s,
            events=stream.offset + stream.n,
            first_ts_ns=self._first_ts,
            last_ts_ns=stream.last_ts or 0,
            latest=stream.latest,
            quality=self._quality,
        )

    def _portfolio_result(self, elapsed_s: float) -> PortfolioResult:
        merged = self._merged
        assert merged is not None
        results: dict[str, ReplayResult] = {}
        for lane, latest in zip(self.lanes, merged.latest, strict=True):
            assert lane.name is not None
            if self._sample_marks:
                lane.samples.mark(lane.last_ts or 0, lane.venue)  # its closing book
            results[lane.name] = self._instrument_result(
                lane,
                elapsed_s,
                events=lane.offset + (len(lane.cols[0]) if lane.cols else 0),
                first_ts_ns=lane.first_ts or 0,
                last_ts_ns=lane.last_ts or 0,
                latest=latest if latest is not None else lane.latest,
                quality=lane.quality,
            )
        return PortfolioResult(
            strategy_name=self._strategy_name,
            instruments=results,
            elapsed_s=elapsed_s,
            first_ts_ns=self._first_ts,
            last_ts_ns=merged.last_ts or 0,
        )

    def _instrument_result(
        self,
        lane: InstrumentReplay,
        elapsed_s: float,
        *,
        events: int,
        first_ts_ns: int,
        last_ts_ns: int,
        latest: object,
        quality: Any,
    ) -> ReplayResult:
        from mbo_replay.quality import assess_replayed  # imports the driver itself

        fills = lane.orders.fills
        position = sum(f.signed_size for f in fills)
        if position != lane.venue.position:
            raise RuntimeError(
                f"fills of {lane.label} add up to position {position}, the venue holds "
                f"{lane.venue.position}"
            )
        mark_ts, mark_sums = lane.samples.mark_columns(lane.venue)
        queue_ts, queue_client_id, queue_ahead = lane.samples.queue_columns()
        return ReplayResult(
            strategy_name=self._strategy_name,
            events=events,
            tick_size=lane.tick_size,
            multiplier=float(lane.instrument.multiplier),
            currency=lane.instrument.currency,
            maker_fee=self.config.maker_fee,
            taker_fee=self.config.taker_fee,
            fills=tuple(fills),
            orders=tuple(lane.orders.records.values()),
            mark_ts_ns=mark_ts,
            mark_sum_ticks=mark_sums,
            queue_ts_ns=queue_ts,
            queue_client_id=queue_client_id,
            queue_ahead=queue_ahead,
            first_ts_ns=first_ts_ns,
            last_ts_ns=last_ts_ns,
            elapsed_s=elapsed_s,
            venue_counts=lane.venue.counts(),
            timezone=lane.timezone,
            # A stream's chunks carry the opening snapshot's end once it has been read.
            session_start_ns=getattr(latest, "session_start_ns", None),
            level_depth=getattr(lane.source, "level_depth", None),
            quality=quality
            if quality is not None
            else assess_replayed(latest, lane.venue.book_states(), lane.venue.counts()),
            instrument=lane.name,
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


@dataclass(frozen=True)
class _Ticked:
    """Something with a tick size, for ``tick_size_of``."""

    tick_size: Decimal


def replay(
    columns: Events | Mapping[str, Events] | InstrumentStreams,
    strategy: object,
    config: ReplayConfig | None = None,
    *,
    progress: ProgressCallback | None = None,
    checkpoints: Checkpoints | Mapping[str, Checkpoints] | None = None,
    **settings: Any,
) -> Any:
    """Replay ``columns`` with ``strategy`` and return the result: a ``ReplayResult``, or
    for several instruments' events (a mapping of names to columns, or
    ``InstrumentStreams``) a ``PortfolioResult``.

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
