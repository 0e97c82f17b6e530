"""One instrument's results do not depend on the instruments replayed beside it: the same
fills, orders, positions, PnL, markouts and marks with random latencies (a feed latency
too), whole and in chunks, whether it replays alone or with others."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from mbo_replay.driver import (
    InstrumentStreams,
    Latency,
    OrderTicket,
    ReplayConfig,
    Strategy,
    StrategyContext,
    replay,
)
from mbo_replay.driver.each_instrument import EachInstrument
from mbo_replay.driver.market import BookUpdate, Trade
from mbo_replay.loaders.events import EventColumns
from mbo_replay.loaders.synthetic import DEFAULT_START_NS, synthetic_day
from mbo_replay.strategies import QuoteAroundMid

SECOND = 10**9


def with_pause(cols: EventColumns, at_row: int, pause_ns: int) -> EventColumns:
    """The day with nothing happening for ``pause_ns`` before row ``at_row``."""
    ts = cols.ts_ns.copy()
    ts[at_row:] += pause_ns
    return dataclasses.replace(cols, ts_ns=ts)


# Four instruments whose days overlap and interleave (different seeds, starts and rates).
DAYS = {
    "ESM4": synthetic_day(11, 6_000, duration_s=60.0),
    "NQM4": synthetic_day(12, 9_000, start_ns=DEFAULT_START_NS + 7 * SECOND, duration_s=50.0),
    "CLN4": synthetic_day(13, 4_000, start_ns=DEFAULT_START_NS - 5 * SECOND, duration_s=80.0),
    # Quiet for 20 s while the others trade on: whole chunks pass without a row of it.
    "GCQ4": with_pause(synthetic_day(14, 3_000, duration_s=30.0), 1_500, 20 * SECOND),
}
# Random latencies on every path: each draw comes from the instrument's own generators.
RANDOM_LATENCIES = ReplayConfig(
    entry_latency=Latency.sampled([20_000, 55_000, 130_000, 400_000]),
    cancel_latency=Latency.sampled([10_000, 90_000]),
    modify_latency=Latency.sampled([15_000, 70_000, 200_000]),
    report_latency=Latency.sampled([5_000, 40_000]),
    feed_latency=Latency.sampled([1_000, 30_000, 250_000]),
    seed=5,
)


class QuoteEachBook(Strategy):
    """Joins both sides of every instrument's book when its best prices move, moves a quote
    left behind (an amend), and now and then takes the best ask after a trade; every
    decision reads only the instrument the event is about."""

    subscriptions = ("best_price", "trade")

    def __init__(self) -> None:
        self.working: dict[tuple[str | None, str], OrderTicket] = {}
        self.trades: dict[str | None, int] = {}

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        book = ctx.book(update.instrument)
        for side, price in (("B", update.bid_ticks), ("A", update.ask_ticks)):
            if price is None:
                continue
            order = self.working.get((update.instrument, side))
            if order is None or not order.is_open:
                if abs(book.position) < 4:
                    self.working[(update.instrument, side)] = book.place_limit(side, price, 1)
            elif order.amends_pending == 0 and order.price_ticks != price:
                book.modify(order, price=price)

    def on_trade(self, ctx: StrategyContext, trade: Trade) -> None:
        count = self.trades[trade.instrument] = self.trades.get(trade.instrument, 0) + 1
        book = ctx.book(trade.instrument)
        if count % 9 == 0 and book.best_ask is not None and book.position < 4:
            book.place_limit("B", book.best_ask, 1, "IOC")


def chunks(cols: EventColumns, rows: int) -> list[EventColumns]:
    """An instrument's columns as chunks of ``rows`` rows, as a reader streams them."""
    names = ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index")
    return [
        dataclasses.replace(cols, **{n: getattr(cols, n)[s : s + rows] for n in names})
        for s in range(0, len(cols), rows)
    ]


def streams(names, *, chunk_rows: int | None = None, one_feed: bool = False) -> InstrumentStreams:
    """The instruments' events, whole or in chunks; each from a feed of its own, or all from
    one feed (as one file's), whose ties go by record order across instruments."""
    feeds = dict.fromkeys(names, 0) if one_feed else {}
    if chunk_rows is None:
        return InstrumentStreams({name: DAYS[name] for name in names}, feeds=feeds)
    return InstrumentStreams(
        {name: iter(chunks(DAYS[name], chunk_rows)) for name in names},
        feeds=feeds,
        chunk_rows=chunk_rows,
    )


