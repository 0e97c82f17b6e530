"""Market-event callbacks, feed latency and queue reports, each against an oracle that
replays the same events plainly: the callbacks fired are the conditions recomputed from
the book after every venue event; with a feed latency the strategy sees the venue's book
as of its time minus the latency; a queue report carries the venue model's figures at the
time it was sent and arrives the report latency later."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

from fixtures.fixture_files import ES_FILE, LOBSTER_STEM, needs_shared_data
from mbo_replay import load_dbn, load_lobster
from mbo_replay.driver import BookUpdate, OrderTicket, StrategyContext, Trade, replay
from mbo_replay.loaders.events import EXECUTE, TRADE
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.venue import new_venue

DEPTH = 3
DAY = synthetic_day(seed=11, n_events=20_000)


def each_event(columns: Any) -> Iterator[tuple[Any, int, list[tuple[Any, ...]]]]:
    """Each venue event (the rows of one timestamp) applied to a plain venue model: the
    model after it, its time and its trades."""
    venue = new_venue()
    venue.set_events(*columns.columns())
    ts = columns.ts_ns
    ends = np.append(np.flatnonzero(ts[1:] != ts[:-1]) + 1, len(ts))
    start = 0
    for end in ends.tolist():
        venue.replay(end)
        trades = [
            (int(ts[i]), chr(columns.side[i]), int(columns.price_ticks[i]), int(columns.size[i]))
            for i in range(start, end)
            if columns.action[i] in (EXECUTE, TRADE) and columns.size[i] > 0
        ]
        yield venue, int(ts[end - 1]), trades
        start = end


def expected_callbacks(columns: Any, *, from_empty: bool) -> list[tuple[Any, ...]]:
    """What a strategy subscribed to top, best price, depth and trades from its start
    must be told, recomputed event by event. It starts after the first venue event; with
    a feed latency nothing has reached it by then (``from_empty``): it was last told of
    an empty book."""
    out: list[tuple[Any, ...]] = []
    empty = ((None, 0, None, 0), ([], []))
    seen = empty if from_empty else None
    for venue, ts, trades in each_event(columns):
        top, depth = venue.top(), venue.depth(DEPTH, False)
        if seen is not None:
            changed = set()
            if top != seen[0]:
                changed.add("top")
            if (top[0], top[2]) != (seen[0][0], seen[0][2]):
                changed.add("best_price")
            if depth != seen[1]:
                changed.add("depth")
            out += [("trade", *trade) for trade in trades]
            if changed:
                out.append(("book", ts, frozenset(changed), *top))
        seen = (top, depth)
    return out


class Recorder:
    """Subscribed to every market trigger; records what it is told and what it sees."""

    subscriptions = ("top", "best_price", "depth", "trade")
    depth_levels = DEPTH

    def __init__(self) -> None:
        self.told: list[tuple[Any, ...]] = []
        self.seen: list[tuple[int, int, Any]] = []  # (now, venue time, public depth)

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        self.told.append(
            (
                "book",
                update.ts_ns,
                update.changed,
                update.bid_ticks,
                update.bid_size,
                update.ask_ticks,
                update.ask_size,
            )
        )
        self.seen.append((ctx.now_ns, update.ts_ns, ctx.public_book_depth(DEPTH)))

    def on_trade(self, ctx: StrategyContext, trade: Trade) -> None:
        self.told.append(("trade", trade.ts_ns, trade.side, trade.price_ticks, trade.size))


def shared_samples() -> list[Any]:
    return [
        pytest.param(lambda: DAY, id="synthetic"),
        pytest.param(lambda: load_dbn(ES_FILE), id="es", marks=needs_shared_data),
        pytest.param(
            lambda: load_lobster(LOBSTER_STEM + "message_10.csv"),
            id="aapl",
            marks=needs_shared_data,
        ),
    ]


@pytest.mark.parametrize("load", shared_samples())
@pytest.mark.parametrize("feed_ns", [0, 30_000], ids=["no-feed-latency", "feed-latency"])
def test_callbacks_are_the_conditions_recomputed_after_every_event(load, feed_ns):
    columns = load()
    strategy = Recorder()
    replay(columns, strategy, feed_latency=feed_ns, record_marks=False)
    expected = expected_callbacks(columns, from_empty=feed_ns > 0)
    if feed_ns:
        # Those whose event reaches the strategy before the data ends.
        last = int(columns.ts_ns[-1])
        expected = [e for e in expected if e[1] + feed_ns <= last]
    assert strategy.told == expected
    assert any(entry[0] == "trade" for entry in expected)
    # Told at the event plus the feed latency, seeing the book as of the event.
    assert all(now == ts + feed_ns for now, ts, _ in strategy.seen)
    assert all(depth == depths_at(columns, ts) for _, ts, depth in strategy.seen[:200])


def depths_at(columns: Any, ts_ns: int) -> Any:
    """The public depth after every row stamped ``ts_ns`` or earlier."""
    venue = new_venue()
    venue.set_events(*columns.columns())
    venue.replay(len(columns), False, ts_ns)
    return venue.depth(DEPTH, False)


class Looker:
    """Looks at the book every ``timer_ns``: what it sees and the feed's venue time."""

    def __init__(self, timer_ns: int) -> None:
        self.timer_ns = timer_ns
        self.seen: list[tuple[int, int | None, Any]] = []

    def on_timer(self, ctx: StrategyContext) -> None:
        self.seen.append((ctx.now_ns, ctx.feed_ns, ctx.public_book_depth(5)))


