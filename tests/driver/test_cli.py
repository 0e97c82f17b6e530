"""The command line: the demo, file replays, and clear errors for bad arguments."""

from __future__ import annotations

import csv
import re
import subprocess
import sys
from pathlib import Path

import pytest

from mbo_replay.cli import main
from mbo_replay.driver.orders import FILL_RULES

DATA = Path("/work/shared/data")
DBN_SAMPLE = DATA / "dbn" / "esm4-glbx-mdp3-20240508T000000-000002.mbo.dbn.zst"
LOBSTER_SAMPLE = DATA / "lobster" / "AAPL_2012-06-21_34200000_57600000_message_10.csv"


def test_demo_runs_as_a_module_and_prints_a_summary():
    done = subprocess.run(
        [sys.executable, "-m", "mbo_replay", "demo", "--events", "20000", "--no-progress"],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "demo: synthetic day (seed 7, 20000 events), SYNTH, tick 0.25"
    assert lines[1].startswith("data quality      20,000 venue events, 2024-05-08 09:30:00")
    assert any(
        line.startswith("strategy QuoteAroundMid: entry latency 50 us, report latency 20 us")
        for line in lines
    )
    assert "events replayed   20,000" in lines
    assert any(line.startswith("PnL (mark to mid) gross ") for line in lines)


def test_demo_writes_fills_and_report(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    fills, report = tmp_path / "fills.csv", tmp_path / "report.png"
    assert (
        main(
            [
                "demo",
                "--events",
                "20000",
                "--no-progress",
                "--fills",
                str(fills),
                "--report",
                str(report),
                "--maker-fee",
                "-0.1",
            ]
        )
        == 0
    )
    with fills.open() as text:
        rows = list(csv.DictReader(text))
    assert rows and set(rows[0]) == {
        "ts_ns",
        "time_local",
        "client_id",
        "side",
        "price_ticks",
        "price",
        "size",
        "liquidity",
        "fee",
        "rule",
        "crossed_book",
    }
    assert {row["rule"] for row in rows} <= set(FILL_RULES)
    assert float(rows[0]["fee"]) == -0.1 * int(rows[0]["size"])
    assert report.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"report written to {report}" in capsys.readouterr().out


@pytest.mark.parametrize(
    ("fmt", "path", "extra"),
    [("dbn", DBN_SAMPLE, []), ("lobster", LOBSTER_SAMPLE, ["--strategy", "quote-mid"])],
    ids=["dbn", "lobster"],
)
def test_replay_of_a_real_sample(fmt, path, extra, capsys):
    if not path.is_file():
        pytest.skip(f"sample data not available at {path}")
    assert (
        main(["replay", str(path), "--format", fmt, "--latency-us", "100", "--no-progress", *extra])
        == 0
    )
    out = capsys.readouterr().out
    assert out.startswith(f"{path}: ")
    assert "events replayed" in out


def test_lobster_sample_streamed_in_chunks_replays_as_loaded_whole(capsys):
    if not LOBSTER_SAMPLE.is_file():
        pytest.skip(f"sample data not available at {LOBSTER_SAMPLE}")
    argv = ["replay", str(LOBSTER_SAMPLE), "--format", "lobster", "--no-progress"]
    argv += ["--strategy", "quote-mid", "--latency-us", "50"]
    assert main(argv) == 0
    whole = capsys.readouterr().out
    assert main([*argv, "--chunk-events", "100"]) == 0
    streamed = capsys.readouterr().out
    assert streamed.startswith(f"{LOBSTER_SAMPLE}: streamed in chunks of 100 events, tick 0.01")
    summary = [line for line in whole.splitlines() if line.startswith(("orders ", "fills ", "PnL"))]
    assert len(summary) >= 2 and all(line in streamed.splitlines() for line in summary)
    # The data-quality report, gathered as the chunks replayed, is the whole run's but for
    # what needs the whole columns: the synthetic share and the shadow-order check.
    quality = whole[whole.index("data quality") : whole.index("strategy ")].splitlines()
    assert "  loader          executions 98" in " ".join(quality)
    assert "shadow orders   0 of 73 filled early (must be 0), 0 late" in whole
    whole_only = ("  shadow orders", "  LOBSTER book")
    assert all(line in streamed.splitlines() for line in quality if not line.startswith(whole_only))


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (
            ["demo", "--strategy", "nope"],
            "unknown strategy 'nope': expected one of join-bid, quote-mid, module:Class or "
            "path/to/file.py:Class",
        ),
        (
            ["demo", "--strategy", "no_such_module:Thing"],
            "strategy 'no_such_module:Thing': no module 'no_such_module' in the current folder "
            "or on the Python path",
        ),
        (
            ["demo", "--strategy", "mbo_replay.strategies:Nothing"],
            (
                "strategy 'mbo_replay.strategies:Nothing': module 'mbo_replay.strategies' has no class "
                "'Nothing'"
            ),
        ),
        (["demo", "--param", "size"], "--param expects KEY=VALUE with KEY a name, got 'size'"),
        (
            ["demo", "--events", "100", "--param", "sizes=2"],
            "strategy 'quote-mid' does not take these parameters",
        ),
        (
            ["demo", "--latency-us", "-5"],
            "argument --latency-us: must be a number from 0 to 86,400,000,000",
        ),
        (
            ["replay", "missing.dbn", "--format", "dbn"],
            "FILE 'missing.dbn' does not exist or is not a file",
        ),
        (["replay", "x.csv", "--format", "csv"], "argument --format: invalid choice: 'csv'"),
        (["replay", __file__], "its name does not say its format; give --format"),
    ],
    ids=[
        "unknown-name",
        "bad-module",
        "no-class",
        "param-without-value",
        "unknown-param",
        "negative-latency",
        "missing-file",
        "unknown-format",
        "no-format",
    ],
)
def test_bad_arguments_exit_with_status_2_and_a_clear_message(argv, message, capsys):
    with pytest.raises(SystemExit) as caught:
        main(argv)
    assert caught.value.code == 2
    assert message in capsys.readouterr().err


