"""The reports open on the trading session: an opening stretch before it (a snapshot)
neither widens the price axis nor hides a size ahead that holds into the session."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from mbo_replay.driver import replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import QuoteAroundMid

pytest.importorskip("bokeh", reason="the report page needs bokeh (the html extra)")


@pytest.fixture(scope="module")
def late_session():
    """A replay whose session starts halfway, after a stretch with a far-off mid."""
    result = replay(synthetic_day(seed=5, n_events=20_000, duration_s=600), QuoteAroundMid())
    start = (result.first_ts_ns + result.last_ts_ns) // 2
    marks = result.mark_sum_ticks.copy()
    marks[result.mark_ts_ns < start] -= 2 * 10_000  # a mid 10,000 ticks lower before
    return dataclasses.replace(result, session_start_ns=start, mark_sum_ticks=marks)


def _figure(layout, name):
    return layout.select_one({"name": name})


def test_page_price_axis_covers_the_session_only(late_session):
    from mbo_replay.outputs.html_report.page import report_layout

    price = _figure(report_layout(late_session), "price")
    start = late_session.session_start_ns
    mids = late_session.mid_ticks[late_session.mark_ts_ns >= start] * late_session.tick_size
    assert price.y_range.start <= mids.min() and mids.max() <= price.y_range.end
    assert price.y_range.end - price.y_range.start < 2 * (mids.max() - mids.min()) + 1


def test_page_queue_axis_keeps_a_size_ahead_held_into_the_session(late_session):
    from mbo_replay.outputs.html_report.page import report_layout

    queue = _figure(report_layout(late_session), "queue")
    start = late_session.session_start_ns
    ts, ids, ahead = (
        late_session.queue_ts_ns,
        late_session.queue_client_id,
        late_session.queue_ahead,
    )
    # The size ahead of each order at the session's start: its last sample before it.
    still_resting = {
        o.client_id for o in late_session.orders if o.end_ns is None or o.end_ns >= start
    }
    held = [
        ahead[(ids == i) & (ts < start)][-1]
        for i in np.unique(ids[ts < start])
        if int(i) in still_resting and ((ids == i) & (ts >= start)).any()
    ]
    assert held, "the fixture needs an order resting across the session's start"
    assert queue.y_range.end >= max(held)
