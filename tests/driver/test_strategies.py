"""The built-in strategies do what their descriptions promise."""

from __future__ import annotations

import pytest

from fixtures.driver_helpers import columns
from mbo_replay.driver import replay
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid

# Bid 100 / ask 104; a better bid of 101 comes at t=25; at t=60 a trade takes the whole
# bid level 101 (public 5, then our 1); quiet afterwards until t=100.
BID_MOVES_UP = columns(
    (0, "A", "B", 100, 5, 1),
    (0, "A", "A", 104, 5, 2),
    (25, "A", "B", 101, 5, 3),
    (60, "T", "B", 101, 6, 0),
    (100, "A", "A", 105, 1, 4),
)


def test_join_best_bid_moves_up_with_the_bid_and_rejoins_after_a_fill():
    result = replay(BID_MOVES_UP, JoinBestBid(size=1, timer_ns=10), entry_latency=2)
    orders = [(o.price_ticks, o.sent_ns, o.end_reason) for o in result.orders]
    # Joins 100 at the start; the t=30 tick sees the bid at 101, cancels, and rejoins once
    # the cancel is confirmed (t=32); the fill at 60 is followed by a join at the new best.
    assert orders == [(100, 0, "cancelled"), (101, 32, "filled"), (100, 60, None)]
    assert [(f.ts_ns, f.price_ticks) for f in result.fills] == [(60, 101)]


def test_quote_around_mid_holds_a_side_back_at_the_position_limit():
    # Bid 100 / ask 102: the quotes go at 100 and 102. Every 10 ns a public bid of 1 joins
    # at 100 and a trade of 2 takes the front of that queue, so our bids keep filling.
    rows = [(0, "A", "B", 100, 1, 1), (0, "A", "A", 102, 5, 2)]
    for k in range(1, 30):
        rows += [(10 * k, "A", "B", 100, 1, 10 + k), (10 * k + 5, "T", "B", 100, 2, 0)]
    result = replay(columns(*rows), QuoteAroundMid(offset_ticks=0.5, max_position=2, timer_ns=5))
    assert {(o.side, o.price_ticks) for o in result.orders} == {("B", 100), ("A", 102)}
    assert (result.summary.bought, result.summary.max_abs_position) == (2, 2)


def test_quote_around_mid_refuses_quotes_that_could_meet():
    with pytest.raises(ValueError, match="^offset_ticks must be at least 0.5, got 0.25$"):
        QuoteAroundMid(offset_ticks=0.25)
