"""DataFrames and the Parquet folder: the summary's figures recomputed from the files alone."""

from __future__ import annotations

import json

import numpy as np
import pytest

from mbo_replay.driver import replay
from mbo_replay.driver.orders import FILL_RULES
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.outputs.parquet import write_outputs
from mbo_replay.strategies import QuoteAroundMid

pd = pytest.importorskip("pandas", reason="the tables need pandas (the frames extra)")
pytest.importorskip("pyarrow", reason="Parquet output needs pyarrow (the parquet extra)")

HORIZONS_NS = (100_000_000, 1_000_000_000, 10_000_000_000, 60_000_000_000)


@pytest.fixture(scope="module")
def day_result():
    day = synthetic_day(seed=5, n_events=40_000, duration_s=1_800)
    return replay(day, QuoteAroundMid(), entry_latency=50_000, maker_fee=-0.05, taker_fee=0.2)


@pytest.fixture(scope="module")
def folder(day_result, tmp_path_factory):
    out = tmp_path_factory.mktemp("out") / "run"
    write_outputs(day_result, out)
    return out


def test_summary_equals_figures_recomputed_from_the_parquet_files(day_result, folder):
    fills = pd.read_parquet(folder / "fills.parquet")
    orders = pd.read_parquet(folder / "orders.parquet")
    marks = pd.read_parquet(folder / "marks.parquet")
    summary = json.loads((folder / "summary.json").read_text())
    table = pd.read_parquet(folder / "summary.parquet").iloc[0]
    tick = summary["tick_size"]
    assert summary["fills"] == len(fills) > 100
    assert summary["maker_fills"] == (fills.liquidity == "maker").sum()
    assert summary["bought"] == fills.loc[fills.side == "B", "size"].sum()
    assert summary["sold"] == fills.loc[fills.side == "A", "size"].sum()
    assert summary["fees"] == pytest.approx(fills.fee.sum())
    sign = np.where(fills.side == "B", 1, -1)
    position = (sign * fills["size"]).sum()
    last_mid = marks.mid_ticks.dropna().iloc[-1]
    gross = ((-sign * fills["size"] * fills.price_ticks).sum() + position * last_mid) * tick
    assert summary["final_position"] == position
    assert summary["gross_pnl"] == pytest.approx(gross)
    assert summary["net_pnl"] == pytest.approx(gross - fills.fee.sum())
    pnl = np.concatenate([[0.0], marks.pnl.dropna().to_numpy()])
    assert summary["max_drawdown"] == pytest.approx((np.maximum.accumulate(pnl) - pnl).max())
    assert summary["turnover"] == pytest.approx((fills.price * fills["size"]).sum())
    arrived = orders.arrival_ns.notna()
    assert summary["fill_ratio"] == pytest.approx(
        orders.filled[arrived].sum() / orders["size"][arrived].sum()
    )
    assert summary["time_in_queue_s"] == pytest.approx(
        ((fills.ts_ns - fills.client_id.map(orders.set_index("client_id").arrival_ns)) / 1e9)[
            fills.liquidity == "maker"
        ].median()
    )

    # The mid each fill met and the mid after each horizon, looked up again with pandas.
    mids = marks.dropna(subset=["mid_ticks"])[["ts_ns", "mid_ticks"]]
    by_time = fills[["ts_ns", "liquidity"]].reset_index()
    met = {
        exact: pd.merge_asof(
            by_time.sort_values("ts_ns"), mids, on="ts_ns", allow_exact_matches=exact
        )
        .set_index("index")
        .mid_ticks.sort_index()
        for exact in (True, False)
    }
    reference = np.where(fills.liquidity == "maker", met[False], met[True])
    capture = np.nan_to_num(sign * (reference - fills.price_ticks) * fills["size"]) * tick
    assert summary["spread_capture"] == pytest.approx(capture.sum())
    assert summary["inventory_pnl"] == pytest.approx(gross - capture.sum())
    for horizon, name in zip(HORIZONS_NS, ("100ms", "1s", "10s", "1min"), strict=True):
        later = pd.DataFrame({"ts_ns": fills.ts_ns + horizon}).reset_index()
        mid = pd.merge_asof(later, mids, on="ts_ns").set_index("index").mid_ticks.sort_index()
        seen = (fills.ts_ns + horizon <= summary["last_ts_ns"]).to_numpy()
        markout = (sign * (mid - fills.price_ticks))[seen]
        mean = (markout * fills["size"][seen]).sum() / fills["size"][seen].sum()
        assert summary[f"markout_{name}_ticks"] == pytest.approx(mean)
        assert fills[f"markout_{name}"][seen].to_numpy() == pytest.approx(markout.to_numpy())
        assert table[f"markout_{name}_ticks"] == summary[f"markout_{name}_ticks"]
    assert table.net_pnl == summary["net_pnl"] == day_result.summary.net_pnl

    # Every fill names its rule; the count and PnL of each rule, recomputed from the fills
    # (each marked to the last mid), add up to the fills and the net PnL.
    assert set(fills.rule) <= set(FILL_RULES) and fills.rule.notna().all()
    for rule in FILL_RULES:
        mine = fills[fills.rule == rule]
        marked = (sign[fills.rule == rule] * mine["size"] * (last_mid - mine.price_ticks)).sum()
        assert summary[f"fills_{rule}"] == len(mine) == table[f"fills_{rule}"]
        assert summary[f"pnl_{rule}"] == pytest.approx(marked * tick - mine.fee.sum())
    assert sum(summary[f"pnl_{rule}"] for rule in FILL_RULES) == pytest.approx(summary["net_pnl"])
    assert summary["crossed_book_fills"] == fills.crossed_book.sum()