@pytest.mark.parametrize("feed_ns", [0, 1, 250_000, 3_000_000], ids=lambda ns: f"{ns}ns")
def test_a_strategy_sees_the_book_as_of_its_time_minus_the_feed_latency(feed_ns):
    strategy = Looker(timer_ns=7_000_000_000)
    replay(DAY, strategy, feed_latency=feed_ns)
    assert len(strategy.seen) > 1_000
    ts = DAY.ts_ns
    oracle = new_venue()  # follows the strategy's times, which only grow
    oracle.set_events(*DAY.columns())
    for now, feed_at, depth in strategy.seen:
        last = oracle.replay(len(DAY), False, now - feed_ns)
        assert feed_at == (now if not feed_ns else (int(ts[last - 1]) if last else None))
        assert depth == oracle.depth(5, False), now


def test_a_sampled_feed_latency_never_goes_back_in_time():
    strategy = Looker(timer_ns=100_000_000)
    samples = [10_000, 2_000_000, 50_000_000]
    replay(DAY, strategy, feed_latency=samples, seed=3)
    seen = [(now, at) for now, at, _ in strategy.seen if at is not None]
    assert [at for _, at in seen] == sorted(at for _, at in seen)
    assert all(at <= now - min(samples) for now, at in seen)
    lags = {now - at for now, at in seen}
    assert max(lags) > 2_000_000  # the long draws show


class QueueWatcher:
    """One large buy at the public best bid a minute in, watched: records every queue
    report."""

    subscriptions = ("queue", "at_best")
    timer_ns = 60_000_000_000

    def __init__(self) -> None:
        self.reports: list[tuple[int, int | None, int | None, int | None, bool | None]] = []
        self.ticket: OrderTicket | None = None

    def on_timer(self, ctx: StrategyContext) -> None:
        if self.ticket is None:
            self.ticket = ctx.place_limit("B", ctx.public_book_top()[0], 10_000)

    def on_queue(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        self.reports.append(
            (ctx.now_ns, ticket.queue_ts_ns, ticket.ahead, ticket.level_size, ticket.at_best)
        )


@pytest.mark.parametrize("report_ns", [0, 40_000], ids=["no-report-latency", "report-latency"])
def test_queue_reports_carry_the_venue_models_place_and_arrive_after_the_latency(report_ns):
    strategy = QueueWatcher()
    replay(DAY, strategy, report_latency=report_ns, record_marks=False)
    assert strategy.ticket is not None and strategy.ticket.is_open
    assert len(strategy.reports) >= 5
    # The oracle: the same order placed in a plain model at the same time, its place read
    # after every venue event and kept where it changed.
    venue = new_venue()
    venue.set_events(*DAY.columns())
    ts = DAY.ts_ns
    placed_at = int(ts[0]) + QueueWatcher.timer_ns
    placed_end = int(np.searchsorted(ts, placed_at, "right"))
    venue.replay(placed_end)
    own = venue.place_limit(placed_at, "B", venue.best("B", False), 10_000)
    _, _, ahead, level, at_best = venue.queue_of(own)
    expected = [(placed_at, ahead, level, at_best)]
    ends = np.append(np.flatnonzero(ts[1:] != ts[:-1]) + 1, len(ts))
    for end in ends[ends > placed_end].tolist():
        venue.replay(end)
        _, _, ahead, level, at_best = venue.queue_of(own)
        if (ahead, at_best) != (expected[-1][1], expected[-1][3]):
            expected.append((int(ts[end - 1]), ahead, level, at_best))
    last = int(ts[-1])
    expected = [e for e in expected if e[0] + report_ns <= last]
    assert [(at, ahead, level, best) for _, at, ahead, level, best in strategy.reports] == expected
    assert all(now == at + report_ns for now, at, *_ in strategy.reports)
    assert any(ahead for *_, ahead, _, _ in strategy.reports)


def test_unsubscribing_stops_the_calls():
    class Once:
        subscriptions = ("top",)

        def __init__(self) -> None:
            self.calls = 0

        def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
            self.calls += 1
            if self.calls == 3:
                ctx.unsubscribe("top")
                assert ctx.subscriptions == frozenset()

    strategy = Once()
    replay(DAY, strategy)
    assert strategy.calls == 3


def test_a_bad_subscription_is_refused_before_the_replay_starts():
    class Bad:
        subscriptions = ("top", "tob")

    with pytest.raises(ValueError, match=r"subscriptions of strategy 'Bad': unknown trigger 'tob'"):
        replay(DAY, Bad())
