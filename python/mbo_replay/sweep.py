"""Sweeps: one strategy over a grid of parameters and several days, on any executor.

Each (parameters, source) pair is one task, run by a ``concurrent.futures.Executor``: a
process pool by default; Dask's ``Client.get_executor()`` or Ray's executor serve
beyond one machine. Tasks load their own data in the worker, so only small
descriptions travel; each returns the run's summary and fills, equal to a sequential
run of the same task.
"""

from __future__ import annotations

import ast
import contextlib
import dataclasses
import importlib
import itertools
import multiprocessing
import multiprocessing.connection
import os
import pickle
import select
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from concurrent.futures import Executor, Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal, Protocol, cast

from mbo_replay.blas_threads import pin_blas_threads
from mbo_replay.driver import Fill, ReplayConfig, ReplayTimeLimitExceeded, Summary, replay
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


def _stopped(
    stop: BaseException, results: list[SweepResult | SweepFailure | None]
) -> BaseException:
    """The interrupt to raise for an interrupted sweep: a KeyboardInterrupt (or, for SIGTERM,
    a SystemExit(143)) as before, of that exact type so that the process still ends as an
    interrupted one, whose ``results`` attribute holds the outcome of every task that had
    finished, in task order, None in the place of the others."""
    done = sum(r is not None for r in results)
    how = "interrupted" if isinstance(stop, KeyboardInterrupt) else "terminated"
    message = (
        f"sweep {how} after {done} of {len(results)} tasks had finished; their outcomes "
        "are in this exception's .results (None for the others)"
    )
    raised: BaseException
    if isinstance(stop, KeyboardInterrupt):
        raised = KeyboardInterrupt(message)
    else:
        raised = SystemExit(stop.code if isinstance(stop, SystemExit) else 143)
        raised.add_note(message)
    cast(Any, raised).results = results
    return raised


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


def run_point(
    task: SweepTask, timeout_s: float | None = None, in_own_process: bool = False
) -> SweepResult | SweepFailure:
    """Run one task and return its result, or a SweepFailure naming the task and the error.

    What a worker runs: the failure is returned, not raised, so that it reaches the caller
    as a value whatever the error holds. With ``timeout_s`` the run is stopped after that
    many seconds, in any thread: the replay by its time limit (``ReplayConfig.time_limit_s``,
    which also stops a strategy that catches BaseException once its callback returns), and
    where the task runs on a process's main thread, as in the default pool, its loading too
    (by a SIGALRM timer). ``in_own_process`` (the default pool's workers) ends the process
    itself when the task has not stopped ``HARD_STOP_GRACE_S`` after its limit (a callback
    that swallows every interrupt and never returns).
    """
    pin_blas_threads()  # wherever the task runs: this pool's workers, Dask's, Ray's
    source = _source_name(task.source)
    if timeout_s is not None:
        limit = task.config.time_limit_s
        if limit is None or limit > timeout_s:
            task = dataclasses.replace(
                task, config=dataclasses.replace(task.config, time_limit_s=timeout_s)
            )
        if in_own_process:
            _end_process_after(timeout_s + HARD_STOP_GRACE_S)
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
    except (_PointTimeout, ReplayTimeLimitExceeded):
        return SweepFailure(
            task.params, source, TimeoutError(f"did not finish within {timeout_s:g} s")
        )
    except Exception as error:
        return SweepFailure(task.params, source, _portable(error))
    finally:
        while _hard_stops:
            _hard_stops.pop().cancel()
        if timed:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)


# Seconds past its timeout after which a default pool's worker that is still running the
# task ends itself (exit status HARD_STOP_EXIT), and how its end is reported.
HARD_STOP_GRACE_S = 2.0
HARD_STOP_EXIT = 124


def _end_process_after(seconds: float) -> None:
    def end() -> None:
        os._exit(HARD_STOP_EXIT)

    timer = threading.Timer(seconds, end)
    timer.daemon = True
    timer.start()
    _hard_stops.append(timer)


