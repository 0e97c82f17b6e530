"""The command line over several instruments: chosen by --instrument (symbol or id) from a
DBN file's symbol map, several files side by side, an ITCH day's stocks; each instrument's
terms; the bad input refused before the replay in one line; the outputs of a portfolio."""

from __future__ import annotations

import csv
import json
from pathlib import Path

import pytest

from fixtures.fixture_files import (
    definition_record,
    itch_message,
    mbo,
    write_dbn,
    write_definitions,
    write_lobster,
)
from mbo_replay.cli import main

ROWS = [
    # Two instruments of one file, interleaved: a book each, then trades through them.
    mbo("A", "B", "100.00", 5, 1, instrument_id=1),
    mbo("A", "A", "100.25", 5, 2, instrument_id=1),
    mbo("A", "B", "50.00", 5, 3, instrument_id=2),
    mbo("A", "A", "50.50", 5, 4, instrument_id=2),
    mbo("A", "B", "100.00", 5, 5, instrument_id=1),
    mbo("A", "B", "50.00", 5, 6, instrument_id=2),
]


def _two(tmp: Path) -> Path:
    return write_dbn(tmp / "two.dbn.zst", ROWS, mapping={"ESM4": "1", "NQM4": "2"})


def _args(tmp: Path, *more: str) -> list[str]:
    return ["replay", str(_two(tmp)), "--no-progress", *more]


def test_a_symbol_and_an_id_choose_two_instruments_of_one_file(tmp_path, capsys):
    assert main(_args(tmp_path, "--instrument", "NQM4", "--instrument", "1")) == 0
    out = capsys.readouterr().out
    assert "2 instruments merged by venue time" in out
    # The instruments replay in the order named: the first is the strategy's default.
    assert out.index("  NQM4 ") < out.index("  ESM4 ")
    assert "--- NQM4: tick 0.5" in out and "--- ESM4: tick 0.25" in out
    assert "final positions   NQM4 +0, ESM4 +0" in out


def test_one_instrument_of_several_replays_as_a_file_of_one(tmp_path, capsys):
    assert main(_args(tmp_path, "--instrument", "ESM4")) == 0
    out = capsys.readouterr().out
    assert ": ESM4, 3 events, tick 0.25" in out and "portfolio" not in out


def test_per_instrument_terms_and_their_portfolio_in_one_currency(tmp_path, capsys):
    argv = _args(
        tmp_path,
        *("--instrument", "ESM4", "--instrument", "NQM4"),
        *("--multiplier", "ESM4=50", "--multiplier", "NQM4=20", "--currency", "USD"),
    )
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "--- ESM4: tick 0.25, multiplier 50; a tick of one unit is 12.5 USD" in out
    assert "--- NQM4: tick 0.5, multiplier 20; a tick of one unit is 10 USD" in out
    assert "portfolio (USD)   ESM4, NQM4:" in out


def test_definitions_give_each_instrument_its_terms(tmp_path, capsys):
    defs = write_definitions(
        tmp_path / "defs.dbn",
        [
            definition_record(instrument_id=1, symbol="ESM4", unit_qty="50"),
            definition_record(instrument_id=2, symbol="NQM4", tick="0.5", unit_qty="20"),
        ],
    )
    argv = _args(tmp_path, "--instrument", "ESM4", "--instrument", "2", "--definitions", str(defs))
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "multiplier 50; a tick of one unit is 12.5 USD" in out
    assert "multiplier 20; a tick of one unit is 10 USD" in out


def _two_definitions(tmp: Path) -> list[str]:
    first = write_definitions(
        tmp / "a.dbn", [definition_record(instrument_id=1, symbol="ESM4", unit_qty="50")]
    )
    second = write_definitions(
        tmp / "b.dbn", [definition_record(instrument_id=1, symbol="ESM4", unit_qty="5")]
    )
    return ["--definitions", str(first), "--definitions", str(second)]


