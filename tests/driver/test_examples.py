"""The example strategies (examples/) and the command line's latency options: the
examples run from the command line on the shared samples with feed, entry and report
latency, amend their quotes and read their queue position, and their fills pass the
ground-truth check."""

from __future__ import annotations

from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

from fixtures.examples import load_example
from fixtures.fixture_files import ES_FILE, LOBSTER_STEM, needs_shared_data
from mbo_replay import load_dbn, load_lobster
from mbo_replay.checks.shadow import shadow_check
from mbo_replay.cli import main
from mbo_replay.driver import ReplayConfig, Strategy
from mbo_replay.loaders import ground_truth

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
LATENCIES = {"entry_latency": 50_000, "feed_latency": 20_000, "report_latency": 20_000}
LATENCY_ARGS = ["--latency-us", "50", "--feed-latency-us", "20", "--report-latency-us", "20"]


def example(name: str) -> ModuleType:
    return load_example(name)


def quoter() -> Strategy:
    strategy: Strategy = example("amend_quoter").AmendQuoter(size=100, max_position=300)
    return strategy


def joiner() -> Strategy:
    strategy: Strategy = example("queue_joiner").QueueJoiner(
        max_ahead=100, size=100, max_position=500
    )
    return strategy


def check_config() -> ReplayConfig:
    return ReplayConfig(**LATENCIES, record_marks=False, sample_marks=False, sample_queue=False)


@needs_shared_data
@pytest.mark.parametrize("make", [quoter, joiner], ids=["amend-quoter", "queue-joiner"])
def test_examples_trade_the_lobster_sample_and_pass_the_ground_truth_check(make):
    strategy: Any = make()
    checked = ground_truth.check_lobster(
        LOBSTER_STEM + "message_10.csv",
        LOBSTER_STEM + "orderbook_10.csv",
        strategy=strategy,
        config=check_config(),
    )
    assert checked.mismatches == 0 and checked.checked > 900
    run = checked.replay
    assert run is not None and run.summary.fills > 0
    if hasattr(strategy, "amends_sent"):
        assert strategy.amends_sent > 0 and strategy.results.get("lost_place", 0) > 0
        assert strategy.places_kept > 0  # kept a quote for its queue place
        assert any(order.amends for order in run.orders)
    # Both read their queue place: every order that rested was told where it stood.
    assert all(
        t.queue_ts_ns is not None for t in strategy.working.values() if t is not None and t.is_open
    )


@needs_shared_data
@pytest.mark.parametrize("make", [quoter, joiner], ids=["amend-quoter", "queue-joiner"])
def test_examples_on_the_es_sample_pass_the_ground_truth_check(make):
    checked = ground_truth.check_dbn(ES_FILE, strategy=make(), config=check_config())
    assert checked.mismatches == 0 and checked.checked > 100


@needs_shared_data
@pytest.mark.parametrize(
    "load",
    [lambda: load_lobster(LOBSTER_STEM + "message_10.csv"), lambda: load_dbn(ES_FILE)],
    ids=["aapl", "es"],
)
def test_the_fill_model_the_examples_trade_under_passes_the_shadow_check(load):
    # No fill the examples got (every rule on) is one the venue could not have made: no
    # shadow order behind a real one fills before the order ahead of it.
    checked = shadow_check(load(), sample=None)
    assert checked.checked > 0 and checked.passed


@pytest.mark.parametrize(
    ("name", "params"),
    [("amend_quoter.py:AmendQuoter", []), ("queue_joiner.py:QueueJoiner", ["max_ahead=30"])],
    ids=["amend-quoter", "queue-joiner"],
)
def test_examples_run_from_the_command_line(tmp_path, capsys, name, params):
    argv = [
        "demo",
        "--events",
        "20000",
        "--no-progress",
        "--strategy",
        str(EXAMPLES / name),
        *LATENCY_ARGS,
        "--multiplier",
        "50",
        "--currency",
        "USD",
    ]
    for param in params:
        argv += ["--param", param]
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "feed latency 20 us" in out and "instrument        SYNTH, 50 USD per price unit" in out
    assert " USD, fees " in out


@needs_shared_data
def test_the_amend_quoter_trades_the_lobster_sample_in_usd_from_the_command_line(capsys):
    argv = [
        "replay",
        LOBSTER_STEM + "message_10.csv",
        "--format",
        "lobster",
        "--no-progress",
        "--strategy",
        str(EXAMPLES / "amend_quoter.py:AmendQuoter"),
        "--param",
        "size=100",
        "--param",
        "max_position=300",
        *LATENCY_ARGS,
    ]
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "instrument        1 USD per price unit; a tick of one unit is 0.01 USD" in out
    assert "fills             0 " not in out


@pytest.mark.parametrize(
    ("extra", "expected"),
    [
        (["--latency-us", "50", "--cancel-latency-us", "5"], "entry latency 50 us, cancel 5 us"),
        (["--feed-latency-us", "7"], "feed latency 7 us"),
        (["--latency-series", "{series}"], "entry latency 10 to 30 us (series of 2 points)"),
        (["--latency-series", "feed={series}"], "feed latency 10 to 30 us (series of 2 points)"),
    ],
    ids=["cancel", "feed", "entry-series", "feed-series"],
)
def test_latency_options(tmp_path, capsys, extra, expected):
    series = tmp_path / "series.csv"
    series.write_text("2024-05-08T13:30:00Z,10\n2024-05-08T20:00:00Z,30\n")
    argv = ["demo", "--events", "3000", "--no-progress"]
    argv += [arg.format(series=series) for arg in extra]
    assert main(argv) == 0
    assert expected in capsys.readouterr().out


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (
            ["--latency-series", "{series}", "--latency-us", "5"],
            "give --latency-us, --latency-samples or an entry series, not two",
        ),
        (
            ["--latency-series", "feed={series}", "--feed-latency-us", "5"],
            "give --feed-latency-us or a feed series, not both",
        ),
        (
            ["--latency-series", "exit={series}"],
            "--latency-series 'exit={series}': unknown kind "
            "'exit', expected one of entry, cancel, modify, report, feed",
        ),
        (
            ["--latency-series", "{bad}"],
            "--latency-series: latency series '{bad}' line 2: time "
            "'1' is not after the line before (the series must be sorted by time)",
        ),
        (
            ["--latency-series", "{missing}"],
            "--latency-series '{missing}' does not exist or is not a file",
        ),
    ],
    ids=["entry-twice", "feed-twice", "unknown-kind", "unsorted", "missing"],
)
def test_bad_latency_options_exit_2_with_one_line(tmp_path, capsys, extra, message):
    series, bad, missing = tmp_path / "series.csv", tmp_path / "bad.csv", tmp_path / "no.csv"
    series.write_text("1,10\n2,30\n")
    bad.write_text("5,10\n1,30\n")
    names = {"series": series, "bad": bad, "missing": missing}
    argv = ["demo", "--events", "3000", "--no-progress", *[a.format(**names) for a in extra]]
    with pytest.raises(SystemExit) as caught:
        main(argv)
    assert caught.value.code == 2
    assert message.format(**names) in capsys.readouterr().err
