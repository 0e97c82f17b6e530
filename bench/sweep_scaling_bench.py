"""How a sweep over days x parameters scales with its workers: the same sweep on a process
pool of 1 to 15 workers, and optionally on a Dask cluster started from the command line
(``dask scheduler`` and ``dask worker`` processes, as on several machines).

    python bench/sweep_scaling_bench.py [--days 5] [--records 400000] [--workers 1,2,4,8,12,15]
                                        [--params 12] [--dask-workers 0] [--folder build/bench-data/sweep]

The days are generated DBN files written once under ``--folder`` (the shared path the
workers read). Each pool is started and warmed (every worker has imported the package)
before the sweep is timed, so that the figure is the sweep's own. Printed per pool: the
wall time, tasks per second, the speed-up over one worker and the efficiency (speed-up /
workers; 1.0 is linear). The machine's load average is printed before and after: on a
shared machine other work takes cores away from the larger pools.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import Executor, ProcessPoolExecutor
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from feed_writers import write_dbn_day
from targets import load_average


def _warm(_: object = None) -> int:
    import mbo_replay.sweep  # noqa: F401  (what a task imports first)

    time.sleep(0.05)  # long enough that every worker of the pool takes one
    return os.getpid()


def timed_sweep(executor: Executor, params: list[dict], sources: list) -> float:
    from mbo_replay.driver import ReplayConfig
    from mbo_replay.sweep import sweep

    start = time.perf_counter()
    results = sweep(
        "quote-mid", params, sources, config=ReplayConfig(entry_latency=20_000), executor=executor
    )
    seconds = time.perf_counter() - start
    assert len(results) == len(params) * len(sources)
    return seconds


def on_pool(workers: int, params: list[dict], sources: list) -> float:
    context = multiprocessing.get_context("forkserver")
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        list(pool.map(_warm, range(workers * 2)))
        return timed_sweep(pool, params, sources)


def on_dask(workers: int, params: list[dict], sources: list) -> float:
    """The sweep on a scheduler and ``workers`` single-threaded worker processes started by
    the ``dask`` command, as a user would start them on other machines."""
    import distributed

    dask = str(Path(sys.executable).with_name("dask"))
    with tempfile.TemporaryDirectory() as folder:
        address = Path(folder) / "scheduler.json"
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        started = [
            subprocess.Popen(
                [
                    dask,
                    "scheduler",
                    "--host",
                    "127.0.0.1",
                    "--port",
                    "0",
                    "--no-dashboard",
                    "--scheduler-file",
                    str(address),
                ],
                **quiet,
            )
        ]
        try:
            while not address.is_file():
                time.sleep(0.1)
            started.append(
                subprocess.Popen(
                    [
                        dask,
                        "worker",
                        "--scheduler-file",
                        str(address),
                        "--nworkers",
                        str(workers),
                        "--nthreads",
                        "1",
                        "--no-dashboard",
                        "--local-directory",
                        folder,
                    ],
                    **quiet,
                )
            )
            with distributed.Client(scheduler_file=str(address), timeout=60) as client:
                client.wait_for_workers(workers, timeout=120)
                client.run(_warm)
                return timed_sweep(client.get_executor(), params, sources)
        finally:
            for process in reversed(started):
                process.terminate()
            for process in started:
                process.wait(timeout=30)


def main() -> int:
    from mbo_replay.sweep import FileSource, grid

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=5)
    parser.add_argument("--records", type=int, default=400_000)
    parser.add_argument("--params", type=int, default=12, help="parameter sets per day")
    parser.add_argument("--workers", default="1,2,4,8,12,15")
    parser.add_argument(
        "--dask-workers",
        type=int,
        default=0,
        help="also run the sweep on a dask cluster of this many workers",
    )
    parser.add_argument("--folder", type=Path, default=Path("build/bench-data/sweep"))
    args = parser.parse_args()
    args.folder.mkdir(parents=True, exist_ok=True)
    sources = []
    for day in range(1, args.days + 1):
        path = args.folder / f"day-{day}-{args.records}.mbo.dbn.zst"
        write_dbn_day(path, args.records, seed=day, count_only=path.is_file())
        sources.append(FileSource(str(path.resolve()), "dbn"))
    offsets = [0.5 + 0.25 * i for i in range(max(args.params // 2, 1))]
    params = grid(offset_ticks=offsets, timer_ns=[50_000_000, 200_000_000])[: args.params]
    tasks = len(params) * len(sources)
    print(
        f"{load_average()}; {args.days} days of {args.records:,} records x "
        f"{len(params)} parameter sets = {tasks} tasks"
    )
    print(f"{'executor':<22} {'wall s':>8} {'tasks/s':>8} {'speed-up':>9} {'efficiency':>10}")
    base = None
    counts = [int(w) for w in args.workers.split(",")]
    for workers in [1, *counts] if 1 not in counts else counts:  # speed-ups are over 1
        seconds = on_pool(workers, params, sources)
        base = base or seconds * workers
        speedup = base / seconds
        print(
            f"{f'process pool, {workers:>2}':<22} {seconds:8.2f} {tasks / seconds:8.2f} "
            f"{speedup:9.2f} {speedup / workers:10.2f}"
        )
    if args.dask_workers:
        seconds = on_dask(args.dask_workers, params, sources)
        speedup = (base or seconds) / seconds
        print(
            f"{f'dask cluster, {args.dask_workers:>2}':<22} {seconds:8.2f} "
            f"{tasks / seconds:8.2f} {speedup:9.2f} {speedup / args.dask_workers:10.2f}"
        )
    print(load_average())
    return 0


if __name__ == "__main__":
    sys.exit(main())