def _backwards(tmp: Path) -> list[str]:
    # One instrument's parts: the second starts (at 1000 ns) before the first ends (1002).
    late = write_dbn(tmp / "late.dbn.zst", [mbo("A", "B", "10", 1, i) for i in (1, 2, 3)])
    early = write_dbn(tmp / "early.dbn.zst", [mbo("A", "B", "10", 1, 4)])
    return [str(late), str(early)]


# Each: the arguments after `replay FILE --no-progress` (a scratch folder makes them), and
# what the one line on stderr says.
REFUSED = {
    "an instrument no file holds": (
        lambda tmp: ["--instrument", "CLM4"],
        "no file holds instrument 'CLM4' (",
    ),
    "several instruments, none chosen": (
        lambda tmp: [],
        "holds 2 instruments (ESM4, NQM4); choose by --instrument (repeatable)",
    ),
    "two definitions of one instrument": (
        lambda tmp: (
            ["--instrument", "ESM4", "--instrument", "NQM4", "--multiplier", "NQM4=1"]
            + _two_definitions(tmp)
        ),
        "b.dbn: instrument ESM4: its multiplier is 5, but ",
    ),
    "terms of an instrument not replayed": (
        lambda tmp: ["--instrument", "ESM4", "--instrument", "NQM4", "--multiplier", "CLM4=1000"],
        "--multiplier 'CLM4=1000': no instrument 'CLM4' is replayed (replayed: ESM4, NQM4)",
    ),
    "one tick for several": (
        lambda tmp: ["--instrument", "ESM4", "--instrument", "NQM4", "--tick-size", "0.25"],
        "--tick-size is one instrument's tick; ESM4, NQM4 take each its own",
    ),
    "--instrument with --instrument-id": (
        lambda tmp: ["--instrument", "ESM4", "--instrument-id", "1"],
        "give --instrument or --instrument-id, not both",
    ),
}


@pytest.mark.parametrize(("more", "message"), REFUSED.values(), ids=REFUSED.keys())
def test_bad_instruments_are_refused_before_the_replay_in_one_line(tmp_path, capsys, more, message):
    fills = tmp_path / "fills.csv"
    try:
        status = main(_args(tmp_path, *more(tmp_path), "--fills", str(fills)))
    except SystemExit as exc:  # usage errors exit through argparse
        status = exc.code
    captured = capsys.readouterr()
    assert status == 2
    assert message in captured.err and len(captured.err.strip().splitlines()) <= 2
    assert "Traceback" not in captured.err and "replay took" not in captured.out
    assert not fills.exists()


def test_files_going_back_in_time_are_refused_naming_the_file(tmp_path, capsys):
    late, early = _backwards(tmp_path)
    with pytest.raises(SystemExit) as caught:
        main(["replay", late, early, "--no-progress"])
    assert caught.value.code == 2
    assert (
        "early.dbn.zst starts at 1000 ns, before the previous file ends (1002 ns)"
        in capsys.readouterr().err
    )


