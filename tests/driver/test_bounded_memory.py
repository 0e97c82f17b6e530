"""What a long replay keeps grows with what it must report, not with its stops or with the
orders it has finished: marks are kept only where the mid changes, and a finished order
leaves only its record and its fills."""

from __future__ import annotations

import tracemalloc

from mbo_replay.driver import ReplayConfig
from mbo_replay.driver.loop import Replay
from mbo_replay.driver.orders import OrderTicket
from mbo_replay.driver.samples import Samples
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import QuoteAroundMid


class _StillBook:
    """A venue whose best prices never change."""

    def best(self, side: str, own: bool) -> int:
        return 100 if side == "B" else 102


def test_sampled_marks_of_an_unchanging_mid_take_no_memory_per_stop() -> None:
    samples = Samples(ReplayConfig(record_marks=False))
    venue = _StillBook()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for stop in range(200_000):
            samples.mark(stop, venue)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 << 10  # one mark, not one per stop (a tuple each took ~100 bytes)
    times, sums = samples.mark_columns(venue)
    assert (times.tolist(), sums.tolist()) == ([0], [202])


def test_finished_orders_leave_no_bookkeeping_behind() -> None:
    day = synthetic_day(seed=2, n_events=20_000)
    run = Replay(day, QuoteAroundMid(timer_ns=20_000_000), ReplayConfig(entry_latency=30_000))
    result = run.run()
    orders = run._orders
    assert result.summary.orders_sent > 500
    # Only orders the strategy has not been told are done keep their times; a ticket stays
    # too while a message of its order could still reach the venue.
    unreported = set(orders.open)
    for table in (
        orders._session_due,
        orders._asked,
        orders._last_report_due,
        orders._last_queue_due,
    ):
        assert set(table) <= unreported, table
    # A ticket reported done can still be cancelled (in vain), and another's is refused.
    done = next(r for r in result.orders if r.client_id not in orders.tickets)
    ticket = OrderTicket(
        done.client_id,
        done.side,
        done.price_ticks,
        done.size,
        done.tif,
        done.sent_ns,
        status="cancelled",
    )
    assert orders.send_cancel(result.last_ts_ns, ticket) is False
