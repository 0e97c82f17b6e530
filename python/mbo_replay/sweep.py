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
import pickle
import signal
import sys
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from concurrent.futures import Executor, ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal, Protocol

from mbo_replay.blas_threads import pin_blas_threads
from mbo_replay.driver import Fill, ReplayConfig, Summary, replay
from mbo_replay.loaders.formats import load_file
from mbo_replay.strategies import strategy_class


class Source(Protocol):
    """A day of events that a worker can load: ``name`` labels results, ``load`` reads it."""

    @property
    def name(self) -> str: ...

    def load(self) -> Any: ...


@dataclass(frozen=True)
class FileSource:
    """A file of any format the loaders read (``mbo_replay.loaders.formats.FORMATS``), read in
    the worker (``stock``: the ITCH stock, by symbol or locate)."""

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
        from mbo_replay.loaders.synthetic import synthetic_day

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


class SweepFailure:
    """A task that raised, timed out or lost its worker: its parameters, its source and
    the error (an exception that pickles; one that did not travels as a RuntimeError with
    its type and message)."""

    __slots__ = ("error", "params", "source")

    def __init__(self, params: Mapping[str, Any], source: str, error: BaseException) -> None:
        self.params = dict(params)
        self.source = source
        self.error = error

    def __reduce__(self) -> tuple[type, tuple[Mapping[str, Any], str, BaseException]]:
        return (type(self), (self.params, self.source, self.error))

    def __str__(self) -> str:
        return f"{_describe(self.params, self.source)}: {type(self.error).__name__}: {self.error}"

    def __repr__(self) -> str:
        return f"SweepFailure({self.params!r}, {self.source!r}, {self.error!r})"


class SweepError(RuntimeError):
    """Some tasks of a sweep failed; raised once every task has finished.

    ``failures`` lists them (in task order); ``results`` holds every task's outcome in
    task order, a SweepResult or a SweepFailure, so no finished run is lost.
    """

    def __init__(
        self, failures: Sequence[SweepFailure], results: Sequence[SweepResult | SweepFailure]
    ) -> None:
        self.failures = list(failures)
        self.results = list(results)
        shown = "; ".join(str(f) for f in self.failures[:3])
        more = len(self.failures) - 3
        super().__init__(
            f"{len(self.failures)} of {len(self.results)} sweep tasks failed: {shown}"
            + (f"; and {more} more" if more > 0 else "")
        )

    def __reduce__(self) -> tuple[type, tuple[list[SweepFailure], list[Any]]]:
        return (type(self), (self.failures, self.results))


def _describe(params: Mapping[str, Any], source: str) -> str:
    named = ", ".join(f"{k}={v!r}" for k, v in params.items())
    return f"grid point ({named}) on {source}"


class _PointTimeout(BaseException):
    """Raised by the timer in a worker; a BaseException, so that a strategy's ``except
    Exception`` cannot swallow it and the replay does not wrap it as a strategy failure."""


def grid(**axes: Sequence[Any]) -> list[dict[str, Any]]:
    """Every combination of the given parameter values: grid(a=[1, 2], b=[3]) gives
    [{"a": 1, "b": 3}, {"a": 2, "b": 3}]."""
    names = list(axes)
    return [dict(zip(names, values, strict=True)) for values in itertools.product(*axes.values())]


def run_task(task: SweepTask) -> SweepResult:
    """Run one task where it is called (in a worker, or here); raises what the run raises."""
    cls = strategy_class(task.strategy) if isinstance(task.strategy, str) else task.strategy
    result = replay(task.source.load(), cls(**task.params), task.config)
    return SweepResult(dict(task.params), task.source.name, result.summary, result.fills)


def run_point(task: SweepTask, timeout_s: float | None = None) -> SweepResult | SweepFailure:
    """Run one task and return its result, or a SweepFailure naming the task and the error.

    What a worker runs: the failure is returned, not raised, so that it reaches the caller
    as a value whatever the error holds. With ``timeout_s`` the run is stopped after that
    many seconds (where the task runs on a process's main thread, as in the default pool,
    by a SIGALRM timer; elsewhere the limit is not enforced).
    """
    pin_blas_threads()  # wherever the task runs: this pool's workers, Dask's, Ray's
    source = _source_name(task.source)
    timed = (
        timeout_s is not None
        and hasattr(signal, "setitimer")
        and threading.current_thread() is threading.main_thread()
    )
    previous: Any = None
    if timed:

        def expire(signum: int, frame: Any) -> None:
            raise _PointTimeout

        previous = signal.signal(signal.SIGALRM, expire)
        assert timeout_s is not None  # implied by timed
        signal.setitimer(signal.ITIMER_REAL, timeout_s)
    try:
        return run_task(task)
    except _PointTimeout:
        return SweepFailure(
            task.params, source, TimeoutError(f"did not finish within {timeout_s:g} s")
        )
    except Exception as error:
        return SweepFailure(task.params, source, _portable(error))
    finally:
        if timed:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)


def _source_name(source: Source) -> str:
    try:
        return str(source.name)
    except Exception:
        return repr(source)


