"""Sweeps: one strategy over a grid of parameters and several days, on any executor.

Each (parameters, source) pair is one task, run by a ``concurrent.futures.Executor``: a
process pool by default; Dask's ``Client.get_executor()`` or Ray's executor serve
beyond one machine. Tasks load their own data in the worker, so only small
descriptions travel; each returns the run's summary and fills, equal to a sequential
run of the same task.
"""

from __future__ import annotations

import itertools
import multiprocessing
import os
from collections.abc import Iterable, Mapping, Sequence
from concurrent.futures import Executor, ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol

from mbo_replay.driver import Fill, ReplayConfig, Summary, replay
from mbo_replay.files import load_file
from mbo_replay.strategies import strategy_class


class Source(Protocol):
    """A day of events that a worker can load: ``name`` labels results, ``load`` reads it."""

    @property
    def name(self) -> str: ...

    def load(self) -> Any: ...


@dataclass(frozen=True)
class FileSource:
    """A DBN, ITCH or LOBSTER file, read with the package's loaders in the worker
    (``stock``: the ITCH stock, by symbol or locate)."""

    path: str
    format: str
    tick_size: str | None = None
    stock: str | None = None

    @property
    def name(self) -> str:
        return Path(self.path).name

    def load(self) -> Any:
        return load_file(self.path, self.format, tick_size=self.tick_size, stock=self.stock)


@dataclass(frozen=True)
class SyntheticSource:
    """A synthetic day, generated in the worker from its seed."""

    seed: int
    n_events: int = 300_000
    duration_s: float = 6.5 * 3600

    @property
    def name(self) -> str:
        return f"synthetic-{self.seed}"

    def load(self) -> Any:
        from mbo_replay.synthetic import synthetic_day

        return synthetic_day(self.seed, self.n_events, duration_s=self.duration_s)


@dataclass(frozen=True)
class SweepTask:
    """One replay of a sweep. ``strategy`` is a class importable by the workers, or its
    "module:Class" / built-in name."""

    strategy: type | str
    params: Mapping[str, Any]
    source: Source
    config: ReplayConfig = field(default_factory=ReplayConfig)


@dataclass(frozen=True)
class SweepResult:
    """What one task gave: its parameters, its source, the summary and every fill."""

    params: Mapping[str, Any]
    source: str
    summary: Summary
    fills: tuple[Fill, ...]


def grid(**axes: Sequence[Any]) -> list[dict[str, Any]]:
    """Every combination of the given parameter values: grid(a=[1, 2], b=[3]) gives
    [{"a": 1, "b": 3}, {"a": 2, "b": 3}]."""
    names = list(axes)
    return [dict(zip(names, values, strict=True)) for values in itertools.product(*axes.values())]


def run_task(task: SweepTask) -> SweepResult:
    """Run one task where it is called (in a worker, or here)."""
    cls = strategy_class(task.strategy) if isinstance(task.strategy, str) else task.strategy
    result = replay(task.source.load(), cls(**task.params), task.config)
    return SweepResult(dict(task.params), task.source.name, result.summary, result.fills)


def sweep(
    strategy: type | str,
    params: Iterable[Mapping[str, Any]],
    sources: Iterable[Source],
    *,
    config: ReplayConfig | None = None,
    executor: Executor | None = None,
) -> list[SweepResult]:
    """Run ``strategy`` with every parameter set on every source; results in task order
    (parameter sets outermost).

    Without ``executor`` a process pool with one worker per task (at most one per CPU)
    runs them and is shut down afterwards; a given executor is left running. Workers
    start by forkserver, so a pool is safe beside threads such as Dask's.
    """
    sources = list(sources)
    tasks = [
        SweepTask(strategy, dict(p), source, config or ReplayConfig())
        for p in params
        for source in sources
    ]
    if not tasks:
        return []
    if executor is not None:
        return _collect(executor, tasks)
    workers = min(len(tasks), os.cpu_count() or 1)
    context = multiprocessing.get_context("forkserver")
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        return _collect(pool, tasks)


def _collect(executor: Executor, tasks: list[SweepTask]) -> list[SweepResult]:
    futures = [executor.submit(run_task, task) for task in tasks]
    return [future.result() for future in futures]