def test_files_of_different_formats_replay_side_by_side(tmp_path, capsys):
    messages, _ = write_lobster(
        tmp_path,
        ["34200.1,1,1,5,1000000,1", "34200.2,1,2,5,1001000,-1"],
        name="XYZ_2024-05-08_34200000_57600000",
    )
    dbn = write_dbn(tmp_path / "es.dbn.zst", ROWS[:2], mapping={"ESM4": "1"})
    assert main(["replay", str(dbn), str(messages), "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert "  ESM4 " in out and "  XYZ " in out
    # The LOBSTER stock is in US dollars; the DBN future's currency is not known.
    assert "--- XYZ: tick 0.1, multiplier 1; a tick of one unit is 0.1 USD" in out
    assert "--- ESM4: tick 0.25, multiplier 1; money in price units x 1 (no currency)" in out


def test_an_itch_days_stocks_by_symbol_and_locate(tmp_path, capsys):
    def stock(locate: int, symbol: str, price: int, ref: int) -> bytes:
        return itch_message("R", locate, 1_000, symbol) + b"".join(
            itch_message("A", locate, 2_000 + i, ref + i, side, 10, symbol, p)
            for i, (side, p) in enumerate((("B", price), ("S", price + 100)))
        )

    path = tmp_path / "day.itch"
    path.write_bytes(stock(1, "AAPL", 1_000_000, 10) + stock(2, "MSFT", 2_000_000, 20))
    assert main(["replay", str(path), "--format", "itch", "--instrument", "AAPL",
                 "--instrument", "2", "--no-progress"]) == 0  # fmt: skip
    out = capsys.readouterr().out
    assert "  AAPL " in out and "  MSFT " in out and "2 instruments merged" in out


def test_the_outputs_of_a_portfolio_name_each_instrument(tmp_path, capsys):
    pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    import pandas as pd

    fills, out = tmp_path / "fills.csv", tmp_path / "out"
    argv = _args(
        tmp_path,
        *("--instrument", "ESM4", "--instrument", "NQM4", "--strategy", "join-bid"),
        *("--fills", str(fills), "--out", str(out)),
    )
    assert main(argv) == 0
    with fills.open() as f:
        header = next(csv.reader(f))
    assert header[:2] == ["instrument", "ts_ns"]
    orders = pd.read_parquet(out / "orders.parquet")
    assert list(orders.columns[:1]) == ["instrument"] and set(orders["instrument"]) == {"ESM4"}
    summary = pd.read_parquet(out / "summary.parquet")
    assert list(summary["instrument"]) == ["ESM4", "NQM4", "portfolio"]
    record = json.loads((out / "summary.json").read_text())
    assert set(record["instruments"]) == {"ESM4", "NQM4"} and len(record["portfolio"]) == 1


def test_the_png_and_the_page_show_each_book_and_the_portfolio(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("bokeh")
    png, page = tmp_path / "report.png", tmp_path / "report.html"
    argv = _args(
        tmp_path,
        *("--instrument", "ESM4", "--instrument", "NQM4", "--strategy", "join-bid"),
        *("--report", str(png), "--html", str(page)),
    )
    assert main(argv) == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    html = page.read_text()
    assert "portfolio PnL" in html and "ESM4 (JoinBestBid)" in html and "NQM4 (JoinBestBid)" in html


def test_a_portfolio_of_one_instrument_that_trades_and_one_that_does_not():
    from mbo_replay.driver import replay
    from mbo_replay.loaders.synthetic import synthetic_day
    from mbo_replay.strategies import QuoteAroundMid

    # The default instrument trades; the other's PnL curve is empty, and counts as zero.
    day = synthetic_day(seed=1, n_events=5_000)
    result = replay({"TRADED": day, "IDLE": synthetic_day(seed=2, n_events=500)}, QuoteAroundMid())
    assert result["TRADED"].summary.fills > 0 and result["IDLE"].summary.fills == 0
    curve = result.pnl()
    assert not curve.by_instrument["IDLE"].any()
    assert curve.pnl[-1] == result["TRADED"].pnl_curve().pnl[-1]


def test_a_price_level_file_is_known_by_its_schema_and_replays_alone(tmp_path, capsys):
    from fixtures.level_files import mbp_record, write_mbp_file

    book = mbp_record(10, bids=[(100.0, 5)], asks=[(100.25, 5)])
    path = write_mbp_file(tmp_path / "levels.dbn.zst", [book], 10)
    assert main(["replay", str(path), "--no-progress"]) == 0  # no --format: MBP-10 by schema
    assert "queue model:" in capsys.readouterr().out
    with pytest.raises(SystemExit) as caught:
        main(["replay", str(path), "--instrument", "5602", "--no-progress"])
    assert caught.value.code == 2
    assert "--format mbp10 is price-level data, which replays one instrument at a time" in (
        capsys.readouterr().err
    )
