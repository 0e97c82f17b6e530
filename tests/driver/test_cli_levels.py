"""The command line on price-level files: MBP-10, MBP-1 and levels CSV files written from a
generated day (and the shared DBN sample) backtest whole and streamed under each queue
model, and the level options are refused, one line and exit status 2, where they do not
apply."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from fixtures.fixture_files import ES_FILE, needs_shared_data
from mbo_replay import load_dbn
from mbo_replay.cli import main
from mbo_replay.loaders.levels_csv import write_levels_csv
from mbo_replay.loaders.mbp import write_mbp
from mbo_replay.loaders.synthetic import synthetic_day

QUEUE_MODELS = [
    [],
    ["--queue-model", "risk-averse"],
    ["--queue-model", "power", "--queue-param", "n=3"],
    ["--queue-model", "log", "--queue-param", "scale=10"],
]
QUEUE_IDS = ["default", "risk-averse", "power", "log"]
STRATEGY = ["--strategy", "quote-mid", "--param", "timer_ns=20_000_000", "--latency-us", "30"]


@pytest.fixture(scope="module")
def level_files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, list[str]]:
    """Each level format's files of one generated day, as command-line arguments."""
    folder = tmp_path_factory.mktemp("levels")
    day = synthetic_day(4, 40_000)
    mbp10 = write_mbp(folder / "day.mbp10.dbn.zst", day, levels=10)
    mbp1 = write_mbp(folder / "day.mbp1.dbn.zst", day, levels=1)
    book, _ = write_levels_csv(folder / "day_book.csv", folder / "day_trades.csv", day)
    return {
        "mbp10": [str(mbp10), "--format", "mbp10"],
        "mbp1": [str(mbp1), "--format", "mbp1"],
        "levels-csv": [str(book), "--format", "levels-csv"],
    }


def summary(out: str) -> list[str]:
    """The summary lines, without the replay's timing."""
    keep = out[out.index("events replayed") :].splitlines()
    return [line for line in keep if not line.startswith("replay took")]


@pytest.mark.parametrize("queue", QUEUE_MODELS, ids=QUEUE_IDS)
@pytest.mark.parametrize("fmt", ["mbp10", "mbp1", "levels-csv"])
def test_level_files_backtest_whole_and_streamed(
    level_files: dict[str, list[str]],
    fmt: str,
    queue: list[str],
    capsys: pytest.CaptureFixture[str],
) -> None:
    args = ["replay", *level_files[fmt], *STRATEGY, *queue, "--no-progress"]
    assert main(args) == 0
    whole = capsys.readouterr().out
    assert main([*args, "--chunk-events", "5000"]) == 0
    streamed = capsys.readouterr().out
    assert summary(whole) == summary(streamed)
    name = queue[1] if queue else "risk-averse"
    assert re.search(rf"^queue model: {name}", whole, re.M)
    assert "  price levels    the feed shows " in whole
    fills = int(re.search(r"^fills\s+([\d,]+)", whole, re.M).group(1).replace(",", ""))  # type: ignore[union-attr]
    assert fills > 0


@needs_shared_data
@pytest.mark.parametrize("queue", QUEUE_MODELS, ids=QUEUE_IDS)
@pytest.mark.parametrize("levels", ["10", "1"])
def test_shared_sample_as_mbp_backtests(
    tmp_path: Path, levels: str, queue: list[str], capsys: pytest.CaptureFixture[str]
) -> None:
    path = write_mbp(tmp_path / f"es.mbp{levels}.dbn.zst", load_dbn(ES_FILE), levels=int(levels))
    args = ["replay", str(path), "--format", f"mbp{levels}", *STRATEGY, *queue, "--no-progress"]
    assert main(args) == 0
    out = capsys.readouterr().out
    assert main([*args, "--chunk-events", "700"]) == 0
    assert summary(capsys.readouterr().out) == summary(out)
    assert out.startswith(f"{path}: ESM4, ")
    assert "CDT" in out  # the dataset's zone is kept


def test_levels_csv_options(
    level_files: dict[str, list[str]], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    book = level_files["levels-csv"][0]
    trades = book.replace("_book", "_trades")
    args = [
        "replay",
        book,
        "--format",
        "levels-csv",
        "--trades",
        trades,
        "--lot-size",
        "1",
        "--levels",
        "5",
        "--time-column",
        "timestamp",
        *STRATEGY,
        "--no-progress",
    ]
    assert main(args) == 0
    assert "the feed shows 5 levels a side" in capsys.readouterr().out


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["--format", "dbn", "--queue-model", "power"],
            "--queue-model applies to price-level data (mbp10, mbp1, levels-csv); --format dbn "
            "gives every queue place exactly",
        ),
        (["--format", "mbp10", "--trades", "x.csv"], "--trades goes with --format levels-csv"),
        (["--format", "mbp1", "--lot-size", "0.1"], "--lot-size goes with --format levels-csv"),
        (
            ["--format", "levels-csv", "--trades", "missing.csv"],
            "--trades 'missing.csv' does not exist or is not a file",
        ),
        (
            ["--format", "mbp10", "--queue-model", "power", "--queue-param", "n=101"],
            "queue model power: n must be greater than 0 and at most 100, got 101",
        ),
        (
            ["--format", "mbp10", "--queue-param", "scale"],
            "--queue-param expects KEY=VALUE with KEY a name, got 'scale'",
        ),
    ],
    ids=["order data", "trades", "lot", "no trades file", "out of range", "no value"],
)
def test_level_options_refused_where_they_do_not_apply(
    tmp_path: Path, args: list[str], message: str, capsys: pytest.CaptureFixture[str]
) -> None:
    never_read = tmp_path / "never-read.bin"
    never_read.write_bytes(b"x")
    with pytest.raises(SystemExit) as exit_:
        main(["replay", str(never_read), *args])
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err


def test_a_level_file_read_as_the_wrong_schema(
    level_files: dict[str, list[str]], capsys: pytest.CaptureFixture[str]
) -> None:
    path = level_files["mbp1"][0]
    assert main(["replay", path, "--format", "mbp10", "--no-progress"]) == 2
    assert (
        capsys.readouterr().err
        == f"mbo-replay: error: {path}: header: the file's schema is MBP-1 (1 level a side), not "
        "MBP-10\n"
    )


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize(
    "example, params",
    [
        ("amend_quoter.py:AmendQuoter", ["--param", "max_position=5"]),
        ("queue_joiner.py:QueueJoiner", ["--param", "max_ahead=30"]),
    ],
    ids=["amend-quoter", "queue-joiner"],
)
def test_example_strategies_trade_level_data_with_triggers_and_feed_latency(
    level_files: dict[str, list[str]],
    example: str,
    params: list[str],
    capsys: pytest.CaptureFixture[str],
) -> None:
    args = [
        "replay",
        *level_files["mbp10"],
        "--strategy",
        str(EXAMPLES / example),
        *params,
        "--latency-us",
        "50",
        "--feed-latency-us",
        "20",
        "--report-latency-us",
        "20",
        "--queue-model",
        "power",
        "--no-progress",
    ]
    assert main(args) == 0
    first = capsys.readouterr().out
    assert main(args) == 0
    assert summary(capsys.readouterr().out) == summary(first)  # deterministic
    fills = int(re.search(r"^fills\s+([\d,]+)", first, re.M).group(1).replace(",", ""))  # type: ignore[union-attr]
    assert fills > 0
