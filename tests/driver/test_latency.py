"""Latency: orders reach the book late, cancels can come after fills, reports lag fills."""

from __future__ import annotations

import numpy as np
import pytest

from fixtures.driver_helpers import Scripted, buy, cancel_first, columns
from mbo_replay.driver import Latency, LatencyModel, LatencySeries, replay

# An ask of 5 at 101 that is cancelled at t=50, with a bid side so the book has a mid.
ASK_LEAVES = columns(
    (0, "A", "A", 101, 5, 1),
    (0, "A", "B", 99, 5, 2),
    (50, "C", "A", 101, 5, 1),
    (300, "A", "A", 102, 1, 3),
)

# A bid queue at 100: our buy joins at t=0; public order 11 joins at t=50; a trade at
# t=200 takes exactly the size of order 10 plus one.
QUEUE_RACE = columns(
    (0, "A", "B", 100, 3, 10),
    (0, "A", "A", 102, 5, 20),
    (50, "A", "B", 100, 4, 11),
    (200, "T", "B", 100, 4, 0),
    (300, "A", "A", 103, 1, 21),
)


@pytest.mark.parametrize(
    ("latency_ns", "fills", "status"),
    [(0, [(0, 101, 2, "taker")], "filled"), (100, [], "expired")],
    ids=["arrives-before-cancel", "arrives-after-liquidity-left"],
)
def test_order_with_latency_misses_liquidity_that_left(latency_ns, fills, status):
    strategy = Scripted(start=buy(101, 2, "IOC"))
    result = replay(ASK_LEAVES, strategy, entry_latency=latency_ns)
    assert [(f.ts_ns, f.price_ticks, f.size, f.liquidity) for f in result.fills] == fills
    (order,) = result.orders
    assert (order.sent_ns, order.arrival_ns, order.end_reason) == (0, latency_ns, status)
    assert strategy.calls("done") == [(latency_ns, (1, status))]


@pytest.mark.parametrize(
    ("latency_ns", "filled"),
    [(0, 1), (49, 1), (50, 0), (120, 0)],
    ids=["joins-first", "joins-just-before-rival", "joins-with-rival-ahead", "joins-late"],
)
def test_entry_latency_decides_queue_place(latency_ns, filled):
    # Our buy of 1 gets 1 of the trade's 4 only when it joined ahead of order 11; an
    # arrival at t=50 comes after the rival stamped 50, as everything due at t does.
    result = replay(QUEUE_RACE, Scripted(start=buy(100)), entry_latency=latency_ns)
    assert sum(f.size for f in result.fills) == filled
    assert result.summary.final_position == filled


@pytest.mark.parametrize(
    ("cancel_latency_ns", "fill_sizes", "end_reason", "cancel_result"),
    [(250, [1], "filled", "too_late"), (100, [], "cancelled", "cancelled")],
    ids=["cancel-arrives-after-fill", "cancel-arrives-before-fill"],
)
def test_cancel_can_arrive_after_the_fill(cancel_latency_ns, fill_sizes, end_reason, cancel_result):
    # Resting buy from t=0, cancelled at the t=10 tick; the trade at t=200 fills it
    # (1 of its 4 reaches us) only while the cancel is still under way.
    strategy = Scripted(start=buy(100), at={10: cancel_first()}, timer_ns=10)
    result = replay(QUEUE_RACE, strategy, cancel_latency=cancel_latency_ns)
    assert [f.size for f in result.fills] == fill_sizes
    (order,) = result.orders
    assert (order.end_reason, order.cancel_result) == (end_reason, cancel_result)
    assert order.cancel_arrival_ns == 10 + cancel_latency_ns
    assert result.summary.late_cancels == (cancel_result == "too_late")
    # The strategy hears once that the order is done, and how.
    assert [d for _, d in strategy.calls("done")] == [(1, end_reason)]


def test_cancel_never_overtakes_its_order():
    # Entry takes 100, the cancel only 1: it still reaches the book after the order.
    strategy = Scripted(start=lambda ctx, s: (buy(100)(ctx, s), cancel_first()(ctx, s)))
    result = replay(QUEUE_RACE, strategy, entry_latency=100, cancel_latency=1)
    (order,) = result.orders
    assert (order.arrival_ns, order.cancel_arrival_ns, order.end_reason) == (100, 100, "cancelled")


def test_strategy_learns_of_a_fill_after_the_report_latency():
    # Ticks run only where something happens: here at the trade (200) and the report (230).
    probe_times = [200, 230]
    positions: list[tuple[int, int]] = []
    strategy = Scripted(
        start=buy(100),
        at={t: (lambda ctx, s: positions.append((ctx.now_ns, ctx.position))) for t in probe_times},
        timer_ns=1,
    )
    result = replay(QUEUE_RACE, strategy, report_latency=30)
    assert [f.ts_ns for f in result.fills] == [200]
    assert strategy.calls("fill") == [(230, (1, 1, 1))]
    # Reported state only: the tick at 230 runs after the report due then (sent first).
    assert positions == [(200, 0), (230, 1)]
    assert strategy.tickets[0].filled == 1


