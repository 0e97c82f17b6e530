"""Ground-truth checks: the venue model's public book against the venue's own book, on
fixtures and on the shared real samples, with and without a strategy trading."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from fixtures.fixture_files import (
    ES_FILE,
    LOBSTER_STEM,
    SHARED_DATA,
    mbo,
    needs_shared_data,
    write_dbn,
    write_lobster,
    write_lobster_levels,
)
from mbo_replay import load_dbn, load_lobster
from mbo_replay.loaders import ground_truth
from mbo_replay.loaders.dbn_format import read_dbn
from mbo_replay.loaders.events import make_columns
from mbo_replay.loaders.lobster import iter_lobster
from mbo_replay.quality import assess

COLUMN_NAMES = ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index")

# A venue event with a fill of the second order in the queue while the first is cancelled,
# a partial fill, a full fill, a Clear and a size increase: each is a rule the loader models.
VENUE_SESSION = [
    mbo("A", "A", "100.25", 1, 1, flags=0),
    mbo("A", "A", "100.25", 10, 2, flags=0),
    mbo("A", "B", "100.00", 4, 3),
    mbo("T", "B", "100.25", 1, 90, flags=0),
    mbo("F", "A", "100.25", 1, 2, flags=0),
    mbo("C", "A", "100.25", 1, 1, flags=0),
    mbo("M", "A", "100.25", 9, 2),
    mbo("T", "A", "100.00", 4, 91, flags=0),
    mbo("F", "B", "100.00", 4, 3, flags=0),
    mbo("C", "B", "100.00", 4, 3),
    mbo("A", "B", "99.75", 2, 4),
    mbo("M", "B", "99.75", 6, 4),
    mbo("R", "N", None, 0, 0, flags=0),
    mbo("A", "B", "99.50", 3, 5),
]


def test_dbn_check_matches_the_venue_book_at_every_event_end(tmp_path: Path) -> None:
    path = write_dbn(tmp_path / "session.mbo.dbn.zst", VENUE_SESSION)
    result = ground_truth.check_dbn(path, tick_size="0.25")
    assert (result.checked, result.mismatches, result.first) == (6, 0, None)
    assert result.columns.counts["fills"] == 2


def test_dbn_check_catches_a_lost_cancel(tmp_path: Path, monkeypatch) -> None:
    """A conversion that loses the venue's cancels leaves their orders in the book; the
    check must see that at the end of the venue event."""

    def losing_cancels(dbn, **options):
        good = load_dbn(dbn.path, **options)
        rec = dbn.records
        rows = {name: [] for name in COLUMN_NAMES}
        units = int(good.tick_size * 10**9)
        for i, r in enumerate(rec):
            action = int(r["action"])
            if action in (ord("A"), ord("M"), ord("F"), ord("R")):
                rows["ts_ns"].append(int(r["ts_recv"]))
                rows["action"].append(ord("E") if action == ord("F") else action)
                rows["side"].append(int(r["side"]))
                rows["price_ticks"].append(int(r["price"]) // units)
                rows["size"].append(int(r["size"]))
                rows["order_id"].append(int(r["order_id"]))
                rows["record_index"].append(i)
        return make_columns(rows, tick_size=good.tick_size, source=dbn.path)

    path = write_dbn(tmp_path / "session.mbo.dbn.zst", VENUE_SESSION)
    monkeypatch.setattr(ground_truth, "convert_dbn", losing_cancels)
    result = ground_truth.check_dbn(path, tick_size="0.25")
    assert result.mismatches > 0
    assert result.first is not None and result.first.where == 6
    assert result.first.expected[1] == [(401, 9)]
    assert result.first.actual[1] == [(401, 10)]


@pytest.mark.parametrize("chunk_events", [None, 2])
def test_check_keeps_no_marks_nor_queue_samples(tmp_path: Path, chunk_events: int | None) -> None:
    """The replay stops after every checkpoint: a mark kept at each stop grew a long check
    by some 160 bytes a checkpoint."""
    path = write_dbn(tmp_path / "session.mbo.dbn.zst", VENUE_SESSION)
    trading = strategy_named("join-bid", timer_ns=1)
    result = ground_truth.check_dbn(
        path, tick_size="0.25", strategy=trading, chunk_events=chunk_events
    )
    assert result.replay is not None and result.replay.summary.orders_sent > 0
    assert (result.replay.mark_ts_ns.size, result.replay.queue_ts_ns.size) == (0, 0)


def test_command_reports_and_sets_the_exit_status(tmp_path: Path, capsys, monkeypatch) -> None:
    path = write_dbn(tmp_path / "session.mbo.dbn.zst", VENUE_SESSION)
    assert ground_truth.main(["dbn", str(path), "--tick-size", "0.25"]) == 0
    assert capsys.readouterr().out.startswith("6 records compared, 0 mismatched\n")
    # One level deep, 5 of the bid went unseen: the loader corrects it from the orderbook.
    messages, book = write_lobster(
        tmp_path,
        ["1.0,1,11,100,1000000,1", "2.0,2,11,5,1000000,1"],
        [[1000100, 5, 1000000, 100], [1000100, 5, 1000000, 90]],
        levels=1,
    )
    assert ground_truth.main(["lobster", str(messages), str(book)]) == 0
    assert capsys.readouterr().out.splitlines()[0] == "2 messages compared, 0 mismatched"
    # A conversion that ignores the orderbook file misses the seeded ask and the unseen 5.
    monkeypatch.setattr(
        ground_truth, "iter_lobster", lambda m, b, **options: iter_lobster(m, None, **options)
    )
    assert ground_truth.main(["lobster", str(messages), str(book)]) == 1
    out = capsys.readouterr().out
    assert out.startswith("2 messages compared, 2 mismatched; first at message 0:\n")
    assert ground_truth.main(["dbn", str(messages)]) == 2
    assert capsys.readouterr().err == (
        f"error: {messages}: header: not a DBN file (no 'DBN' signature)\n"
    )


@needs_shared_data
def test_shared_lobster_sample_matches_every_orderbook_row() -> None:
    result = ground_truth.check_lobster(
        LOBSTER_STEM + "message_10.csv", LOBSTER_STEM + "orderbook_10.csv"
    )
    assert (result.checked, result.mismatches) == (999, 0)
    counts = result.columns.counts
    assert (counts["executions"], counts["hidden_executions"]) == (98, 61)
    assert "unknown_order_events" not in counts


@needs_shared_data
@pytest.mark.parametrize("levels", [1, 5])
def test_shared_lobster_sample_cut_to_fewer_levels_matches_and_never_crosses(
    tmp_path: Path, levels: int
) -> None:
    messages, book = write_lobster_levels(tmp_path, levels)
    result = ground_truth.check_lobster(messages, book, strategy=strategy_named("join-bid"))
    rows = len(messages.read_text().splitlines())
    assert (result.checked, result.mismatches) == (rows, 0)
    quality = assess(result.columns)
    assert (quality.crossed_events, quality.warnings) == (0, ())


def strategy_named(name: str, **params: object) -> object:
    from mbo_replay.strategies import strategy_class

    return strategy_class(name)(**params)


@needs_shared_data
@pytest.mark.parametrize(
    ("strategy", "params"),
    [("join-bid", {"timer_ns": 10_000_000}), ("quote-mid", {"timer_ns": 10_000_000})],
)
def test_shared_lobster_sample_matches_while_a_strategy_trades(strategy, params) -> None:
    from mbo_replay.driver import ReplayConfig
    from mbo_replay.strategies import strategy_class

    result = ground_truth.check_lobster(
        LOBSTER_STEM + "message_10.csv",
        LOBSTER_STEM + "orderbook_10.csv",
        strategy=strategy_class(strategy)(**params),
        config=ReplayConfig(entry_latency=50_000),
    )
    assert (result.checked, result.mismatches) == (999, 0)
    assert result.replay is not None and result.replay.summary.fills >= 10


@needs_shared_data
@pytest.mark.parametrize("time_field", ["ts_recv", "ts_event"], ids=["ts_recv", "ts_event"])
def test_shared_dbn_sample_matches_the_venue_book(time_field: str) -> None:
    result = ground_truth.check_dbn(ES_FILE, depth=100_000, time_field=time_field)
    assert (result.checked, result.mismatches) == (185, 0)
    cols = result.columns
    assert (cols.instrument_id, cols.symbol, str(cols.tick_size)) == (5602, "ESM4", "0.25")
    assert cols.counts["fills"] == 5 and "unmatched_fills" not in cols.counts
    # Records 13724-13727: the fill of order 6413245567872 (second in its queue) is reported
    # before the cancel of the order ahead of it, 6413245567573, in the same venue event;
    # the execution lands at the modify, naming the filled order.
    at = {
        r: (chr(a), o)
        for r, a, o in zip(
            cols.record_index.tolist(), cols.action.tolist(), cols.order_id.tolist(), strict=True
        )
        if r in (13726, 13727)
    }
    assert at == {13726: ("C", 6413245567573), 13727: ("E", 6413245567872)}


@needs_shared_data
def test_shared_dbn_format_fixtures_decode_alike_in_versions_1_to_3() -> None:
    decoded = [read_dbn(SHARED_DATA / "dbn" / f"test_data.mbo.v{v}.dbn.zst") for v in (1, 2, 3)]
    assert [d.metadata.version for d in decoded] == [1, 2, 3]
    assert all(np.array_equal(d.records, decoded[0].records) for d in decoded)
    assert {d.metadata.instrument_symbols["5482"] for d in decoded} == {"ESH1"}


def _counts(result: ground_truth.CheckResult) -> tuple[object, ...]:
    fills = None if result.replay is None else result.replay.summary.fills
    return (result.checked, result.mismatches, result.first, result.events, fills)


@needs_shared_data
@pytest.mark.parametrize("chunk_events", [1, 7, 100])
@pytest.mark.parametrize("strategy", [None, "join-bid"])
@pytest.mark.parametrize("source", ["lobster", "dbn"])
def test_shared_samples_check_alike_streamed_and_whole(
    source: str, strategy: str | None, chunk_events: int
) -> None:
    def check(**options: object) -> ground_truth.CheckResult:
        trading = None if strategy is None else strategy_named(strategy, timer_ns=10_000_000)
        if source == "lobster":
            return ground_truth.check_lobster(
                LOBSTER_STEM + "message_10.csv",
                LOBSTER_STEM + "orderbook_10.csv",
                strategy=trading,
                **options,  # type: ignore[arg-type]
            )
        return ground_truth.check_dbn(ES_FILE, depth=100_000, strategy=trading, **options)  # type: ignore[arg-type]

    whole = check()
    streamed = check(chunk_events=chunk_events, tick_size=str(whole.columns.tick_size))
    assert _counts(streamed) == _counts(whole)
    assert whole.checked == (999 if source == "lobster" else 185) and whole.mismatches == 0
    assert streamed.columns.counts == whole.columns.counts


@pytest.mark.parametrize("chunk_events", [None, 1, 7])
def test_lobster_mismatch_is_found_at_the_same_message_streamed_and_whole(
    tmp_path: Path, monkeypatch, chunk_events: int | None
) -> None:
    # The loaders told to ignore the orderbook miss the seeded ask and the unseen 5 of the bid.
    messages, book = write_lobster(
        tmp_path,
        ["1.0,1,11,100,1000000,1", "2.0,2,11,5,1000000,1", "3.0,5,0,10,1000100,-1"],
        [[1000100, 5, 1000000, 100], [1000100, 5, 1000000, 90], [1000100, 5, 1000000, 90]],
        levels=1,
    )
    monkeypatch.setattr(
        ground_truth, "load_lobster", lambda m, b, **options: load_lobster(m, None, **options)
    )
    monkeypatch.setattr(
        ground_truth, "iter_lobster", lambda m, b, **options: iter_lobster(m, None, **options)
    )
    result = ground_truth.check_lobster(messages, book, tick_size="0.01", chunk_events=chunk_events)
    assert (result.checked, result.mismatches) == (3, 3)
    assert result.first == ground_truth.Mismatch(
        0, ([(10000, 100)], [(10001, 5)]), ([(10000, 100)], [])
    )


@pytest.mark.parametrize("chunk_events", [1, 7])
def test_dbn_lost_cancel_is_found_at_the_same_record_streamed(
    tmp_path: Path, monkeypatch, chunk_events: int
) -> None:
    """The chunks of a reader that loses the venue's cancels: the check streamed must find
    the first mismatch where the whole check does (record 6)."""

    def losing_cancels(path, **options):
        for chunk in ground_truth_iter_dbn(path, **options):
            keep = chunk.action != ord("C")
            rows = {name: getattr(chunk, name)[keep] for name in COLUMN_NAMES}
            yield make_columns(rows, tick_size=chunk.tick_size, source=chunk.source)

    ground_truth_iter_dbn = ground_truth.iter_dbn
    path = write_dbn(tmp_path / "session.mbo.dbn.zst", VENUE_SESSION)
    monkeypatch.setattr(ground_truth, "iter_dbn", losing_cancels)
    result = ground_truth.check_dbn(path, tick_size="0.25", chunk_events=chunk_events)
    assert (result.checked, result.mismatches) == (6, 4)
    assert result.first == ground_truth.Mismatch(
        6, ([(400, 4)], [(401, 9)]), ([(400, 4)], [(401, 10)])
    )


def test_command_prints_alike_streamed_and_whole_and_refuses_a_bad_chunk_size(
    tmp_path: Path, capsys
) -> None:
    path = write_dbn(tmp_path / "session.mbo.dbn.zst", VENUE_SESSION)
    printed = []
    for chunk in ("0", "2", None):
        more = [] if chunk is None else ["--chunk-events", chunk]
        assert ground_truth.main(["dbn", str(path), "--tick-size", "0.25", *more]) == 0
        printed.append(capsys.readouterr().out)
    assert printed[0].startswith("6 records compared, 0 mismatched\n11 venue events from ")
    assert printed[1] == printed[0] and printed[2] == printed[0]
    with pytest.raises(SystemExit):
        ground_truth.main(["dbn", str(path), "--chunk-events", "-1"])
    assert "must be an integer of at least 0, got '-1'" in capsys.readouterr().err
