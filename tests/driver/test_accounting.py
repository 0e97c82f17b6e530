"""Fills, fees, position and PnL; the replay's batching never changes what happens."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from fixtures.driver_helpers import Scripted, buy, columns, sell
from mbo_replay.driver import ReplayConfig, replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid

# Bid 100 / ask 102 (mid 101). Our buy of 2 joins the bid at t=0; a trade at t=100 fills
# it; the book then moves up to 103 / 105 (mid 104).
MOVE_UP = columns(
    (0, "A", "B", 100, 1, 1),
    (0, "A", "A", 102, 5, 2),
    (100, "T", "B", 100, 3, 0),
    (200, "A", "B", 103, 1, 3),
    (200, "A", "A", 105, 5, 4),
    (200, "C", "A", 102, 5, 2),
    (300, "A", "B", 99, 1, 5),
)


def test_maker_fill_marked_to_mid_with_fees():
    result = replay(MOVE_UP, Scripted(start=buy(100, 2)), tick_size=0.5, maker_fee=0.25)
    (fill,) = result.fills
    assert (fill.ts_ns, fill.side, fill.price_ticks, fill.size, fill.liquidity) == (
        100,
        "B",
        100,
        2,
        "maker",
    )
    assert fill.fee == 0.5
    summary = result.summary
    # Bought 2 at 100 ticks, marked at mid 104: 8 ticks of 0.5 = 4.0, less 0.5 fees.
    assert (summary.gross_pnl, summary.fees, summary.net_pnl) == (4.0, 0.5, 3.5)
    assert (summary.final_position, summary.maker_fills, summary.taker_fills) == (2, 1, 0)
    curve = result.pnl_curve()
    # After the fill at mid 101: 2 * (101 - 100) * 0.5 - 0.5; after the move to 104: 3.5.
    assert list(
        zip(curve.ts_ns.tolist(), curve.position.tolist(), curve.pnl.tolist(), strict=True)
    ) == [
        (0, 0, 0.0),
        (100, 2, 0.5),
        (200, 2, 3.5),
    ]


def test_taker_fill_pays_the_taker_fee_and_the_spread():
    # A buy at 102 takes the ask on arrival: bought at 102, marked at the mid 101.
    result = replay(MOVE_UP, Scripted(start=buy(102, 1, "IOC")), taker_fee=0.1, maker_fee=5.0)
    (fill,) = result.fills
    assert (fill.ts_ns, fill.price_ticks, fill.liquidity, fill.fee) == (0, 102, "taker", 0.1)
    assert result.summary.net_pnl == pytest.approx((104 - 102) * 1.0 - 0.1)
    assert result.pnl_curve().pnl[0] == pytest.approx(101 - 102 - 0.1)


def test_own_aggressive_order_reaching_own_resting_order_fills_both():
    # Our sell rests at 101 alone; our buy at 101 then takes it (and nothing else).
    book = columns((0, "A", "B", 99, 1, 1), (0, "A", "A", 103, 1, 2), (50, "A", "B", 98, 1, 3))
    strategy = Scripted(start=sell(101, 3), at={10: buy(101, 2, "IOC")}, timer_ns=10)
    result = replay(book, strategy)
    assert [(f.side, f.price_ticks, f.size, f.liquidity) for f in result.fills] == [
        ("B", 101, 2, "taker"),
        ("A", 101, 2, "maker"),
    ]
    assert result.summary.final_position == 0
    assert [o.filled for o in result.orders] == [2, 2]
    assert result.orders[0].end_reason is None  # 1 of the sell still rests


def test_fills_on_a_book_that_never_has_both_sides_have_no_mid():
    # No mark all day (the ask side stays empty): the fill still counts, its PnL is unknown.
    book = columns((0, "A", "B", 100, 1, 1), (100, "T", "B", 100, 3, 0), (200, "A", "B", 99, 1, 5))
    result = replay(book, Scripted(start=buy(100, 2)))
    curve = result.pnl_curve()
    assert (curve.ts_ns.tolist(), curve.position.tolist()) == ([100], [2])
    assert np.isnan(curve.pnl).all()
    assert result.summary.final_position == 2


@pytest.mark.parametrize(
    ("mark_ts", "fill_ts"),
    [
        ([10, 10, 20, 30, 30, 30], [5, 10, 25, 25, 30, 40]),
        ([10, 20], []),
        ([], [3, 3, 7]),
        ([], []),
        ([5, 6, 7], [5, 6, 7]),
    ],
    ids=["fills before, at, between, after marks", "no fills", "no marks", "nothing", "same times"],
)
def test_curve_times_merge_marks_and_fills(mark_ts, fill_ts):
    from mbo_replay.driver.results import _curve_times

    ts, mark = _curve_times(np.array(mark_ts, dtype=np.int64), np.array(fill_ts, dtype=np.int64))
    expected = sorted(set(mark_ts) | set(fill_ts))
    assert ts.tolist() == expected
    # The last mark stamped at or before each time.
    assert mark.tolist() == [
        max((i for i, m in enumerate(mark_ts) if m <= t), default=-1) for t in expected
    ]


@pytest.fixture(scope="module")
def day():
    return synthetic_day(seed=11, n_events=40_000, duration_s=1_800)


STRATEGIES = [
    pytest.param(lambda: JoinBestBid(size=2, timer_ns=200_000_000, max_position=30), id="join-bid"),
    pytest.param(
        lambda: QuoteAroundMid(offset_ticks=0.5, max_position=5, timer_ns=50_000_000),
        id="quote-mid",
    ),
]


@pytest.mark.parametrize("make_strategy", STRATEGIES)
def test_batching_does_not_change_the_outcome(day, make_strategy):
    # Long batches that stop only at possible fills, one engine call per row, and the
    # batches that stop at every fill without marks must agree fill for fill.
    base = ReplayConfig(
        entry_latency=[20_000, 60_000, 250_000],
        cancel_latency=30_000,
        report_latency=10_000,
        maker_fee=-0.1,
        seed=5,
    )
    runs = {
        "long": replay(day, make_strategy(), base),
        "row-by-row": replay(day, make_strategy(), dataclasses.replace(base, max_slice_rows=1)),
        "no-marks": replay(day, make_strategy(), dataclasses.replace(base, record_marks=False)),
        "none kept": replay(
            day,
            make_strategy(),
            dataclasses.replace(base, record_marks=False, sample_marks=False),
        ),
    }
    long = runs["long"]
    assert long.summary.fills > 10
    for name, other in runs.items():
        assert other.fills == long.fills, name
        assert [dataclasses.astuple(o) for o in other.orders] == [
            dataclasses.astuple(o) for o in long.orders
        ], name
    # Marks: every change of the mid is kept, whatever the batching.
    assert np.array_equal(runs["row-by-row"].mark_ts_ns, long.mark_ts_ns)
    assert np.array_equal(runs["row-by-row"].mark_sum_ticks, long.mark_sum_ticks)
    assert long.summary == runs["row-by-row"].summary
    assert runs["none kept"].mark_ts_ns.size == runs["none kept"].mark_sum_ticks.size == 0


def test_marks_are_every_change_of_the_public_mid(day):
    from mbo_replay.venue import new_venue

    result = replay(day, Scripted())
    venue = new_venue()
    venue.set_events(*day.columns())
    times, sums = [], []
    for row in range(len(day)):
        venue.replay(row + 1)
        bid, ask = venue.best("B", False), venue.best("A", False)
        if bid is not None and ask is not None and (not sums or sums[-1] != bid + ask):
            times.append(int(day.ts_ns[row]))
            sums.append(bid + ask)
    assert result.mark_ts_ns.tolist() == times
    assert result.mark_sum_ticks.tolist() == sums


def test_int64_columns_are_taken_and_backward_time_refused():
    ts, action, side, price, size, order_id = MOVE_UP
    as_int64 = (
        ts.astype(np.int64),
        action,
        side,
        price.astype(np.int64),
        size,
        order_id.astype(np.int64),
    )
    assert replay(as_int64, Scripted(start=buy(100, 2))).summary.fills == 1
    backwards = (ts[::-1].copy(), action, side, price, size, order_id)
    with pytest.raises(ValueError) as caught:
        replay(backwards, Scripted())
    assert str(caught.value) == (
        "ts_ns must be non-decreasing for a replay with latency: row 1 has 200 after 300"
    )


# Each case: the column replaced (by its place), a function of its values giving the new one,
# and the error. A cast would replay these as other values (5, 100, a wrapped price).
UNFIT_COLUMN_CASES = {
    "size past int32": (
        4,
        lambda v: np.where(np.arange(len(v)) == 1, 2**32 + 5, v.astype(np.int64)),
        "column size row 1: 4294967301 does not fit int32; expected an integer from "
        "-2147483648 to 2147483647",
    ),
    "fractional price": (
        3,
        lambda v: np.where(np.arange(len(v)) == 2, 100.9, v.astype(np.float64)),
        "column price_ticks row 2: 100.9 does not fit int64; expected a whole number from "
        "-9223372036854775808 to 9223372036854775807",
    ),
    "price of 2^63": (
        3,
        lambda v: np.where(np.arange(len(v)) == 0, 2.0**63, v.astype(np.float64)),
        "column price_ticks row 0: 9.223372036854776e+18 does not fit int64; expected a whole "
        "number from -9223372036854775808 to 9223372036854775807",
    ),
    "action past uint8": (
        1,
        lambda v: np.where(np.arange(len(v)) == 1, 321, v.astype(np.int64)),
        "column action row 1: 321 does not fit uint8; expected an integer from 0 to 255",
    ),
}


@pytest.mark.parametrize(
    ("place", "change", "message"), UNFIT_COLUMN_CASES.values(), ids=UNFIT_COLUMN_CASES.keys()
)
def test_values_a_column_cannot_hold_are_refused_naming_column_and_row(
    place: int, change, message: str
) -> None:
    given = list(MOVE_UP)
    given[place] = change(given[place])
    with pytest.raises(ValueError) as caught:
        replay(tuple(given), Scripted())
    assert str(caught.value) == message
    # Whole floats and wider integers that fit are taken as their values.
    fitting = list(MOVE_UP)
    fitting[place] = fitting[place].astype(np.float64 if place == 3 else np.int64)
    assert replay(tuple(fitting), Scripted(start=buy(100, 2))).summary.fills == 1


def test_empty_columns_give_an_empty_result():
    result = replay(columns(), Scripted(start=buy(100)))
    assert (result.events, result.fills, result.orders) == (0, (), ())
    assert result.summary.net_pnl == 0.0