# The hard stop of the task a worker runs now, cancelled once it returns.
_hard_stops: list[threading.Timer] = []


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
    leaves no process behind, nor does a parent killed outright. The interrupt is then
    raised here, KeyboardInterrupt, or SystemExit(143) for SIGTERM, whose ``results``
    attribute keeps the outcome of every task that had finished (None for the others). A
    task that kills its worker process (a crash, an exhausted memory) fails alone: the
    tasks it took down with the pool run again, each in a process of its own. The strategy
    class must be importable by the workers (defined in a module, not in a notebook or an
    ``exec``), which is checked first. A given executor is left running. Workers start by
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
        _check_importable(strategy)
        outcomes = _run_on_own_pool(tasks, timeout_s)
    failures = [o for o in outcomes if isinstance(o, SweepFailure)]
    if failures and errors == "raise":
        raise SweepError(failures, outcomes)
    return outcomes


def _collect(
    executor: Executor, tasks: list[SweepTask], timeout_s: float | None, is_own: bool = False
) -> list[SweepResult | SweepFailure]:
    """Every task's outcome, in task order. An interrupt while waiting is raised holding
    the outcomes finished by then (see ``_stopped``). ``is_own``: the executor is the
    sweep's own process pool (see ``run_point``)."""
    futures = [executor.submit(run_point, task, timeout_s, is_own) for task in tasks]
    try:
        return [_outcome(task, future) for task, future in zip(tasks, futures, strict=True)]
    except (KeyboardInterrupt, SystemExit) as stop:
        if hasattr(stop, "results"):
            raise
        finished = [
            _outcome(task, future) if future.done() and not future.cancelled() else None
            for task, future in zip(tasks, futures, strict=True)
        ]
        raise _stopped(stop, finished) from None


def _outcome(task: SweepTask, future: Future[Any]) -> SweepResult | SweepFailure:
    try:
        return future.result()  # type: ignore[no-any-return]
    except Exception as error:  # the executor lost the worker, or could not ship it
        return SweepFailure(task.params, _source_name(task.source), error)


def _run_on_own_pool(
    tasks: list[SweepTask], timeout_s: float | None
) -> list[SweepResult | SweepFailure]:
    workers = min(len(tasks), os.cpu_count() or 1)
    pin_blas_threads()  # before the workers start: they import numpy with one BLAS thread
    context = multiprocessing.get_context("forkserver")
    pool = ProcessPoolExecutor(
        max_workers=workers,
        mp_context=context,
        initializer=_worker_started,
        initargs=(os.getpid(),),
    )
    restore = _raise_on_sigterm()
    try:
        outcomes = _collect(pool, tasks, timeout_s, is_own=True)
        pool.shutdown(wait=True)
        # A worker that died took the pool down: every task unfinished then failed with
        # BrokenProcessPool. Each runs again in a process of its own, so that only the
        # tasks that kill their process fail.
        broken = [i for i, o in enumerate(outcomes) if _broke_pool(o)]
        if broken:
            _run_isolated(context, tasks, broken, outcomes, timeout_s, workers)
    except BaseException:
        _stop(pool)
        raise
    finally:
        restore()
    return outcomes


def _broke_pool(outcome: SweepResult | SweepFailure) -> bool:
    return isinstance(outcome, SweepFailure) and isinstance(outcome.error, BrokenProcessPool)


def _run_isolated(
    context: Any,
    tasks: list[SweepTask],
    indices: list[int],
    outcomes: list[Any],
    timeout_s: float | None,
    workers: int,
) -> None:
    """Run the tasks at ``indices`` each in a process of its own, ``workers`` at a time, and
    put their outcomes in ``outcomes``; a process that ends without one gives a
    BrokenProcessPool failure naming how it ended. Interrupted, raises the interrupt holding
    every outcome finished (see ``_stopped``)."""
    for i in indices:
        outcomes[i] = None
    running: dict[int, tuple[Any, Any]] = {}
    pending = list(indices)
    try:
        while pending or running:
            while pending and len(running) < workers:
                i = pending.pop(0)
                receive, send = context.Pipe(duplex=False)
                process = context.Process(
                    target=_isolated_task, args=(tasks[i], timeout_s, send, os.getpid())
                )
                process.start()
                send.close()
                running[i] = (process, receive)
            ready = multiprocessing.connection.wait(
                [receive for _, receive in running.values()], timeout=1.0
            )
            for i, (process, receive) in list(running.items()):
                if receive not in ready:
                    continue
                try:
                    outcomes[i] = receive.recv()
                except EOFError:  # ended without sending: the process died
                    process.join()
                    error: BaseException = BrokenProcessPool(
                        f"the worker process running this task ended abruptly "
                        f"({_ending(process.exitcode)})"
                    )
                    if process.exitcode == HARD_STOP_EXIT and timeout_s is not None:
                        error = TimeoutError(
                            f"did not finish within {timeout_s:g} s, nor stop when told to "
                            "(its worker process was ended)"
                        )
                    outcomes[i] = SweepFailure(
                        tasks[i].params, _source_name(tasks[i].source), error
                    )
                receive.close()
                process.join()
                del running[i]
    except BaseException as stop:
        for process, _ in running.values():
            process.kill()
            process.join()
        if isinstance(stop, KeyboardInterrupt | SystemExit):
            raise _stopped(stop, outcomes) from None
        raise


