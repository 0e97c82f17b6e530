"""The price-level readers: DBN MBP-10 and MBP-1 files and the levels CSV written from the
shared DBN sample and generated days read back as the level feed derived from the same
order-level columns (whole and in chunks), the rows of each record kind, and bad input
refused by file and record or line."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from fixtures.fixture_files import ES_FILE, mbo, needs_shared_data, write_dbn
from fixtures.level_files import (
    DEPTH_HEADER,
    TRADES_HEADER,
    mbp_record,
    write_csv,
    write_mbp_file,
)
from mbo_replay import DataFormatError, load_dbn
from mbo_replay.loaders.events import LEVEL, OUT_OF_VIEW, PHASE, TRADE, EventColumns
from mbo_replay.loaders.formats import levels_trades, load_file
from mbo_replay.loaders.level_feed import derive_levels
from mbo_replay.loaders.levels_csv import iter_levels_csv, load_levels_csv, write_levels_csv
from mbo_replay.loaders.mbp import iter_mbp, load_mbp, write_mbp
from mbo_replay.loaders.synthetic import synthetic_day

ROW_COLUMNS = ("ts_ns", "action", "side", "price_ticks", "size")


def rows_of(cols: EventColumns, keep: np.ndarray | None = None) -> list[tuple[int, ...]]:
    arrays = [getattr(cols, name) for name in ROW_COLUMNS]
    if keep is not None:
        arrays = [a[keep] for a in arrays]
    return list(zip(*(a.tolist() for a in arrays), strict=True))


def joined(chunks: list[EventColumns]) -> list[tuple[int, ...]]:
    return [row for chunk in chunks for row in rows_of(chunk)]


def order_days() -> list[tuple[str, EventColumns]]:
    days = [("synthetic", synthetic_day(3, 40_000))]
    if ES_FILE.is_file():
        days.append(("es-dbn", load_dbn(ES_FILE)))
    return days


@pytest.mark.parametrize("levels", [10, 1], ids=["mbp10", "mbp1"])
@pytest.mark.parametrize("name, day", order_days(), ids=[name for name, _ in order_days()])
def test_mbp_files_read_back_as_the_derived_feed(
    tmp_path: Path, name: str, day: EventColumns, levels: int
) -> None:
    path = write_mbp(tmp_path / f"{name}.mbp.dbn.zst", day, levels=levels)
    loaded = load_mbp(path, levels=levels)
    derived = derive_levels(day, levels)
    # MBP files carry no phase rows: the reader infers a pre-open from the book instead.
    assert rows_of(loaded, loaded.action != PHASE) == rows_of(derived, derived.action != PHASE)
    assert (loaded.level_depth, loaded.tick_size, loaded.symbol) == (
        levels,
        day.tick_size,
        day.symbol,
    )
    assert loaded.timezone == day.timezone
    assert joined(list(iter_mbp(path, chunk_rows=997))) == rows_of(loaded)
    assert loaded.counts["trades"] == int(np.count_nonzero(derived.action == TRADE))
    assert loaded.counts["levels_out_of_view"] == int(
        np.count_nonzero(derived.action == OUT_OF_VIEW)
    )


@pytest.mark.parametrize("name, day", order_days(), ids=[name for name, _ in order_days()])
def test_levels_csv_reads_back_as_the_feed_of_every_level(
    tmp_path: Path, name: str, day: EventColumns
) -> None:
    depth, trades = write_levels_csv(tmp_path / "book.csv", tmp_path / "trades.csv", day)
    loaded = load_levels_csv(depth, trades)
    derived = derive_levels(day, 0)
    # Times go to microseconds, and trades to the front of their microsecond: compare the
    # rows without the clears (a CSV empties the levels one by one) as what they leave.
    from mbo_replay.venue import replay_public

    assert replay_public(loaded).depth(50, False) == replay_public(derived).depth(50, False)
    for action in (LEVEL, TRADE):
        assert np.count_nonzero(loaded.action == action) == np.count_nonzero(
            derived.action == action
        )
    assert loaded.level_depth == 0 and loaded.tick_size == day.tick_size
    assert joined(list(iter_levels_csv(depth, trades, chunk_rows=1001))) == rows_of(loaded)
    assert levels_trades(depth) == trades  # found beside the depth file by its name


def test_levels_csv_symbol_that_is_not_text(tmp_path: Path) -> None:
    depth = tmp_path / "book.csv"
    depth.write_bytes(DEPTH_HEADER.encode() + b"\nx,BT\xffC,10,10,false,bid,100,1\n")
    assert load_levels_csv(depth).symbol == "BT\ufffdC"
    assert [chunk.symbol for chunk in iter_levels_csv(depth)] == ["BT\ufffdC"]


def test_levels_csv_rows_snapshots_lots_and_unknown_sides(tmp_path: Path) -> None:
    depth = write_csv(
        tmp_path / "x_book.csv",
        DEPTH_HEADER,
        [
            "x,BTC,10,10,true,bid,100.5,0.5",  # a snapshot: two levels
            "x,BTC,10,10,true,ask,101,1.25",
            "x,BTC,20,20,false,bid,100.5,0.25",  # a delta
            "x,BTC,30,30,true,bid,100,2",  # a new snapshot: the ask and 100.5 are gone
            "x,BTC,30,30,true,ask,102,1",
        ],
    )
    trades = write_csv(
        tmp_path / "x_trades.csv",
        TRADES_HEADER,
        ["x,BTC,20,20,1,sell,100.5,0.25", "x,BTC,25,25,2,,101,0.5", "x,BTC,25,25,3,,100.7,1"],
    )
    cols = load_levels_csv(depth, trades)
    assert str(cols.lot_size) == "0.01" and str(cols.tick_size) == "0.5"  # 1.25: two decimals
    assert cols.symbol == "BTC"
    lots = [(chr(a), chr(s), p, z) for _, a, s, p, z in rows_of(cols)]
    assert lots == [
        ("L", "B", 201, 50),  # 100.5 bid, 0.5 in lots of 0.01
        ("L", "A", 202, 125),
        ("T", "B", 201, 25),  # a sell took the bids; it goes before the depth row of its time
        ("L", "B", 201, 25),
        ("T", "A", 202, 50),  # no side: at the best ask, the asks were taken
        ("L", "B", 201, 0),  # the second snapshot
        ("L", "B", 200, 200),
        ("L", "A", 202, 0),
        ("L", "A", 204, 100),
    ]
    assert cols.counts["unsided_trades"] == 1  # 100.7 lies inside the spread
    assert cols.counts["snapshots"] == 2
    assert [int(t) for t in cols.ts_ns] == [10_000, 10_000, 20_000, 20_000, 25_000] + [30_000] * 4


def test_mbp_rows_of_each_record(tmp_path: Path) -> None:
    recs = [
        mbp_record(1, action="R", side="N", ts=1000, flags=0x28),
        mbp_record(1, ts=1001, bids=[(100.0, 5)], asks=[(100.25, 3)], flags=0xA0),
        mbp_record(1, ts=1002, bids=[(100.25, 1)], asks=[(100.5, 2)]),  # both move: 100 out of view
        mbp_record(
            1,
            action="T",
            side="A",
            price=100.25,
            size=1,
            ts=1003,
            bids=[(100.25, 1)],
            asks=[(100.5, 2)],
        ),  # a sell: the bids were taken
        mbp_record(1, action="C", ts=1004, bids=[(100.0, 4)], asks=[(100.5, 2)]),
    ]
    path = write_mbp_file(tmp_path / "one.mbp1.dbn", recs, 1)
    cols = load_mbp(path)
    assert [(chr(a), chr(s), p, z) for _, a, s, p, z in rows_of(cols)] == [
        ("R", "N", 0, 0),
        ("L", "B", 400, 5),
        ("L", "A", 401, 3),
        ("V", "B", 400, 0),  # pushed beyond the one level shown
        ("L", "B", 401, 1),
        ("L", "A", 401, 0),  # the ask at 100.25 is gone: a better one cannot hide it
        ("L", "A", 402, 2),
        ("T", "B", 401, 1),
        ("L", "B", 401, 0),
        ("L", "B", 400, 4),
    ]
    assert cols.session_start_ns == 1002  # the first record after the snapshot
    assert cols.record_index.tolist() == [0, 1, 1, 2, 2, 2, 2, 3, 4, 4]


def test_mbp_crossed_opening_book_is_a_pre_open(tmp_path: Path) -> None:
    recs = [
        mbp_record(1, ts=1000, bids=[(100.0, 5)]),
        mbp_record(1, ts=1001, bids=[(100.0, 5)], asks=[(99.75, 1)]),  # crossed: pre-open
        mbp_record(
            1,
            action="T",
            side="B",
            price=99.75,
            size=1,
            ts=1002,
            bids=[(100.0, 5)],
            asks=[(99.75, 1)],
        ),
    ]
    cols = load_mbp(write_mbp_file(tmp_path / "pre.dbn", recs, 1))
    actions = bytes(cols.action).decode()
    assert actions == "LPLT" and chr(cols.side[1]) == "P"
    assert cols.counts["inferred_pre_opens"] == 1


def bad_mbp_cases() -> list[tuple[str, list[np.ndarray], dict, str]]:
    ok = dict(bids=[(100.0, 5)], asks=[(100.25, 3)])
    return [
        (
            "schema asked",
            [mbp_record(1, **ok)],
            {"levels": 10},
            "header: the file's schema is MBP-1 (1 level a side), not MBP-10",
        ),
        (
            "record of another schema",
            [mbp_record(10, **ok), mbp_record(1, **ok)],
            {},
            "record 1: an MBP-1 record of 80 bytes where an MBP-10 record of 368 bytes was expected",
        ),
        (
            "bids out of order",
            [mbp_record(10, bids=[(100.0, 5), (100.25, 1)])],
            {},
            "record 0: bid levels out of order: level 1 at 100.25 is not below level 0 at 100",
        ),
        (
            "asks out of order",
            [mbp_record(10, asks=[(100.5, 5), (100.5, 1)])],
            {},
            "record 0: ask levels out of order: level 1 at 100.5 is not above level 0 at 100.5",
        ),
        (
            "size after an empty level",
            [mbp_record(10, bids=[(100.0, 5), (99.0, 0), (98.0, 1)])],
            {},
            "record 0: bid level 2 holds size 1 after an empty level: the levels are out of order",
        ),
        ("size without a price", [mbp_record(10, bids=[(0, 0)])], {}, ""),
        (
            "size beyond 32 bits",
            [mbp_record(10, bids=[(100.0, 2**31)])],
            {},
            "record 0: bid level 0 size does not fit the engine's 32-bit size (at most 2147483647)",
        ),
        (
            "time back",
            [mbp_record(10, ts=2000, **ok), mbp_record(10, ts=1999, **ok)],
            {},
            "record 1: time 1999 ns is before the time of the row before (2000 ns)",
        ),
        (
            "unknown action",
            [mbp_record(10, action="Z", **ok)],
            {},
            "record 0: unknown action byte 90 (expected one of A C M R T F N)",
        ),
    ]


@pytest.mark.parametrize(
    "name, recs, options, message", bad_mbp_cases(), ids=[c[0] for c in bad_mbp_cases()]
)
def test_mbp_bad_input(
    tmp_path: Path, name: str, recs: list[np.ndarray], options: dict, message: str
) -> None:
    if name == "size without a price":
        recs = [mbp_record(10)]
        recs[0]["levels"]["bid_sz"][0, 0] = 3  # price left undefined
        message = "record 0: bid level 0 holds size 3 but no price"
    levels = 10 if recs[0].dtype.itemsize > 100 else 1
    path = write_mbp_file(tmp_path / "bad.dbn", recs, levels)
    for read in (lambda: load_mbp(path, **options), lambda: list(iter_mbp(path, **options))):
        with pytest.raises(DataFormatError) as error:
            read()
        assert str(error.value) == f"{path}: {message}"


def test_mbp_refuses_mbo_and_truncated_files(tmp_path: Path) -> None:
    mbo_file = write_dbn(tmp_path / "orders.dbn", [mbo("A", "B", 100, 1, 1)], zstd=False)
    with pytest.raises(
        DataFormatError,
        match="header: unsupported schema 0, MBO \\(orders, not price levels\\) \\(expected MBP-1, "
        "schema 1, or MBP-10, schema 2\\)",
    ):
        load_mbp(mbo_file)
    cut = tmp_path / "cut.dbn"
    data = write_mbp_file(
        tmp_path / "whole.dbn", [mbp_record(1, bids=[(100.0, 1)])], 1
    ).read_bytes()
    cut.write_bytes(data[:-5])
    with pytest.raises(DataFormatError, match="record 0: truncated: the last record has 75 of 80"):
        load_mbp(cut)


def bad_csv_cases() -> list[tuple[str, list[str], list[str], dict, str, str]]:
    book = "x,BTC,10,10,false,bid,100,1"
    return [
        (
            "no amount column",
            ["timestamp,side,price"],
            [],
            {},
            "depth",
            "line 1: the depth file's header has no 'amount' column (its columns: timestamp, side, "
            "price)",
        ),
        (
            "no time column",
            ["side,price,amount", "bid,1,1"],
            [],
            {},
            "depth",
            "line 1: the depth file's header has no time (local_timestamp or timestamp) column "
            "(its columns: side, price, amount)",
        ),
        (
            "field count",
            [DEPTH_HEADER, "x,BTC,10,10,false,bid,100"],
            [],
            {},
            "depth",
            "line 2: 7 fields where the header names 8",
        ),
        (
            "time back",
            [DEPTH_HEADER, book, "x,BTC,9,9,false,bid,100,2"],
            [],
            {},
            "depth",
            "line 3: time 9 us is before the time of the line before (10 us)",
        ),
        (
            "unknown side",
            [DEPTH_HEADER, "x,BTC,10,10,false,buy,100,1"],
            [],
            {},
            "depth",
            "line 2: unknown side 'buy' (expected bid or ask)",
        ),
        (
            "not a price",
            [DEPTH_HEADER, "x,BTC,10,10,false,bid,1e,1"],
            [],
            {},
            "depth",
            "line 2: price '1e' is not a decimal number (at most 9 decimals, within the int64 range "
            "of 1e-9 units)",
        ),
        (
            "negative amount",
            [DEPTH_HEADER, "x,BTC,10,10,false,bid,100,-1"],
            [],
            {},
            "depth",
            "line 2: negative amount '-1': sizes are 0 or more",
        ),
        (
            "off the lot",
            [DEPTH_HEADER, "x,BTC,10,10,false,bid,100,0.015"],
            [],
            {"lot_size": "0.01"},
            "depth",
            "line 2: amount 0.015 is not a whole number of lots of 0.01",
        ),
        (
            "not a flag",
            [DEPTH_HEADER, "x,BTC,10,10,maybe,bid,100,1"],
            [],
            {},
            "depth",
            "line 2: is_snapshot 'maybe' is not true or false",
        ),
        (
            "two symbols",
            [DEPTH_HEADER, book, "x,ETH,11,11,false,bid,100,2"],
            [],
            {},
            "depth",
            "line 3: symbol 'ETH' where the files so far hold 'BTC': give the rows of one instrument",
        ),
        (
            "bytes that are not text",  # shown escaped, as the file's bytes can be anything
            ["timestamp,side,pr\udcf8ice,amount", "10,b\udcf8d,100,1"],
            [],
            {},
            "depth",
            "line 1: the depth file's header has no 'price' column (its columns: timestamp, side, "
            "pr\\xf8ice, amount)",
        ),
        (
            "a side that is not text",
            [DEPTH_HEADER, "x,BTC,10,10,false,b\udcf8d,100,1"],
            [],
            {},
            "depth",
            "line 2: unknown side 'b\\xf8d' (expected bid or ask)",
        ),
        (
            "empty file",
            [],
            [],
            {},
            "depth",
            "line 1: empty file: expected a header row naming the columns",
        ),
        (
            "a trade's side",
            [DEPTH_HEADER, book],
            [TRADES_HEADER, "x,BTC,10,10,1,up,100,1"],
            {},
            "trades",
            "line 2: unknown side 'up' (expected buy, sell or unknown)",
        ),
        (
            "price off a given tick",
            [DEPTH_HEADER, book],
            [TRADES_HEADER, "x,BTC,11,11,1,buy,100.3,1"],
            {"tick_size": "0.5"},
            "trades",
            "line 2: price 100.3 is not a multiple of the tick size 0.5 (1 price(s) off the grid in "
            "all)",
        ),
    ]


@pytest.mark.parametrize(
    "name, depth_lines, trade_lines, options, culprit, message",
    bad_csv_cases(),
    ids=[c[0] for c in bad_csv_cases()],
)
def test_levels_csv_bad_input(
    tmp_path: Path,
    name: str,
    depth_lines: list[str],
    trade_lines: list[str],
    options: dict,
    culprit: str,
    message: str,
) -> None:
    depth = tmp_path / "depth.csv"
    depth.write_text(
        "\n".join(depth_lines) + ("\n" if depth_lines else ""), errors="surrogateescape"
    )
    trades = None
    if trade_lines:
        trades = tmp_path / "trades.csv"
        trades.write_text("\n".join(trade_lines) + "\n")
    at = {"depth": depth, "trades": trades}[culprit]
    for read in (
        lambda: load_levels_csv(depth, trades, **options),
        lambda: list(iter_levels_csv(depth, trades, chunk_rows=1, **options)),
    ):
        with pytest.raises(DataFormatError) as error:
            read()
        assert str(error.value) == f"{at}: {message}"


@needs_shared_data
def test_format_table_loads_the_level_formats(tmp_path: Path) -> None:
    day = load_dbn(ES_FILE)
    mbp = write_mbp(tmp_path / "es.mbp10.dbn.zst", day, levels=10)
    assert load_file(mbp, "mbp10").level_depth == 10
    with pytest.raises(DataFormatError, match="not MBP-1"):
        load_file(mbp, "mbp1")
    with pytest.raises(ValueError, match="a trades file applies to levels-csv files only"):
        load_file(mbp, "mbp10", trades=mbp)
    book, _ = write_levels_csv(tmp_path / "es_book.csv", tmp_path / "es_trades.csv", day)
    cols = load_file(book, "levels-csv", levels=5)
    assert cols.level_depth == 5 and cols.counts["trade_rows"] == day.counts["fills"]


def test_writers_refuse_price_levels(tmp_path: Path) -> None:
    levels = derive_levels(synthetic_day(1, 1000), 10)
    with pytest.raises(ValueError, match="holds price levels already"):
        write_mbp(tmp_path / "x.dbn", levels)
    with pytest.raises(ValueError, match="holds price levels already"):
        derive_levels(levels, 10)


def test_quality_report_of_price_levels(tmp_path: Path) -> None:
    from mbo_replay.quality import assess

    day = synthetic_day(2, 5_000)
    report = assess(derive_levels(day, 10))
    text = report.format()
    assert report.level_depth == 10 and report.shadow is None
    assert "  price levels    the feed shows 10 levels a side: own orders' queue places are" in text
    assert "  shadow orders   not for price-level data" in text
    assert not report.warnings
    depth, _ = write_levels_csv(tmp_path / "d_book.csv", tmp_path / "d_trades.csv", day)
    lonely = load_levels_csv(depth)  # no trades file
    assert assess(lonely).warnings == (
        "the feed holds no trades: own orders advance in their queues by cancels only and fill "
        "only by crossing (a levels CSV takes its trades file by --trades)",
    )