def test_replay_of_a_damaged_file_reports_the_loader_error(tmp_path, capsys):
    broken = tmp_path / "broken.dbn"
    broken.write_bytes(b"DBN\x01garbage")
    assert main(["replay", str(broken), "--format", "dbn", "--no-progress"]) == 2
    assert capsys.readouterr().err.startswith(f"mbo-replay: error: {broken}: ")


def test_strategy_failure_exits_with_status_1(capsys):
    # (A bad parameter of a built-in strategy is refused before the replay, with status 2.)
    argv = ["demo", "--events", "2000", "--no-progress", "--strategy", "sweep_faults:FailsWhen"]
    assert main([*argv, "--param", "fail='raise'"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("mbo-replay: strategy 'FailsWhen' failed in on_start")
    assert err.rstrip().endswith("ZeroDivisionError: boom")


@pytest.mark.parametrize(
    ("text", "extra", "status", "expected"),
    [
        ("20\n35.5\n80\n", [], 0, "entry latency 20 to 80 us (sampled)"),
        ("20\nfast\n", [], 2, "--latency-samples: value 2 of "),
        ("", [], 2, "holds no values"),
        ("20\n", ["--latency-us", "5"], 2, "give --latency-us or --latency-samples, not both"),
    ],
    ids=["samples", "not-a-number", "empty", "both-given"],
)
def test_latency_samples_from_a_file(tmp_path, capsys, text, extra, status, expected):
    samples = tmp_path / "latency.txt"
    samples.write_text(text)
    argv = ["demo", "--events", "3000", "--no-progress", "--latency-samples", str(samples), *extra]
    if status == 0:
        assert main(argv) == 0
        assert expected in capsys.readouterr().out
    else:
        with pytest.raises(SystemExit) as caught:
            main(argv)
        assert caught.value.code == status
        assert expected in capsys.readouterr().err


def test_strategy_by_module_and_class_with_parameters(capsys):
    argv = [
        "demo",
        "--events",
        "20000",
        "--no-progress",
        "--strategy",
        "mbo_replay.strategies:JoinBestBid",
        "--param",
        "size=2",
        "--param",
        "max_position=4",
    ]
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "strategy JoinBestBid: " in out
    largest = int(re.search(r"largest (\d+)", out).group(1))
    assert 0 < largest <= 4


STRATEGY_FILE = """
from mbo_replay import Strategy

class Idle(Strategy):
    pass
"""

# Each case: files written into the current folder, the --strategy value, and the message of
# the error (None: the replay runs).
STRATEGY_SOURCES = {
    "file path": ({"idle_by_path.py": STRATEGY_FILE}, "./idle_by_path.py:Idle", None),
    "module in the current folder": ({"idle_in_cwd.py": STRATEGY_FILE}, "idle_in_cwd:Idle", None),
    "missing file": ({}, "./nowhere.py:Idle", "file './nowhere.py' does not exist"),
    "file without the class": (
        {"idle_other.py": STRATEGY_FILE},
        "idle_other.py:Busy",
        "file 'idle_other.py' has no class 'Busy'",
    ),
    "syntax error": (
        {"broken_strategy.py": "class Idle(\n"},
        "broken_strategy.py:Idle",
        "loading 'broken_strategy.py' failed: SyntaxError: '(' was never closed (line 1)",
    ),
    "module raising while it loads": (
        {"raising_strategy.py": "import json\njson.loads('{')\n"},
        "raising_strategy:Idle",
        "importing 'raising_strategy' failed: JSONDecodeError: Expecting property name",
    ),
}


@pytest.mark.parametrize(
    ("files", "name", "error"), STRATEGY_SOURCES.values(), ids=STRATEGY_SOURCES.keys()
)
def test_strategy_from_a_file_or_the_current_folder_checked_before_loading(
    tmp_path, monkeypatch, capsys, files, name, error
):
    for file_name, text in files.items():
        (tmp_path / file_name).write_text(text)
    monkeypatch.chdir(tmp_path)
    # A damaged data file: a strategy error must be reported before the file is read.
    data = tmp_path / "bad.dbn"
    data.write_bytes(b"not dbn")
    argv = ["replay", str(data), "--format", "dbn", "--strategy", name, "--no-progress"]
    if error is None:
        assert main(argv) == 2
        assert "not a DBN file" in capsys.readouterr().err
        return
    with pytest.raises(SystemExit) as caught:
        main(argv)
    assert caught.value.code == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and err[1].startswith(f"mbo-replay: error: strategy {name!r}: {error}")


def test_progress_bar_shows_rows_and_speed():
    import io

    from mbo_replay.progress import ProgressBar

    stream = io.StringIO()
    bar = ProgressBar(stream, interval_s=0.0, force=True)
    bar(500, 1000)
    bar(1000, 1000)
    bar.close()
    lines = stream.getvalue().split("\r")
    assert lines[1].startswith("[###############...............] 500/1,000 events, ")
    assert lines[2].startswith("[##############################] 1,000/1,000 events, ")
    assert lines[2].endswith(" M events/s\n")
    assert ProgressBar(io.StringIO()) is not None  # not a terminal: draws nothing


def test_fill_rules_can_be_made_stricter(capsys):
    fills = []
    for flags, line in (
        ([], None),
        (["--no-crossing"], "fill model: crossing off"),
        (["--no-trade-through", "--no-crossing"], "fill model: trade-through, crossing off"),
    ):
        assert main(["demo", "--events", "20000", "--no-progress", *flags]) == 0
        out = capsys.readouterr().out.splitlines()
        assert (line in out) if line else not any(x.startswith("fill model:") for x in out)
        fills.append(
            int(next(x for x in out if x.startswith("fills ")).split()[1].replace(",", ""))
        )
    assert fills[0] > fills[1] > fills[2]


def _itch_day(path: Path) -> Path:
    from fixtures.fixture_files import itch_message as msg

    rows = [msg("R", 13, 0, "AAPL"), msg("R", 14, 0, "MSFT")]
    for i in range(200):  # a bid and an ask a tick apart, executed and renewed
        t = 1_000 * (i + 1)
        rows += [
            msg("A", 13, t, 2 * i + 1, "B", 10, "AAPL", 1_000_000),
            msg("A", 13, t + 1, 2 * i + 2, "S", 10, "AAPL", 1_000_100),
            msg("A", 14, t + 2, 10_000 + i, "B", 5, "MSFT", 500_000),
            msg("E", 13, t + 500, 2 * i + 1, 10, i),
            msg("D", 13, t + 600, 2 * i + 2),
        ]
    path.write_bytes(b"".join(rows))
    return path


def test_itch_days_replay_by_stock_one_after_another(tmp_path, capsys):
    day = _itch_day(tmp_path / "day.itch")
    argv = ["replay", str(day), str(day), "--format", "itch", "--stock", "AAPL", "--no-progress"]
    assert main([*argv, "--strategy", "join-bid"]) == 0
    out = capsys.readouterr().out
    # 200 x 4 rows of AAPL per day, and the clear and phase rows that start the second day
    assert out.startswith("2 files: AAPL, 1,602 events, tick 0.01")
    assert "events replayed   1,602" in out
    assert main(["replay", str(day), "--format", "itch", "--no-progress"]) == 2
    assert "orders of several stocks (locates 13 (AAPL), 14 (MSFT))" in capsys.readouterr().err
    # Streamed in chunks, the same replay: the same orders, fills and PnL.
    assert main([*argv, "--strategy", "join-bid", "--chunk-events", "100"]) == 0
    streamed = capsys.readouterr().out
    assert streamed.startswith("2 files: AAPL, streamed in chunks of 100 events, tick 0.01")
    summary = [line for line in out.splitlines() if line.startswith(("orders ", "fills ", "PnL"))]
    assert summary and all(line in streamed.splitlines() for line in summary)