def _isolated_task(task: SweepTask, timeout_s: float | None, send: Any, sweep_pid: int) -> None:
    _worker_started(sweep_pid)
    send.send(run_point(task, timeout_s, in_own_process=True))
    send.close()


def _ending(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            return f"killed by {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"killed by signal {-exitcode}"
    return f"exit status {exitcode}"


def _worker_started(sweep_pid: int) -> None:
    """Worker setup: leave Ctrl-C to the parent, which stops the workers itself (so the
    terminal shows one message, not a traceback per worker), and die with the sweep's
    process, however it ends."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _die_with_parent()
    _end_with(sweep_pid)


def _end_with(sweep_pid: int) -> None:
    """End this worker, and the fork server that started it, once the sweep's process has
    ended (even killed outright). The worker's parent is the fork server, which outlives
    the sweep's process, so PR_SET_PDEATHSIG alone never fires: a thread waits on the
    sweep's process instead (a pidfd where Linux has them, else a check every second)."""
    try:
        handle: int | None = os.pidfd_open(sweep_pid)
    except ProcessLookupError:
        os._exit(1)  # gone already
    except (AttributeError, OSError):
        handle = None

    def wait_and_end() -> None:
        if handle is not None:
            select.select([handle], [], [])
        else:
            while _is_running(sweep_pid):
                time.sleep(1.0)
        server = os.getppid()
        if server not in (sweep_pid, 1):
            # The fork server serves this sweep's process alone; its other workers have
            # PR_SET_PDEATHSIG and go with it.
            with contextlib.suppress(OSError):
                os.kill(server, signal.SIGTERM)
        os._exit(1)

    threading.Thread(target=wait_and_end, name="sweep-parent-watch", daemon=True).start()


def _is_running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _check_importable(strategy: type | str) -> None:
    """Refuse, before any work, a strategy class that worker processes cannot import (they
    receive it by name): a class of a notebook, an interactive session or an ``exec``, or
    one defined inside a function. Raises ValueError naming the class and the remedies."""
    if isinstance(strategy, str):
        return
    reason = _why_not_importable(strategy)
    if reason is not None:
        raise ValueError(
            f"strategy class {strategy.__qualname__!r} cannot be sent to the sweep's worker "
            f"processes: {reason}; define it in a module the workers can import (a .py file), "
            "or pass an executor that runs in this process or ships classes by value "
            "(executor=concurrent.futures.ThreadPoolExecutor(), or a Dask client's "
            "get_executor())"
        )


def _why_not_importable(cls: type) -> str | None:
    module_name, qualname = cls.__module__, cls.__qualname__
    if "<locals>" in qualname:
        return "it is defined inside a function"
    if module_name == "__main__":
        path = getattr(sys.modules.get("__main__"), "__file__", None)
        if path is None:
            return "it is defined in __main__ of a notebook or an interactive session"
        # The workers run the main file anew, under another name: only what its top
        # level defines is there (not what an `if __name__ == "__main__":` block makes).
        if qualname.split(".")[0] not in _top_level_names(path):
            return f"{path} does not define it at its top level"
        return None
    try:
        found: Any = importlib.import_module(module_name)
        for part in qualname.split("."):
            found = getattr(found, part)
    except Exception:
        return f"it is not found as {module_name}.{qualname}"
    return None if found is cls else f"{module_name}.{qualname} is another class"


def _top_level_names(path: str) -> set[str]:
    try:
        tree = ast.parse(Path(path).read_text())
    except (OSError, SyntaxError, ValueError):
        return set()
    names: set[str] = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.Assign | ast.AnnAssign | ast.AugAssign):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names.update(t.id for t in targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.Import | ast.ImportFrom):
            names.update((a.asname or a.name).split(".")[0] for a in node.names)
    return names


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
