"""Fill analytics on small books whose figures are worked out by hand."""

from __future__ import annotations

import numpy as np
import pytest

from fixtures.driver_helpers import Scripted, buy, columns, sell
from mbo_replay.analytics import analyse
from mbo_replay.driver import replay
from mbo_replay.outputs.html_report.thinning import thin_indices

MS = 1_000_000
# Bid 100 (1, then 99 behind it), ask 102 (5): mid 101. We buy 2 at 100 behind 1, sell 1
# at 102 behind 5 and buy 1 at 99, one tick behind the touch, all at t=0.
# 1000 ms: a trade of 3 at 100 fills our buy of 2 (mid before 101; after, bid 99: 100.5).
# 1050 ms: the ask 102 leaves, asks 105 and bids 103 arrive: the bid crosses our ask at 102
#   and fills our sell (mid before 100.5; after 104).
# 3000 ms: the last event; nothing else moves the mid (104).
BOOK = columns(
    (0, "A", "B", 100, 1, 1),
    (0, "A", "B", 99, 1, 3),
    (0, "A", "A", 102, 5, 2),
    (1000 * MS, "T", "B", 100, 3, 0),
    (1050 * MS, "C", "A", 102, 5, 2),
    (1050 * MS, "A", "A", 105, 5, 5),
    (1050 * MS, "A", "B", 103, 1, 4),
    (3000 * MS, "A", "B", 98, 1, 6),
)


def _quote(ctx, strategy):
    buy(100, 2)(ctx, strategy)
    sell(102, 1)(ctx, strategy)
    buy(99, 1)(ctx, strategy)


@pytest.fixture(scope="module")
def hand():
    result = replay(BOOK, Scripted(start=_quote), tick_size=0.5, maker_fee=0.1)
    assert [(f.ts_ns, f.side, f.price_ticks, f.size) for f in result.fills] == [
        (1000 * MS, "B", 100, 2),
        (1050 * MS, "A", 102, 1),
    ]
    return result


def test_markouts_and_pnl_split_of_known_mid_moves(hand):
    a = analyse(hand, horizons_ns=(100 * MS, 1000 * MS, 10_000 * MS), interval_ns=1000 * MS)
    # Buy at 100: mid 104 after 100 ms and 1 s: +4; sell at 102 then mid 104: -2 (adverse).
    # 10 s reaches past the last event: not observed.
    np.testing.assert_array_equal(a.markout_ticks, [[4, 4, np.nan], [-2, -2, np.nan]])
    first, _, far = a.markouts
    assert (first.fills, first.size, first.mean_ticks) == (2, 3, 2.0)  # (4*2 - 2*1) / 3
    assert (first.total, first.adverse_share) == (3.0, pytest.approx(1 / 3))
    assert (far.fills, far.mean_ticks, far.adverse_share) == (0, None, None)
    # Against the mid each fill met: buy (101 - 100) * 2, sell (102 - 100.5) * 1 ticks of 0.5.
    np.testing.assert_array_equal(a.reference_mid_ticks, [101.0, 100.5])
    np.testing.assert_array_equal(a.spread_capture, [1.0, 0.75])
    # Cash -200 + 102 ticks, one held at 104: 6 ticks = 3.0; the rest is inventory.
    assert (a.gross_pnl, a.spread_capture_total, a.inventory_pnl) == (3.0, 1.75, 1.25)
    assert (a.fees, a.net_pnl) == (pytest.approx(0.3), pytest.approx(2.7))
    assert a.turnover == (100 * 2 + 102) * 0.5
    # PnL at 1 s (mid 100.5, long 2), 2 s and 3 s: 0.5 - 0.2 fees, 3.0 - 0.3, 3.0 - 0.3.
    np.testing.assert_allclose(a.interval_pnl, [0.3, 2.4, 0.0])
    changes = np.array([0.3, 2.4, 0.0])
    assert a.sharpe == pytest.approx(changes.mean() / changes.std(ddof=1))
    assert [(r.liquidity, r.fills, r.size) for r in a.liquidity] == [
        ("maker", 2, 3),
        ("taker", 0, 0),
    ]


def test_queue_and_placement_figures(hand):
    a = analyse(hand)
    np.testing.assert_array_equal(a.ahead_at_entry, [1, 5, 1])
    # Last seen before each fill: 1 ahead of the buy; 5 of the sell (seen at 1000 ms; the
    # cancel that emptied its queue came in the crossing fill's own instant).
    np.testing.assert_array_equal(a.ahead_at_fill, [1, 5])
    np.testing.assert_array_equal(a.time_in_queue_ns, [1000 * MS, 1050 * MS])
    np.testing.assert_array_equal(a.distance_ticks, [0, 0, 1])
    rows = [(r.distance_ticks, r.orders, r.placed, r.filled) for r in a.fill_ratio_by_distance]
    assert rows == [(0, 2, 3, 3), (1, 1, 1, 0)]
    assert a.fill_ratio == 0.75


def test_summary_carries_the_analytics(hand):
    summary = hand.summary
    assert (summary.spread_capture, summary.inventory_pnl, summary.fill_ratio) == (1.75, 1.25, 0.75)
    assert summary.markout_ticks[:2] == ((100 * MS, 2.0), (1000 * MS, 2.0))
    assert summary.markout_ticks[2:] == ((10_000 * MS, None), (60_000 * MS, None))
    assert summary.time_in_queue_s == pytest.approx(1.025)
    assert summary.sharpe_per_minute is None  # three seconds: not one whole minute
    assert "spread capture +1.75" in summary.format()


def test_taker_fill_is_judged_against_the_book_it_met():
    # An IOC buy at 102 arriving at t=0 takes the ask: the mid it met (101, quoted at t=0)
    # gives a capture of -1 tick, and 100 ms later the mid is 104.
    result = replay(BOOK, Scripted(start=buy(102, 1, "IOC")))
    a = analyse(result, horizons_ns=(0, 100 * MS, 1100 * MS))
    assert (a.fills.maker.tolist(), a.spread_capture.tolist()) == ([False], [-1.0])
    np.testing.assert_array_equal(a.markout_ticks, [[-1, -1, 2]])
    assert np.isnan(a.ahead_at_fill[0]) and np.isnan(a.time_in_queue_ns[0])


def test_no_fills():
    result = replay(BOOK, Scripted())
    a = analyse(result)
    assert a.markout_ticks.shape == (0, 4) and a.fill_ratio is None and a.sharpe is None
    assert (result.summary.spread_capture, result.summary.time_in_queue_s) == (0.0, None)


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"horizons_ns": (-1,)}, "horizons"),
        ({"horizons_ns": (0.5,)}, "horizons"),
        ({"interval_ns": 0}, "interval"),
    ],
)
def test_bad_settings_are_refused(hand, settings, message):
    with pytest.raises(ValueError, match=message):
        analyse(hand, **settings)


def test_thinning_keeps_every_extreme_and_both_ends():
    rng = np.random.default_rng(3)
    ts = np.sort(rng.integers(0, 10**9, 50_000))
    values = rng.normal(size=ts.size)
    values[12_345] = 50.0  # a spike
    values[40_000] = np.nan
    keep = thin_indices(ts, values, 100)
    assert len(keep) <= 400 and keep[0] == 0 and keep[-1] == ts.size - 1
    assert 12_345 in keep and np.nanmin(values) in values[keep]
    assert (np.diff(keep) > 0).all()
    assert thin_indices(ts[:300], values[:300], 100).tolist() == list(range(300))
