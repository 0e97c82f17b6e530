"""The queue-model check: its counts add up whatever the day, strategy, depth and model (a
property test); the orders replayed on order-level data fill as the strategy's own replay
filled them; the command line runs it on the shared samples and a generated day, writes its
plot, and refuses a level file, a bad model or parameter before any file is read."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from fixtures.fixture_files import ES_FILE, LOBSTER_STEM, needs_shared_data
from mbo_replay import replay
from mbo_replay.checks.queue_model import (
    EARLY,
    EXTRA,
    LATE,
    MATCHED,
    MISSING,
    check_queue_model,
    replay_orders,
    search_models,
)
from mbo_replay.cli import main
from mbo_replay.driver import ReplayConfig
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid
from mbo_replay.venue import QueueModel, new_venue

MS = 1_000_000

models = st.sampled_from(
    [
        QueueModel("risk-averse"),
        QueueModel("power", {"n": 0.5}),
        QueueModel("power", {"n": 4}),
        QueueModel("log", {"scale": 10}),
    ]
)


@settings(max_examples=25, deadline=None)
@given(
    seed=st.integers(1, 50),
    depth=st.sampled_from([10, 1, 0]),
    model=models,
    timer_ms=st.sampled_from([5, 50]),
    offset=st.sampled_from([0.5, 1.5]),
    latency_us=st.sampled_from([0, 80]),
)
def test_counts_add_up(
    seed: int, depth: int, model: QueueModel, timer_ms: int, offset: float, latency_us: int
) -> None:
    day = synthetic_day(seed, 4_000)
    config = ReplayConfig(entry_latency=latency_us * 1000)
    check = check_queue_model(
        day,
        lambda: QuoteAroundMid(offset_ticks=offset, timer_ns=timer_ms * MS),
        queue_model=model,
        config=config,
        depth=depth,
    )
    run = check.chosen
    c = run.counts
    exact = replay(day, QuoteAroundMid(offset_ticks=offset, timer_ns=timer_ms * MS), config)
    assert c[MATCHED] + c[EARLY] + c[LATE] + c[MISSING] == run.exact_lots
    assert run.exact_lots == sum(f.size for f in exact.fills)
    assert c[MATCHED] + c[EARLY] + c[LATE] + c[EXTRA] == run.level_lots
    assert len(run.lots) == run.exact_lots + c[EXTRA]
    assert sum(c.values()) == len(run.lots)
    assert 0.0 <= run.difference <= 1.0
    assert check.orders == len(exact.orders) and check.exact_run_fills == len(exact.fills)
    assert check.exact_pnl == pytest.approx(exact.summary.net_pnl)


def test_pnl_of_a_day_whose_book_ends_empty() -> None:
    # The book cleared after the last event: a position is valued at the last mid shown, as
    # the replay's summary values it, not at a mid of 0.
    day = synthetic_day(4, 20_000)

    def grown(column: np.ndarray, value: int) -> np.ndarray:
        return np.append(column, np.array([value], dtype=column.dtype))

    cleared = dataclasses.replace(
        day,
        ts_ns=grown(day.ts_ns, int(day.ts_ns[-1]) + 1),
        action=grown(day.action, ord("R")),
        side=grown(day.side, ord("N")),
        price_ticks=grown(day.price_ticks, 0),
        size=grown(day.size, 0),
        order_id=grown(day.order_id, 0),
        record_index=grown(day.record_index, len(day)),
    )
    check = check_queue_model(cleared, lambda: QuoteAroundMid(timer_ns=50 * MS))
    exact = replay(cleared, QuoteAroundMid(timer_ns=50 * MS))
    assert exact.summary.final_position != 0
    assert check.exact_pnl == pytest.approx(exact.summary.net_pnl)
    assert check.chosen.pnl == pytest.approx(check.exact_pnl, abs=50.0)


@pytest.mark.parametrize(
    "strategy",
    [lambda: QuoteAroundMid(timer_ns=20 * MS), lambda: JoinBestBid(timer_ns=7 * MS)],
    ids=["quote-mid", "join-bid"],
)
def test_orders_replayed_fill_as_the_strategy_run_did(strategy: object) -> None:
    day = synthetic_day(9, 30_000)
    result = replay(day, strategy(), entry_latency=60_000, report_latency=25_000)  # type: ignore[operator]
    fills = replay_orders(new_venue(), day, result.orders)
    assert sorted(fills.fills) == sorted(
        (f.client_id, f.ts_ns, f.price_ticks, f.size, f.side) for f in result.fills
    )


def test_search_runs_the_grid_with_the_chosen_model_first() -> None:
    names = [m.describe() for m in search_models(QueueModel("power", {"n": 7}))]
    assert names[0] == "power (n=7)" and "risk-averse" in names and "power (n=0.5)" in names
    assert [m.describe() for m in search_models(QueueModel())] == ["risk-averse"]
    day = synthetic_day(2, 20_000)
    check = check_queue_model(
        day, lambda: QuoteAroundMid(timer_ns=10 * MS), queue_model=QueueModel("log"), search=True
    )
    assert len(check.runs) == 6 and check.chosen.queue_model == QueueModel("log")
    rows = check.table_lines()
    assert any("log (scale=1000)" in row for row in rows)
    assert sum(row.startswith("* ") for row in rows) == 1


@needs_shared_data
@pytest.mark.parametrize(
    "args",
    [
        [str(ES_FILE), "--format", "dbn"],
        [LOBSTER_STEM + "message_10.csv", "--format", "lobster"],
    ],
    ids=["es-dbn", "aapl-lobster"],
)
def test_command_line_on_the_samples(
    args: list[str], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    plot = tmp_path / "search.png"
    status = main(
        [
            "check",
            "queue-model",
            *args,
            "--queue-model",
            "power",
            "--search",
            "--plot",
            str(plot),
            "--param",
            "timer_ns=10_000_000",
            "--no-progress",
        ]
    )
    out = capsys.readouterr().out
    assert status == 0
    assert "  fills           matched " in out and "search             7 models" in out
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--queue-model", "fifo"], "argument --queue-model: invalid choice: 'fifo'"),
        (
            ["--queue-model", "power", "--queue-param", "n=0"],
            "queue model power: n must be greater than 0 and at most 100, got 0",
        ),
        (["--queue-param", "x=1"], "queue model risk-averse has no parameter 'x' (it takes none)"),
        (["--queue-param", "n=fast"], "--queue-param n: expected a number, got 'fast'"),
        (["--depth", "300"], "argument --depth: must be from 0 to 255, got '300'"),
    ],
    ids=["unknown model", "out of range", "not a parameter", "not a number", "depth"],
)
def test_command_line_refuses_before_reading(
    extra: list[str], message: str, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    missing_is_fine = tmp_path / "never-read.dbn"
    missing_is_fine.write_bytes(b"not read")
    with pytest.raises(SystemExit) as exit_:
        main(["check", "queue-model", str(missing_is_fine), "--format", "dbn", *extra])
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err


def test_command_line_refuses_a_level_file(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    path = tmp_path / "levels.dbn"
    path.write_bytes(b"x")
    with pytest.raises(SystemExit):
        main(["check", "queue-model", str(path), "--format", "mbp10"])
    assert (
        "check queue-model needs order-level data (dbn, itch, lobster) to derive the level feed "
        "from, not --format mbp10" in capsys.readouterr().err
    )
