"""The data-quality report: crossed and locked time, gaps, warnings from the figures."""

from __future__ import annotations

import pytest

from mbo_replay.loaders.events import ADD, ASK, BID, CANCEL, make_columns
from mbo_replay.quality import GAP_NS, assess

S = 1_000_000_000
COLUMNS = ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index")


def columns(rows, **options):
    """Columns from (ts_ns, action, side, price, size, order_id) rows."""
    names = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")
    data = {name: [row[i] for row in rows] for i, name in enumerate(names)}
    data["record_index"] = list(range(len(rows)))
    return make_columns(data, tick_size=1, source="test", **options)


def test_crossed_and_locked_time_and_the_first_crossing() -> None:
    quality = assess(
        columns(
            [
                (1 * S, ADD, BID, 100, 1, 1),
                (2 * S, ADD, ASK, 101, 1, 2),  # open book for 1 s
                (3 * S, ADD, ASK, 100, 1, 3),  # locked for 2 s
                (5 * S, ADD, ASK, 99, 1, 4),  # crossed for 4 s
                (9 * S, CANCEL, ASK, 99, 1, 4),  # locked again until the end
            ]
        )
    )
    assert (quality.locked_events, quality.locked_ns) == (2, 2 * S)
    assert (quality.crossed_events, quality.crossed_ns, quality.first_crossed_ns) == (
        1,
        4 * S,
        5 * S,
    )
    assert quality.crossed_share == pytest.approx(0.2)
    assert any("crossed after 20.0% of the events" in w for w in quality.warnings)
    assert "crossed after 1 event (20.00%, 4 s)" in quality.format()


def test_gaps_and_steps_back_in_time() -> None:
    rows = [
        (t, ADD, BID, 100, 1, i)
        for i, t in enumerate([0, GAP_NS, GAP_NS + 5, 4 * GAP_NS, 3 * GAP_NS])
    ]
    quality = assess(columns(rows))
    assert quality.gap_count == 2
    assert quality.gaps == ((GAP_NS + 5, 3 * GAP_NS - 5), (0, GAP_NS))
    assert quality.backward_steps == 1
    assert any("1 event stamped earlier" in w for w in quality.warnings)


@pytest.mark.parametrize(
    ("steps", "gaps"),
    [
        # Of equal pauses the earlier is listed first; only the longest three are listed.
        ([GAP_NS, 2 * GAP_NS, GAP_NS, 2 * GAP_NS], [(1, 2), (3, 2), (0, 1)]),
        ([3 * GAP_NS, GAP_NS, 2 * GAP_NS, 4 * GAP_NS, 1], [(3, 4), (0, 3), (2, 2)]),
        ([GAP_NS - 1, GAP_NS], [(1, 1)]),
    ],
    ids=["ties keep their order", "longest three of four", "just short of a gap"],
)
def test_the_longest_gaps_are_listed_longest_first(steps, gaps) -> None:
    times = [0]
    for step in steps:
        times.append(times[-1] + step)
    quality = assess(columns([(t, ADD, BID, 100, 1, i) for i, t in enumerate(times)]))
    assert quality.gap_count == sum(step >= GAP_NS for step in steps)
    assert quality.gaps == tuple((times[row], units * GAP_NS) for row, units in gaps)


def test_a_replay_in_chunks_measures_the_whole_stream() -> None:
    # The figures come from the venue model's tally over every chunk, not from the first.
    from mbo_replay.driver import Replay, Strategy

    times = [0, 5, GAP_NS + 5, GAP_NS + 7, 4 * GAP_NS, 4 * GAP_NS + 1, 9 * GAP_NS]
    whole = columns([(t, ADD, BID, 100, 1, i) for i, t in enumerate(times)])
    chunks = [tuple(a[start : start + 2] for a in whole.columns()) for start in range(0, 7, 2)]
    measured = Replay(chunks, Strategy()).run().quality
    expected = assess(whole)
    assert (measured.events, measured.first_ts_ns, measured.last_ts_ns) == (7, 0, 9 * GAP_NS)
    assert (measured.gap_count, measured.gaps, measured.backward_steps) == (
        expected.gap_count,
        expected.gaps,
        0,
    )
    assert expected.gaps[0] == (4 * GAP_NS + 1, 5 * GAP_NS - 1)


def test_a_replay_in_chunks_warns_of_unknown_ids_as_the_whole_does() -> None:
    # A reader's chunks carry the counts so far and the input rows through them: the
    # report takes them from the last chunk, not the first.
    from mbo_replay.driver import Replay, Strategy

    rows = [(S + i, ADD, BID, 100, 1, i) for i in range(8)]
    whole = columns(rows, counts={"unknown_order_events": 3})
    chunks = [
        make_columns(
            {name: getattr(whole, name)[start : start + 2] for name in COLUMNS},
            tick_size=1,
            source="test",
            counts={"unknown_order_events": 3 * (start + 2) // 8},
        )
        for start in range(0, 8, 2)
    ]
    measured = Replay(chunks, Strategy()).run().quality
    assert measured.warnings == assess(whole).warnings
    assert measured.warnings[0].startswith("3 events name orders never added (37.5% of 8 input")


def test_clean_input_has_no_warnings_and_singular_words() -> None:
    quality = assess(columns([(S, ADD, BID, 100, 1, 1)], timezone="America/New_York"))
    assert quality.warnings == ()
    text = quality.format()
    assert text.startswith("data quality      1 venue event, 1969-12-31 19:00:01.000000000 EST")
    assert "0 gaps of 60 s or more" in text


def test_loader_warnings_and_many_unknown_ids_are_reported() -> None:
    cols = columns(
        [(S, ADD, BID, 100, 1, 1), (2 * S, CANCEL, BID, 100, 1, 1)],
        counts={"unknown_order_events": 5},
        warnings=("loaded without its orderbook file",),
    )
    warnings = assess(cols).warnings
    assert warnings[0] == "loaded without its orderbook file"
    assert warnings[1].startswith("5 events name orders never added")


def test_a_file_of_unknown_orders_only_is_all_unknown() -> None:
    # Every event dropped: no row is kept, and the share still counts the dropped rows.
    cols = make_columns(
        {
            name: []
            for name in (
                "ts_ns",
                "action",
                "side",
                "price_ticks",
                "size",
                "order_id",
                "record_index",
            )
        },
        tick_size=1,
        source="test",
        counts={"unknown_order_events": 2},
    )
    warnings = assess(cols).warnings
    assert warnings[0].startswith("2 events name orders never added (100.0% of 2 input rows)")


def test_a_replay_reports_what_assess_measured_before_it() -> None:
    # The command line measures the report before the backtest and hands it over; the
    # replay's own measure, with a strategy trading, must be the same report.
    from mbo_replay.driver import Replay
    from mbo_replay.loaders.synthetic import synthetic_day
    from mbo_replay.strategies import QuoteAroundMid

    day = synthetic_day(seed=5, n_events=5_000)
    before = assess(day)
    assert Replay(day, QuoteAroundMid(timer_ns=1_000_000)).run().quality == before
    assert Replay(day, QuoteAroundMid(), quality=before).run().quality is before
