"""The quote-and-hedge example (examples/quote_hedge.py) over several instruments: from the
command line on a generated two-instrument DBN day and on two shared files of different
venues together; each instrument's book passes the ground-truth check while it trades, and
the fill model passes the shadow check on each instrument."""

from __future__ import annotations

from pathlib import Path
from types import ModuleType

import pytest

from fixtures.examples import load_example
from fixtures.fixture_files import ES_FILE, LOBSTER_STEM, needs_shared_data
from mbo_replay.cli import main
from mbo_replay.driver import ReplayConfig
from mbo_replay.loaders.ground_truth_instruments import check_instruments, open_checks

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
STRATEGY = f"{EXAMPLES / 'quote_hedge.py'}:QuoteAndHedge"
LATENCY_ARGS = ["--latency-us", "50", "--feed-latency-us", "20", "--report-latency-us", "20"]
LATENCIES = ReplayConfig(
    entry_latency=50_000,
    feed_latency=20_000,
    report_latency=20_000,
    record_marks=False,
    sample_marks=False,
    sample_queue=False,
)
AAPL_FILE = LOBSTER_STEM + "message_10.csv"


def example(name: str) -> ModuleType:
    return load_example(name)


@pytest.fixture(scope="module")
def day(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("day") / "day.dbn.zst"
    example("instrument_day").write_instrument_day(path, 60_000, seed=3)
    return path


def test_the_generated_day_holds_two_instruments_in_one_feed(day):
    from mbo_replay.loaders.instrument_files import contents

    held = contents(day, "dbn").held
    assert [(h.name, h.dbn_id) for h in held] == [("ESM4", 5602), ("NQM4", 5603)]


def test_quote_and_hedge_from_the_command_line_on_a_generated_day(day, capsys):
    argv = ["replay", str(day), "--instrument", "ESM4", "--instrument", "NQM4"]
    argv += ["--strategy", STRATEGY, "--param", "ratio=0.5", *LATENCY_ARGS, "--no-progress"]
    argv += ["--multiplier", "ESM4=50", "--multiplier", "NQM4=20", "--currency", "USD"]
    assert main(argv) == 0
    out = capsys.readouterr().out
    quoted, hedged = out.split("--- ESM4: ")[1], out.split("--- NQM4: ")[1]
    # ES is quoted (maker fills only), NQ only hedged (taker fills only).
    assert "0 taker)" in quoted.split("\n")[3] and "(0 maker," in hedged.split("\n")[3]
    assert "portfolio (USD)   ESM4, NQM4:" in out
    # Each instrument's data-quality report carries its own shadow check, from the replay.
    assert out.count("  shadow orders   0 of ") == 2
    # Streamed in chunks, the replay is the same.
    assert main([*argv, "--chunk-events", "5000"]) == 0
    streamed = capsys.readouterr().out
    assert "streamed in chunks of 5,000 events" in streamed
    assert streamed.split("--- ESM4: ")[1].split("replay took")[0] == quoted.split("replay took")[0]


def test_the_hedge_follows_the_quoted_position(day):
    checks = open_checks([day], ["ESM4", "NQM4"])
    strategy = example("quote_hedge").QuoteAndHedge(ratio=0.5, max_position=4)
    result = check_instruments(checks, strategy=strategy, config=LATENCIES)
    assert result.passed  # each book is the venue's while the strategy trades in both
    assert all(r.checked > 15_000 for r in result.instruments.values())
    replay = result.replay
    assert replay is not None
    quoted, hedged = replay["ESM4"].summary, replay["NQM4"].summary
    assert quoted.fills > 20 and quoted.taker_fills == 0 and quoted.max_abs_position <= 4
    assert hedged.fills > 5 and hedged.maker_fills == 0 and strategy.hedges_sent > 5
    # Each hedge restores the hedge to half the quoted position, unless one is under way.
    assert abs(hedged.final_position + round(0.5 * quoted.final_position)) <= 2


@pytest.mark.parametrize("name", ["ESM4", "NQM4"])
def test_the_shadow_check_passes_on_each_instrument(day, capsys, name):
    assert main(["check", "shadow", str(day), "--instrument", name, "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert f": {name}, " in out and "filled early    0" in out


@needs_shared_data
def test_quote_and_hedge_on_two_shared_files_of_different_venues(capsys):
    # AAPL (NASDAQ, 2012) is quoted and hedged in ESM4 (CME, 2024): on one clock, AAPL's
    # day comes first and the hedge waits for ESM4's first book.
    params = ["--param", "size=100", "--param", "max_position=300", "--param", "ratio=0.01"]
    argv = ["replay", AAPL_FILE, str(ES_FILE), "--strategy", STRATEGY, *params, *LATENCY_ARGS]
    argv += ["--multiplier", "ESM4=50", "--currency", "ESM4=USD", "--no-progress"]
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "  AAPL " in out and "  ESM4 " in out
    assert "final positions   AAPL -200, ESM4 +2" in out

    checks = open_checks([AAPL_FILE, ES_FILE])
    strategy = example("quote_hedge").QuoteAndHedge(size=100, max_position=300, ratio=0.01)
    result = check_instruments(checks, strategy=strategy, config=LATENCIES)
    assert result.passed
    assert result.instruments["AAPL"].checked == 999 and result.instruments["ESM4"].checked > 0
    assert result.replay is not None and result.replay.positions() == {"AAPL": -200, "ESM4": 2}
    assert strategy.hedge_waits > 0  # the hedge waited for ESM4's market


def test_quote_and_hedge_needs_two_instruments(day, capsys):
    argv = ["replay", str(day), "--instrument", "ESM4", "--strategy", STRATEGY, "--no-progress"]
    assert main(argv) == 1
    assert "QuoteAndHedge needs two instruments" in capsys.readouterr().err


def test_the_ground_truth_command_checks_each_instrument(day, capsys):
    from mbo_replay.loaders import ground_truth

    argv = ["instruments", str(day), "--instrument", "ESM4", "--instrument", "NQM4"]
    assert ground_truth.main([*argv, "--strategy", STRATEGY, *LATENCY_ARGS]) == 0
    out = capsys.readouterr().out
    assert "ESM4 (" in out and "NQM4 (" in out and out.count(" 0 mismatched") == 2
    assert "strategy QuoteAndHedge on NQM4:" in out
