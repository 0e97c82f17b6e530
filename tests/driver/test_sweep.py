"""Sweeps give the results of sequential runs, on a process pool and on a Dask cluster;
failed, hanging and interrupted tasks cost no other result and leave no process behind."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from mbo_replay.driver import ReplayConfig
from mbo_replay.strategies import QuoteAroundMid
from mbo_replay.sweep import FileSource, SweepTask, SyntheticSource, grid, run_task, sweep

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
    # The dashboard on a free port: None still takes the default 8787, which another
    # process on a shared machine may hold.
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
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


FAULTS = {
    "raises in a callback": ({"fail": "raise"}, "StrategyError", "ZeroDivisionError: boom"),
    "constructor raises": ({"fail": "init"}, "ValueError", "bad parameters"),
    "error that does not pickle": ({"fail": "unpicklable"}, "StrategyError", "LockedError"),
    "hangs past the timeout": ({"fail": "hang"}, "TimeoutError", "did not finish within 3 s"),
}
SMALL = SyntheticSource(3, 5_000, duration_s=600)


def test_failed_points_are_named_and_cost_no_other_result(tmp_path):
    from sweep_faults import FailsWhen

    from mbo_replay.sweep import FileSource, SweepError

    damaged = tmp_path / "damaged.dbn"
    damaged.write_bytes(b"DBN\x02garbage")
    params = [{}, *(p for p, _, _ in FAULTS.values())]
    sources = [SMALL, FileSource(str(damaged), "dbn")]
    with pytest.raises(SweepError) as caught:
        sweep(FailsWhen, params, sources, timeout_s=3)
    error = caught.value
    outcomes = error.results
    assert len(outcomes) == len(params) * 2
    good = outcomes[0]
    assert good == run_task(SweepTask(FailsWhen, {}, SMALL, ReplayConfig()))
    # Every point fails on the damaged file, naming it and its place.
    for outcome in outcomes[1::2]:
        assert type(outcome.error).__name__ == "DataFormatError"
        assert str(outcome).startswith(
            f"grid point ({', '.join(f'{k}={v!r}' for k, v in outcome.params.items())}) on damaged.dbn: DataFormatError: {damaged}: header:"
        )
    for (point, kind, text), outcome in zip(FAULTS.values(), outcomes[2::2], strict=True):
        assert (outcome.params, outcome.source) == (point, SMALL.name)
        assert type(outcome.error).__name__ == kind and text in str(outcome.error)
    assert len(error.failures) == 9
    assert "9 of 10 sweep tasks failed: grid point () on damaged.dbn: DataFormatError" in str(error)
    # errors="return" gives the same outcomes as a list.
    returned = sweep(FailsWhen, [{"fail": "raise"}, {}], [SMALL], errors="return")
    assert [type(o).__name__ for o in returned] == ["SweepFailure", "SweepResult"]


@pytest.mark.parametrize(
    ("signum", "status"),
    [(signal.SIGINT, -signal.SIGINT), (signal.SIGTERM, 143), (signal.SIGKILL, -signal.SIGKILL)],
    ids=["ctrl-c", "sigterm", "kill -9"],
)
def test_interrupt_stops_the_workers_and_leaves_no_process(tmp_path, signum, status):
    script = Path(__file__).with_name("sweep_interrupted.py")
    env = {**os.environ, "SWEEP_PIDS": str(tmp_path)}
    child = subprocess.Popen(
        [sys.executable, str(script)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
        assert child.stdout.readline() == b"started\n"
        child.send_signal(signum)
        _, stderr = child.communicate(timeout=30)
    finally:
        child.kill()
    # Ctrl-C ends the script by the KeyboardInterrupt it does not catch (Python then exits
    # by SIGINT); SIGTERM by SystemExit(143); kill -9 at once, and the helper processes
    # must notice.
    assert child.returncode == status, stderr.decode()
    workers = [int(p.name) for p in tmp_path.iterdir()]
    helpers = {int(p.read_text()) for p in tmp_path.iterdir()}  # the forkserver
    deadline = time.monotonic() + 10
    left = workers + sorted(helpers)
    while left and time.monotonic() < deadline:
        left = [pid for pid in left if _alive(pid)]
        time.sleep(0.05)
    assert left == []


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is dead; it only waits for its parent to reap it.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except FileNotFoundError:
        return False


def test_itch_file_sources_choose_the_stock(tmp_path):
    from test_cli import _itch_day

    from mbo_replay.sweep import FileSource

    day = _itch_day(tmp_path / "day.itch")
    sources = [FileSource(str(day), "itch", stock="AAPL"), FileSource(str(day), "itch", stock="14")]
    results = sweep("join-bid", grid(size=[1]), sources, config=ReplayConfig(entry_latency=1_000))
    assert [(r.source, r.summary.events) for r in results] == [("day.itch", 800), ("day.itch", 200)]


def test_a_task_that_kills_its_worker_fails_alone():
    from sweep_faults import FailsWhen

    from mbo_replay.sweep import SweepResult

    outcomes = sweep(FailsWhen, [{}, {"fail": "die"}, {}], [SMALL], errors="return")
    expected = run_task(SweepTask(FailsWhen, {}, SMALL, ReplayConfig()))
    assert [type(o).__name__ for o in outcomes] == ["SweepResult", "SweepFailure", "SweepResult"]
    assert all(o == expected for o in outcomes if isinstance(o, SweepResult))
    failure = outcomes[1]
    assert type(failure.error).__name__ == "BrokenProcessPool"
    assert str(failure.error) == (
        "the worker process running this task ended abruptly (killed by SIGKILL)"
    )


def test_an_interrupted_sweep_keeps_what_had_finished():
    import threading
    from concurrent.futures import ThreadPoolExecutor

    from mbo_replay.strategies import JoinBestBid
    from mbo_replay.sweep import SweepResult

    release = threading.Event()

    class Waits(JoinBestBid):
        def __init__(self, wait: bool = False) -> None:
            super().__init__()
            self.wait = wait

        def on_start(self, ctx):  # type: ignore[no-untyped-def]
            if self.wait:
                release.wait(30)
            super().on_start(ctx)

    class InterruptedWhenOneIsDone(ThreadPoolExecutor):
        """Presses Ctrl-C once the second task has finished, while the first still runs."""

        def submit(self, fn, /, *args, **kwargs):  # type: ignore[no-untyped-def, override]
            future = super().submit(fn, *args, **kwargs)
            if args[0].params == {}:
                main = threading.main_thread().ident
                assert main is not None
                future.add_done_callback(lambda _: signal.pthread_kill(main, signal.SIGINT))
            return future

    with InterruptedWhenOneIsDone(2) as pool:
        try:
            with pytest.raises(KeyboardInterrupt) as caught:
                sweep(Waits, [{"wait": True}, {}], [SMALL], executor=pool)
        finally:
            release.set()
    assert type(caught.value) is KeyboardInterrupt  # the process still ends as interrupted
    first, second = caught.value.results
    assert first is None and isinstance(second, SweepResult) and second.params == {}
    assert str(caught.value) == (
        "sweep interrupted after 1 of 2 tasks had finished; their outcomes are in this "
        "exception's .results (None for the others)"
    )


class _Nested:
    class Strategy(QuoteAroundMid):
        pass


def _local_class():
    class Local(QuoteAroundMid):
        pass

    return Local


def _exec_class():
    names: dict = {}
    exec("class Executed(QuoteAroundMid):\n    pass\n", {"QuoteAroundMid": QuoteAroundMid}, names)
    return names["Executed"]


# Each case: what makes the class, and why the workers cannot import it.
UNSHIPPABLE_CASES = {
    "defined inside a function": (
        _local_class,
        "'_local_class.<locals>.Local' cannot be sent to the sweep's worker processes: it is "
        "defined inside a function",
    ),
    "made by exec": (
        _exec_class,
        "'Executed' cannot be sent to the sweep's worker processes: "
        "it is not found as builtins.Executed",
    ),
}


@pytest.mark.parametrize(
    ("make", "reason"), UNSHIPPABLE_CASES.values(), ids=UNSHIPPABLE_CASES.keys()
)
def test_a_class_the_workers_cannot_import_is_refused_in_one_line(make, reason):
    with pytest.raises(ValueError) as caught:
        sweep(make(), [{}], [SMALL])
    text = str(caught.value)
    assert text.startswith(f"strategy class {reason}; define it in a module")
    assert "ThreadPoolExecutor()" in text and "\n" not in text
    # A nested class of a module travels by name, and a thread pool takes any class.
    assert len(sweep(_Nested.Strategy, [{}], [SMALL])) == 1
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(1) as pool:
        assert len(sweep(make(), [{}], [SMALL], executor=pool)) == 1


def test_a_task_that_swallows_its_timeout_is_ended_with_its_worker():
    from sweep_faults import FailsWhen

    outcomes = sweep(FailsWhen, [{"fail": "swallow"}, {}], [SMALL], timeout_s=0.5, errors="return")
    assert type(outcomes[1]).__name__ == "SweepResult"
    assert type(outcomes[0].error) is TimeoutError
    assert str(outcomes[0].error) == (
        "did not finish within 0.5 s, nor stop when told to (its worker process was ended)"
    )


def _started(command: list[str], log: Path) -> subprocess.Popen[bytes]:
    with log.open("wb") as out:
        return subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)


def _stop_all(processes: list[subprocess.Popen[bytes]]) -> None:
    for process in reversed(processes):  # the workers before their scheduler
        process.terminate()
    for process in processes:
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def test_a_cluster_of_separate_dask_processes_sweeps_files_from_a_shared_path(tmp_path):
    """A scheduler and two workers started as a user starts them on several machines, the
    files read by the workers from a path they share."""
    distributed = pytest.importorskip("distributed")
    data = Path("/work/shared/data")
    files = [
        FileSource(str(data / "dbn" / "esm4-glbx-mdp3-20240508T000000-000002.mbo.dbn.zst"), "dbn"),
        FileSource(
            str(data / "lobster" / "AAPL_2012-06-21_34200000_57600000_message_10.csv"),
            "lobster",
            tick_size="0.01",
        ),
    ]
    if not all(Path(f.path).is_file() for f in files):
        pytest.skip(f"sample data not available under {data}")
    dask = Path(sys.executable).with_name("dask")
    address = tmp_path / "scheduler.json"
    processes = [
        _started(
            [
                str(dask),
                "scheduler",
                "--host",
                "127.0.0.1",
                "--port",
                "0",
                "--no-dashboard",
                "--scheduler-file",
                str(address),
            ],
            tmp_path / "scheduler.log",
        )
    ]
    try:
        deadline = time.monotonic() + 60
        while not address.is_file() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert address.is_file(), (tmp_path / "scheduler.log").read_text()
        processes.append(
            _started(
                [
                    str(dask),
                    "worker",
                    "--scheduler-file",
                    str(address),
                    "--nworkers",
                    "2",
                    "--nthreads",
                    "1",
                    "--no-dashboard",
                    "--local-directory",
                    str(tmp_path),
                ],
                tmp_path / "workers.log",
            )
        )
        params = grid(size=[1, 2])
        config = ReplayConfig(entry_latency=1_000)
        with distributed.Client(scheduler_file=str(address), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            ran = sweep("join-bid", params, files, config=config, executor=client.get_executor())
            workers = client.run(os.getpid)
    finally:
        _stop_all(processes)
    assert len(set(workers.values())) == 2 and os.getpid() not in workers.values()
    assert ran == [run_task(SweepTask("join-bid", p, f, config)) for p in params for f in files]
    assert all(r.summary.events > 0 for r in ran)