def same_instrument_result(alone, beside) -> None:
    assert beside.fills == alone.fills
    assert beside.orders == alone.orders
    assert beside.summary == alone.summary  # position, PnL, markouts, fill ratio...
    np.testing.assert_array_equal(beside.mark_ts_ns, alone.mark_ts_ns)
    np.testing.assert_array_equal(beside.mark_sum_ticks, alone.mark_sum_ticks)
    assert (beside.events, beside.first_ts_ns, beside.last_ts_ns) == (
        alone.events,
        alone.first_ts_ns,
        alone.last_ts_ns,
    )


class JoinTheTouch(Strategy):
    """A strategy written for one instrument: keeps a bid at the best bid and an ask at the
    best ask, cancelling one the touch left, re-sent once it is done."""

    subscriptions = ("top",)

    def __init__(self) -> None:
        self.working: dict[str, OrderTicket | None] = {"B": None, "A": None}

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        for side, price in (("B", update.bid_ticks), ("A", update.ask_ticks)):
            order = self.working[side]
            if order is None and price is not None and abs(ctx.position) < 3:
                self.working[side] = ctx.place_limit(side, price, 1)
            elif order is not None and order.cancel_sent_ns is None and order.price_ticks != price:
                ctx.cancel(order)

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        if self.working[ticket.side] is ticket:
            self.working[ticket.side] = None


STRATEGIES = {
    "named-instruments": QuoteEachBook,
    # One copy of a one-instrument strategy per instrument: on market events, and on a timer
    # (each instrument's own, from its first events).
    "each-instrument": lambda: EachInstrument(JoinTheTouch),
    "each-instrument-timer": lambda: EachInstrument(QuoteAroundMid, timer_ns=7_000_000),
}


@pytest.mark.parametrize("strategy", list(STRATEGIES.values()), ids=list(STRATEGIES))
@pytest.mark.parametrize(
    ("chunk_rows", "one_feed"),
    [(None, False), (700, False), (700, True)],
    ids=["whole", "chunks", "chunks-of-one-feed"],
)
def test_an_instruments_results_do_not_depend_on_the_others(strategy, chunk_rows, one_feed):
    layout = {"chunk_rows": chunk_rows, "one_feed": one_feed}
    together = replay(streams(DAYS, **layout), strategy(), RANDOM_LATENCIES)
    assert together.names == tuple(DAYS)
    for name in DAYS:
        alone = replay(streams([name], **layout), strategy(), RANDOM_LATENCIES)
        same_instrument_result(alone[name], together[name])
        # A pair of the three too: what replays beside it changes nothing either.
        other = next(n for n in DAYS if n != name)
        pair = replay(streams([other, name], **layout), strategy(), RANDOM_LATENCIES)
        same_instrument_result(alone[name], pair[name])
    # The test means something only if each instrument traded, with latencies drawn.
    for name in DAYS:
        result = together[name]
        assert result.summary.fills >= 3, name
        assert len({o.arrival_ns - o.sent_ns for o in result.orders if o.arrival_ns}) > 1
    assert together.summary.fills == sum(together[n].summary.fills for n in DAYS)


def test_whole_and_chunked_replays_of_several_agree():
    whole = replay(streams(DAYS), QuoteEachBook(), RANDOM_LATENCIES)
    chunked = replay(streams(DAYS, chunk_rows=333), QuoteEachBook(), RANDOM_LATENCIES)
    for name in DAYS:
        same_instrument_result(whole[name], chunked[name])


def test_other_seeds_draw_other_latencies():
    # Isolation comes from generators of each instrument's own, not from ignoring the seed.
    first = replay(streams(DAYS), QuoteEachBook(), RANDOM_LATENCIES)
    reseeded = dataclasses.replace(RANDOM_LATENCIES, seed=6)
    second = replay(streams(DAYS), QuoteEachBook(), reseeded)
    assert first["ESM4"].orders != second["ESM4"].orders
