"""The driver on the venue model: a trading strategy leaves the public book as the venue
gave it, fills come from the venue's executions, and built-ins keep out of crossed books."""

from __future__ import annotations

import numpy as np
import pytest

from fixtures.driver_helpers import Scripted, buy, columns, sell
from mbo_replay.driver import Replay, ReplayConfig, replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid
from mbo_replay.venue import replay_public


class _DepthAt:
    """Records the public depth after each of ``rows``."""

    def __init__(self, rows: np.ndarray) -> None:
        self.rows = rows
        self.seen: dict[int, tuple] = {}

    def check(self, row: int, venue) -> None:
        self.seen[row] = venue.depth(5, False)


@pytest.mark.parametrize(
    "strategy",
    [QuoteAroundMid(timer_ns=5_000_000), JoinBestBid(timer_ns=5_000_000, max_position=None)],
    ids=["quote-mid", "join-bid"],
)
def test_trading_leaves_the_public_book_as_the_venue_gave_it(strategy):
    day = synthetic_day(seed=3, n_events=30_000)
    rows = np.arange(0, len(day), 37)
    plain, trading = _DepthAt(rows), _DepthAt(rows)
    Replay(day, type(strategy)(), ReplayConfig(), checkpoints=plain).run()
    result = Replay(day, strategy, ReplayConfig(entry_latency=20_000), checkpoints=trading).run()
    assert result.summary.fills >= 50
    assert trading.seen == plain.seen
    assert len(trading.seen) == len(rows)


def test_a_trading_replay_ends_on_the_book_of_the_stream_alone():
    day = synthetic_day(seed=5, n_events=5_000)
    run = Replay(day, QuoteAroundMid(timer_ns=1_000_000))
    assert run.run().summary.fills > 0
    assert run.venue.depth(10, False) == replay_public(day).depth(10, False)


CROSSED = columns(
    (1_000, "A", "B", 105, 5, 1),  # a pre-open book: the bid above the ask
    (1_000, "A", "A", 100, 5, 2),
    (5_000, "C", "B", 105, 5, 1),  # the open uncrosses it
    (5_000, "A", "B", 99, 3, 3),
    (9_000, "A", "B", 99, 1, 4),
)


def test_join_bid_waits_for_an_uncrossed_book():
    result = replay(CROSSED, JoinBestBid(timer_ns=1_000))
    assert [(o.sent_ns, o.price_ticks) for o in result.orders] == [(5_000, 99)]
    assert result.summary.taker_fills == 0


def test_taker_fills_from_a_crossed_book_are_counted_and_warned_of():
    result = replay(CROSSED, Scripted(start=buy(105, 2)))
    assert [(f.liquidity, f.crossed_book, f.price_ticks) for f in result.fills] == [
        ("taker", True, 100)
    ]
    assert result.summary.crossed_book_taker_fills == 1
    assert result.summary.crossed_book_fills == 1
    assert (
        "1 fills in a locked or crossed public book (1 taker fills taken from a crossed book, "
        "0 maker)" in result.summary.format()
    )


def test_self_match_fills_both_own_orders():
    book = columns((1_000, "A", "A", 102, 3, 1), (2_000, "A", "B", 99, 1, 2))
    strategy = Scripted(start=sell(101, 2), at={1_500: buy(101, 3, "IOC")}, timer_ns=500)
    result = replay(book, strategy)
    assert [(f.client_id, f.side, f.size, f.liquidity) for f in result.fills] == [
        (2, "B", 2, "taker"),
        (1, "A", 2, "maker"),
    ]
    assert [o.end_reason for o in result.orders] == ["filled", "expired"]
    assert result.summary.final_position == 0


def test_open_orders_lists_only_what_is_open():
    seen = []

    def check(ctx, s):
        seen.append(len(ctx.open_orders))
        if s.tickets:
            ctx.cancel(s.tickets[-1])
        s.tickets.append(ctx.place_limit("B", 90, 1))

    book = columns(*((t * 1_000, "A", "A", 102, 1, t) for t in range(1, 40)))
    replay(book, Scripted(timer=check, timer_ns=1_000))
    assert max(seen) <= 2 and len(seen) > 30


def test_the_context_tells_the_phase_and_nothing_trades_before_the_venue_opens():
    # A pre-open (phase row P), then the venue opens (phase row O).
    book = columns(
        (1_000, "P", "P", 0, 0, 0),
        (1_000, "A", "A", 102, 3, 1),
        (2_000, "A", "B", 103, 1, 2),  # through the ask: nothing matches yet
        (3_000, "P", "O", 0, 0, 0),
        (4_000, "A", "B", 103, 1, 3),
    )
    seen = []

    def look(ctx, strategy):
        seen.append((ctx.now_ns, ctx.phase, ctx.matching))
        strategy.tickets.append(ctx.place_limit("B", 102, 1, "IOC"))

    result = replay(book, Scripted(timer=look, start=look, timer_ns=1_000))
    assert seen[:3] == [
        (1_000, "pre-open", False),
        (2_000, "pre-open", False),
        (3_000, "open", True),
    ]
    # The IOCs of the pre-open are dropped unfilled; those sent once it is open take the ask.
    assert [(f.ts_ns, f.rule) for f in result.fills] == [(3_000, "taker"), (4_000, "taker")]
    assert [o.end_reason for o in result.orders[:2]] == ["expired", "expired"]