def test_frames_have_exchange_local_times_and_missing_values(day_result):
    fills = day_result.fills_frame()
    assert str(fills.time.dt.tz) == "America/New_York"
    assert fills.time.iloc[0] == pd.Timestamp(int(fills.ts_ns.iloc[0]), unit="ns", tz="UTC")
    assert fills.time.iloc[0].hour == 9  # the synthetic session opens at 09:30 New York
    orders = day_result.orders_frame()
    assert len(orders) == len(day_result.orders)
    resting = orders[orders.end_reason.isna()]
    assert resting.end_ns.isna().all() and resting.end.isna().all() and len(resting) > 0
    assert orders.price_ticks.dtype == "Int64" and orders.distance_ticks.notna().all()
    marks = day_result.marks_frame()
    assert (marks.ts_ns.diff().dropna() > 0).all()
    assert marks.pnl.iloc[-1] == pytest.approx(day_result.summary.net_pnl)


def test_empty_replay_writes_empty_tables(tmp_path):
    day = synthetic_day(seed=5, n_events=2_000, duration_s=60)
    result = replay(day, type("Idle", (), {})())
    write_outputs(result, tmp_path)
    assert len(pd.read_parquet(tmp_path / "fills.parquet")) == 0
    assert "markout_1s" in pd.read_parquet(tmp_path / "fills.parquet").columns
    assert json.loads((tmp_path / "summary.json").read_text())["markout_1s_ticks"] is None
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "fills.parquet",
        "marks.parquet",
        "orders.parquet",
        "queue.parquet",
        "summary.json",
        "summary.parquet",
    ]


def test_sweep_gives_one_tidy_row_per_grid_point_and_source():
    from mbo_replay.sweep import SweepResult, sweep_frame

    results = [
        SweepResult(
            {"size": s, "width": w},
            f"day-{d}",
            replay(
                synthetic_day(seed=d, n_events=3_000, duration_s=120), QuoteAroundMid(size=s)
            ).summary,
            (),
        )
        for s in (1, 2)
        for w in (0,)
        for d in (1, 2)
    ]
    frame = sweep_frame(results)
    assert list(frame.columns[:3]) == ["size", "width", "source"]
    assert len(frame) == 4 and frame.source.tolist() == ["day-1", "day-2"] * 2
    assert frame.net_pnl.tolist() == [r.summary.net_pnl for r in results]
    assert "markout_1s_ticks" in frame.columns
    assert "fills_trade_through" in frame.columns and "rule_fills" not in frame.columns
