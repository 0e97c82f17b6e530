"""Sweeps give the results of sequential runs, on a process pool and on a Dask cluster."""

from __future__ import annotations

import os

import pytest
from mbo_replay.driver import ReplayConfig
from mbo_replay.strategies import QuoteAroundMid
from mbo_replay.sweep import SweepTask, SyntheticSource, grid, run_task, sweep

# The sweep itself is pure Python; under the sanitizer runtime every worker process would
# also have to pass the leak check at exit, which Dask's and the pool's do not promise.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="worker processes are not run under the sanitizer runtime",
)

SOURCES = [
    SyntheticSource(1, 15_000, duration_s=1_200),
    SyntheticSource(2, 15_000, duration_s=1_200),
]
PARAMS = grid(offset_ticks=[0.5, 1.5], max_position=[3], timer_ns=[100_000_000])
# Sampled latencies: equal results need each run to draw them from its own seeded generator.
CONFIG = ReplayConfig(entry_latency=[10_000, 40_000, 90_000], report_latency=5_000, seed=4)


@pytest.fixture(scope="module")
def sequential():
    return [run_task(SweepTask(QuoteAroundMid, p, s, CONFIG)) for p in PARAMS for s in SOURCES]


def test_grid_is_every_combination():
    assert grid(a=[1, 2], b=["x"]) == [{"a": 1, "b": "x"}, {"a": 2, "b": "x"}]
    assert grid() == [{}]


def test_process_pool_sweep_equals_sequential_runs(sequential):
    results = sweep(QuoteAroundMid, PARAMS, SOURCES, config=CONFIG)
    assert [(r.params, r.source) for r in results] == [(p, s.name) for p in PARAMS for s in SOURCES]
    assert all(r.summary.fills > 0 for r in results)
    assert results == sequential


def test_dask_cluster_sweep_equals_sequential_runs(sequential):
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        # The strategy named by text, as a user on another machine would pass it.
        results = sweep("quote-mid", PARAMS, SOURCES, config=CONFIG, executor=client.get_executor())
    assert results == sequential


def test_file_sources_load_in_the_workers():
    from pathlib import Path

    path = Path("/work/shared/data/dbn/esm4-glbx-mdp3-20240508T000000-000002.mbo.dbn.zst")
    if not path.is_file():
        pytest.skip(f"sample data not available at {path}")
    from mbo_replay.sweep import FileSource

    source = FileSource(str(path), "dbn")
    tasks = grid(size=[1, 2])
    results = sweep("join-bid", tasks, [source], config=ReplayConfig(entry_latency=1_000))
    assert [(r.params, r.source, r.summary.events) for r in results] == [
        ({"size": 1}, path.name, 13_786),
        ({"size": 2}, path.name, 13_786),
    ]


def test_itch_file_sources_choose_the_stock(tmp_path):
    from mbo_replay.sweep import FileSource
    from test_cli import _itch_day

    day = _itch_day(tmp_path / "day.itch")
    sources = [FileSource(str(day), "itch", stock="AAPL"), FileSource(str(day), "itch", stock="14")]
    results = sweep("join-bid", grid(size=[1]), sources, config=ReplayConfig(entry_latency=1_000))
    assert [(r.source, r.summary.events) for r in results] == [("day.itch", 800), ("day.itch", 200)]