def _portable(error: BaseException) -> BaseException:
    """``error`` if it survives pickling as itself, else a RuntimeError with its text."""
    try:
        copy = pickle.loads(pickle.dumps(error))
        if type(copy) is type(error) and str(copy) == str(error):
            return error
    except Exception:
        pass
    return RuntimeError(f"{type(error).__name__}: {error}")


def sweep(
    strategy: type | str,
    params: Iterable[Mapping[str, Any]],
    sources: Iterable[Source],
    *,
    config: ReplayConfig | None = None,
    executor: Executor | None = None,
    timeout_s: float | None = None,
    errors: Literal["raise", "return"] = "raise",
) -> list[SweepResult] | list[SweepResult | SweepFailure]:
    """Run ``strategy`` with every parameter set on every source; results in task order
    (parameter sets outermost).

    A task that fails does not stop the others. Once all have finished, any failure is
    raised as a SweepError that names each failed grid point and source and carries every
    result; with ``errors="return"`` the list holds a SweepFailure in the failed task's
    place instead. ``timeout_s`` limits each task's run (see ``run_point``); one that
    runs longer is a failure with a TimeoutError.

    Without ``executor`` a process pool with one worker per task (at most one per CPU)
    runs them and is shut down afterwards; Ctrl-C or SIGTERM stops its workers at once and
    leaves no process behind (the interrupt is then raised here: KeyboardInterrupt, or
    SystemExit(143) for SIGTERM). A given executor is left running. Workers start by
    forkserver, so a pool is safe beside threads such as Dask's.
    """
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    if timeout_s is not None and not timeout_s > 0:
        raise ValueError(f"timeout_s must be a positive number of seconds, got {timeout_s!r}")
    sources = list(sources)
    tasks = [
        SweepTask(strategy, dict(p), source, config or ReplayConfig())
        for p in params
        for source in sources
    ]
    if not tasks:
        return []
    if executor is not None:
        outcomes = _collect(executor, tasks, timeout_s)
    else:
        outcomes = _run_on_own_pool(tasks, timeout_s)
    failures = [o for o in outcomes if isinstance(o, SweepFailure)]
    if failures and errors == "raise":
        raise SweepError(failures, outcomes)
    return outcomes


def _collect(
    executor: Executor, tasks: list[SweepTask], timeout_s: float | None
) -> list[SweepResult | SweepFailure]:
    futures = [executor.submit(run_point, task, timeout_s) for task in tasks]
    outcomes: list[SweepResult | SweepFailure] = []
    for task, future in zip(tasks, futures, strict=True):
        try:
            outcomes.append(future.result())
        except Exception as error:  # the executor lost the worker, or could not ship it
            outcomes.append(SweepFailure(task.params, _source_name(task.source), error))
    return outcomes


def _run_on_own_pool(
    tasks: list[SweepTask], timeout_s: float | None
) -> list[SweepResult | SweepFailure]:
    workers = min(len(tasks), os.cpu_count() or 1)
    pin_blas_threads()  # before the workers start: they import numpy with one BLAS thread
    context = multiprocessing.get_context("forkserver")
    pool = ProcessPoolExecutor(max_workers=workers, mp_context=context, initializer=_worker_started)
    restore = _raise_on_sigterm()
    try:
        outcomes = _collect(pool, tasks, timeout_s)
    except BaseException:
        _stop(pool)
        raise
    finally:
        restore()
    pool.shutdown(wait=True)
    return outcomes


def _worker_started() -> None:
    """Worker setup: leave Ctrl-C to the parent, which stops the workers itself (so the
    terminal shows one message, not a traceback per worker), and die with the parent."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _die_with_parent()


def _die_with_parent() -> None:
    """Ask Linux to send SIGTERM to this process when its parent exits (PR_SET_PDEATHSIG),
    so that a parent killed outright leaves no worker behind. Elsewhere, nothing."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # 1 = PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _raise_on_sigterm() -> Callable[[], None]:
    """While the pool runs, turn SIGTERM into SystemExit(143) in the main thread, so the
    workers are stopped before the process ends; returns what restores the old handler."""
    if threading.current_thread() is not threading.main_thread():
        return lambda: None
    previous = signal.getsignal(signal.SIGTERM)
    if previous is not signal.SIG_DFL:
        return lambda: None  # the program handles SIGTERM itself

    def terminate(signum: int, frame: Any) -> None:
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, terminate)

    def restore() -> None:
        signal.signal(signal.SIGTERM, previous)

    return restore


def _stop(pool: ProcessPoolExecutor) -> None:
    """Stop a pool at once: drop the queued tasks, end the running workers, wait for them."""
    # The executor has no public way to end running workers before Python 3.14
    # (terminate_workers); its process table is the one handle on them.
    processes = list(getattr(pool, "_processes", {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(timeout=5)
        if process.is_alive():
            process.kill()
            process.join()


def sweep_frame(results: Sequence[SweepResult]) -> Any:
    """One tidy pandas table of a sweep: one row per grid point and source, with the
    parameters as columns, then ``source``, then every summary figure (``Summary.figures``:
    markouts as one ``markout_<horizon>_ticks`` column each, fills and PnL by rule). Needs
    pandas (the ``frames`` extra)."""
    from mbo_replay.outputs.frames import pandas

    pd = pandas()
    rows = [
        {**result.params, "source": result.source, **result.summary.figures()} for result in results
    ]
    return pd.DataFrame(rows)
