"""The synthetic day is reproducible and keeps a sane book; the report draws any result."""

from __future__ import annotations

import numpy as np
import pytest

from fixtures.driver_helpers import Scripted, buy, columns
from mbo_replay.driver import replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import QuoteAroundMid
from mbo_replay.venue import new_venue


@pytest.fixture(scope="module")
def day():
    return synthetic_day(seed=3, n_events=8_000, duration_s=600)


def test_same_seed_same_day_other_seed_other_day(day):
    again = synthetic_day(seed=3, n_events=8_000, duration_s=600)
    other = synthetic_day(seed=4, n_events=8_000, duration_s=600)
    assert all(np.array_equal(a, b) for a, b in zip(day.columns(), again.columns(), strict=True))
    assert not np.array_equal(day.price_ticks, other.price_ticks)


def test_day_has_the_requested_rows_in_time_order_and_vocabulary(day):
    assert len(day) == 8_000
    assert np.all(np.diff(day.ts_ns) >= 0)
    assert day.ts_ns[-1] - day.ts_ns[0] <= 600 * 10**9
    assert set(np.unique(day.action).tolist()) == {ord(c) for c in "ACME"}
    assert set(np.unique(day.side).tolist()) == {ord("A"), ord("B")}
    assert np.all(day.price_ticks > 0)


def test_replayed_day_never_crosses_and_executes_at_the_touch(day):
    venue = new_venue()
    venue.set_events(*day.columns())
    for row in range(len(day)):
        bid, ask = venue.best("B", False), venue.best("A", False)
        if day.action[row] == ord("E"):
            # An execute takes the front of the best level of the side it names.
            assert day.price_ticks[row] == (bid if day.side[row] == ord("B") else ask)
        venue.replay(row + 1)
        bid, ask = venue.best("B", False), venue.best("A", False)
        assert bid is None or ask is None or bid < ask, f"crossed after row {row}"
    assert venue.counts() == {
        "unknown_order_events": 0,
        "replaced_orders": 0,
        "ignored_sizes": 0,
        "trade_volume_beyond_level": 0,
        "executions_beyond_size": 0,
        "aggressor_fills": 0,
    }


@pytest.mark.parametrize(
    ("make", "zoom"),
    [
        (lambda d: replay(d, QuoteAroundMid(timer_ns=10**9), entry_latency=50_000), None),
        (lambda d: replay(d, QuoteAroundMid(timer_ns=10**9)), (0, 1)),  # a window with nothing
        (lambda d: replay(columns((5, "A", "B", 10, 1, 1)), Scripted(start=buy(10))), None),
        (lambda d: replay(columns(), Scripted()), None),
    ],
    ids=["busy-day", "empty-zoom", "one-event", "no-events"],
)
def test_report_draws_a_png(day, make, zoom, tmp_path):
    pytest.importorskip("matplotlib")
    from mbo_replay.outputs.report import save_report

    path = tmp_path / "report.png"
    save_report(make(day), path, zoom_ns=zoom)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_queue_samples_are_bounded_and_still_cover_the_day():
    from mbo_replay.driver import ReplayConfig

    day = synthetic_day(3, 30_000, duration_s=1_800)
    full, bounded, off = (
        replay(day, QuoteAroundMid(timer_ns=10_000_000), ReplayConfig(**settings))
        for settings in ({}, {"max_queue_samples": 200}, {"sample_queue": False})
    )
    assert len(full.queue_ts_ns) > 1_000
    assert 100 <= len(bounded.queue_ts_ns) <= 200
    # Thinned evenly: the kept samples are samples of the full record, over the whole day.
    assert set(bounded.queue_ts_ns.tolist()) <= set(full.queue_ts_ns.tolist())
    span = full.queue_ts_ns[-1] - full.queue_ts_ns[0]
    assert bounded.queue_ts_ns[-1] - bounded.queue_ts_ns[0] > 0.9 * span
    assert len(off.queue_ts_ns) == 0 and off.summary == full.summary
