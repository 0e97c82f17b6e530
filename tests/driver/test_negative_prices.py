"""An instrument whose prices are negative (a calendar spread): nothing may read a
negative price as "no level". The same day shifted below zero must give the same orders,
fills and PnL, with every price shifted."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from fixtures.fixture_files import mbo, write_dbn
from mbo_replay import load_dbn
from mbo_replay.cli import main
from mbo_replay.driver import replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid

SHIFT = 30_000  # ticks: the synthetic day's prices (about 20,000) end up near -10,000


@pytest.mark.parametrize(
    "make",
    [lambda: QuoteAroundMid(timer_ns=50_000_000), lambda: JoinBestBid(timer_ns=50_000_000)],
    ids=["quote-mid", "join-bid"],
)
def test_a_day_below_zero_replays_like_the_same_day_above(make, tmp_path) -> None:
    day = synthetic_day(5, 40_000, duration_s=1_800)
    below = dataclasses.replace(day, price_ticks=day.price_ticks - SHIFT)
    assert below.price_ticks.max() < 0
    up, down = (replay(cols, make(), entry_latency=20_000) for cols in (day, below))
    assert up.summary.fills > 0
    assert [dataclasses.replace(f, price_ticks=f.price_ticks - SHIFT) for f in up.fills] == list(
        down.fills
    )
    # PnL does not depend on where zero is: cash and the marked position shift alike.
    # Everything but the traded value, which follows the price level, is the same.
    assert dataclasses.replace(down.summary, turnover=0) == dataclasses.replace(
        up.summary, turnover=0
    )
    assert np.array_equal(down.mark_sum_ticks, up.mark_sum_ticks - 2 * SHIFT)
    down.write_fills_csv(tmp_path / "fills.csv")
    assert ",-" in (tmp_path / "fills.csv").read_text().splitlines()[1]


def test_negative_prices_load_and_replay_from_the_command_line(tmp_path, capsys) -> None:
    rows = [
        mbo("A", "B", "-1.25", 5, 1),
        mbo("A", "A", "-0.75", 5, 2),
        mbo("A", "B", "-1.50", 5, 3),
        *(mbo("A", "B", "-1.25", 1, 10 + i) for i in range(3)),
        mbo("F", "B", "-1.25", 5, 1, flags=0),
        mbo("C", "B", "-1.25", 5, 1),
        mbo("F", "B", "-1.25", 3, 10, flags=0),
        mbo("C", "B", "-1.25", 1, 10),
        mbo("F", "B", "-1.25", 1, 11, flags=0),
        mbo("C", "B", "-1.25", 1, 11),
    ]
    path = write_dbn(tmp_path / "spread.dbn.zst", rows)
    cols = load_dbn(path)
    assert (str(cols.tick_size), cols.price_ticks[:3].tolist()) == ("0.25", [-5, -3, -6])
    fills = tmp_path / "fills.csv"
    argv = ["replay", str(path), "--format", "dbn", "--no-progress", "--fills", str(fills)]
    assert main([*argv, "--param", "timer_ns=1"]) == 0
    out = capsys.readouterr().out
    assert "2 sent" in out and "fills             1 (1 maker" in out
    assert fills.read_text().splitlines()[1].split(",")[4:6] == ["-5", "-1.25"]