def test_sampled_latency_is_drawn_from_the_samples_and_repeats_with_the_seed():
    samples = [5, 7, 11]
    strategy_a = Scripted(timer=buy(100), timer_ns=20)
    strategy_b = Scripted(timer=buy(100), timer_ns=20)
    a = replay(QUEUE_RACE, strategy_a, entry_latency=samples, seed=3)
    b = replay(QUEUE_RACE, strategy_b, entry_latency=Latency.sampled(samples), seed=3)
    delays = [o.arrival_ns - o.sent_ns for o in a.orders if o.arrival_ns is not None]
    assert set(delays) <= set(samples) and len(set(delays)) > 1
    assert [(o.sent_ns, o.arrival_ns) for o in a.orders] == [
        (o.sent_ns, o.arrival_ns) for o in b.orders
    ]


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (-1, ValueError, "latency must not be negative, got -1 ns"),
        ([], ValueError, "latency samples must be a non-empty 1-D array, got shape (0,)"),
        ([1.5], ValueError, "latency samples must be integer nanoseconds, got float64"),
        (1.5, ValueError, "latency samples must be a non-empty 1-D array, got shape ()"),
    ],
    ids=["negative", "empty", "float-samples", "float-constant"],
)
def test_bad_latency_is_refused(value, error, message):
    with pytest.raises(error) as caught:
        replay(QUEUE_RACE, Scripted(), entry_latency=value)
    assert str(caught.value) == message


def test_a_latency_series_is_interpolated_in_time():
    series = LatencySeries(np.array([100, 300]), np.array([10, 50]))
    at = np.array([-5, 100, 150, 299, 300, 10**12])
    assert series.delays_ns(at, np.random.default_rng()).tolist() == [10, 10, 20, 50, 50, 50]
    assert (series.min_ns, series.max_ns, series.is_constant) == (10, 50, False)
    # In a replay: an order sent at t arrives at t plus the latency interpolated at t.
    strategy = Scripted(timer=buy(100), timer_ns=100)
    run = replay(QUEUE_RACE, strategy, entry_latency=series)
    assert [(o.sent_ns, o.arrival_ns) for o in run.orders] == [(100, 110), (200, 230), (300, None)]


def test_a_latency_model_of_ones_own_sees_the_time_and_the_order():
    class BySize(LatencyModel):
        min_ns = 0
        max_ns = 10**6

        def delay_ns(self, at_ns, order, rng):
            return 0 if order is None else 7 * order.size

    strategy = Scripted(start=lambda ctx, s: [ctx.place_limit("B", 100, n) for n in (1, 3)])
    run = replay(QUEUE_RACE, strategy, entry_latency=BySize())
    assert [o.arrival_ns for o in run.orders] == [7, 21]


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("", "latency series '{path}' holds no points"),
        ("time,latency_us\n# nothing\n", "latency series '{path}' holds no points"),
        (
            "100,5\n50,5\n",
            "latency series '{path}' line 2: time '50' is not after the line "
            "before (the series must be sorted by time)",
        ),
        (
            "100,5\n200,-1\n",
            "latency series '{path}' line 2: latency '-1' is not microseconds "
            "from 0 to 86,400,000,000",
        ),
        (
            "100 5 6\n",
            "latency series '{path}' line 1: expected a time and a latency in "
            "microseconds, got '100 5 6'",
        ),
        (
            "2024-05-08T13:30:00+02:00,5\n",
            "latency series '{path}' line 1: time "
            "'2024-05-08T13:30:00+02:00' is neither integer ns since the epoch nor an ISO 8601 "
            "UTC date and time (2024-05-08T13:30:00.000001, optionally ending in Z)",
        ),
    ],
    ids=["empty", "header-only", "unsorted", "negative", "three-fields", "local-time"],
)
def test_a_bad_latency_series_file_is_refused_naming_the_line(tmp_path, text, message):
    path = tmp_path / "series.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as caught:
        LatencySeries.read(path)
    assert str(caught.value) == message.format(path=path)


def test_a_latency_series_file_reads_epoch_and_iso_times(tmp_path):
    path = tmp_path / "series.csv"
    path.write_text(
        "time,latency_us\n1715175000000000000,12.5\n2024-05-08T13:30:01.000000001Z 20\n"
    )
    series = LatencySeries.read(path)
    assert series.times_ns.tolist() == [1715175000000000000, 1715175001000000001]
    assert series.latencies_ns.tolist() == [12_500, 20_000]
