"""Each speed target of the engine, the venue model and the readers, against its figure, in one run.

    python bench/targets.py [--rounds 5] [--bench build/release/bench/engine_bench]
                            [--folder build/bench-data] [--only engine|readers]

Prints the machine's load average before and after, then one line per target: the figure
(the median over ``--rounds`` rounds, the cases of a round run one after the other, so
that a change of the machine's load falls on all of them alike), the target, and whether it
is met:

- engine: the batch loop (``apply_event_batch``) on the ``typical`` stream against the
  reference engine (``apply_event_code`` per row), as a speed ratio; target 10x;
- venue model: its ``replay`` against the engine's batch loop on ``typical`` and ``deep``;
  target 1x (at least the engine's speed). Each engine benchmark runs in a process of its
  own (a run after another in the same process measured up to a fifth slower, from where
  the allocator left the memory);
- ITCH 5.0: ``load_itch`` of one stock (90% of the messages), whole columns, messages of
  the file per second; target 50 M/s;
- LOBSTER: ``load_lobster`` of the shared 10-level AAPL pair tiled to about 10 M rows, with
  its orderbook file; target 5 M messages/s (skipped without the shared samples);
- DBN: ``load_dbn`` (whole columns) against libzstd alone decompressing the same file, at
  1 M and 10 M records; target at most 1.2x the time;
- instruments: 64 instruments of a generated DBN day replayed side by side against the
  sum of replaying each alone (``instruments_bench.py``), idle and quoting; target at most
  1.2x the time.

The files are written under ``--folder`` on the first run and reused after (the same seeds).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

# Before numpy loads: the readers are timed with one BLAS thread, as the command line runs
# them (idle OpenBLAS threads otherwise spin beside them on a loaded machine).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from decoder_bench import tiled_lobster_pair, zstd_alone
from feed_writers import write_dbn_day, write_itch_day

ENGINE_CASES = (
    "BM_ApplyEventBatch/typical",
    "BM_Reference/typical",
    "BM_VenueReplay/typical",
    "BM_ApplyEventBatch/deep",
    "BM_VenueReplay/deep",
)


def load_average() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def report(name: str, figure: float, target: float, unit: str, at_least: bool = True) -> None:
    met = figure >= target if at_least else figure <= target
    sign = ">=" if at_least else "<="
    print(f"{name:<58} {figure:8.3f}{unit:<3} target {sign} {target:g}{unit:<3} "
          f"{'met' if met else 'NOT MET'}")  # fmt: skip


def engine_seconds(bench: str, case: str) -> float:
    """The median of three runs of one engine benchmark, in a fresh process."""
    command = [
        bench,
        f"--benchmark_filter=^{case}/",
        "--benchmark_repetitions=3",
        "--benchmark_report_aggregates_only=true",
        "--benchmark_format=json",
    ]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    for row in json.loads(output)["benchmarks"]:
        if row.get("aggregate_name") == "median":
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[row["time_unit"]]
            return float(row["real_time"]) * scale
    raise RuntimeError(f"{bench} gave no median for {case}")


def engine_targets(bench: str, rounds: int) -> None:
    times: dict[str, list[float]] = {case: [] for case in ENGINE_CASES}
    for _ in range(rounds):
        for case in ENGINE_CASES:
            times[case].append(engine_seconds(bench, case))
    median = {case: statistics.median(values) for case, values in times.items()}
    for case, seconds in median.items():
        print(f"  {case:<56} {seconds * 1e3:8.1f} ms  {1e7 / seconds / 1e6:6.2f} M events/s")
    typical = median["BM_ApplyEventBatch/typical"]
    report("engine batch vs reference, typical (x faster)",
           median["BM_Reference/typical"] / typical, 10, "x")  # fmt: skip
    for workload in ("typical", "deep"):
        batch = median[f"BM_ApplyEventBatch/{workload}"]
        report(f"venue model vs engine batch, {workload} (x the speed)",
               batch / median[f"BM_VenueReplay/{workload}"], 1, "x")  # fmt: skip


def interleaved(cases: dict[str, Callable[[], object]], rounds: int) -> dict[str, float]:
    """The median time of each case, the cases run one after the other in each round."""
    times: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, work in cases.items():
            start = time.perf_counter()
            work()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def reader_targets(folder: Path, rounds: int) -> None:
    from mbo_replay.loaders.dbn import load_dbn
    from mbo_replay.loaders.itch import load_itch
    from mbo_replay.loaders.lobster import load_lobster

    folder.mkdir(parents=True, exist_ok=True)
    itch_path = folder / "day-10000000.itch"
    messages = write_itch_day(itch_path, 10_000_000)
    itch = interleaved({"itch": lambda: load_itch(itch_path, locate=13)}, rounds)["itch"]
    report("ITCH load_itch, one stock (M messages/s)", messages / itch / 1e6, 50, "M")

    pair = tiled_lobster_pair(folder, 10_000_000)
    if pair is None:
        print("LOBSTER with its orderbook: skipped (no shared AAPL sample)")
    else:
        book = interleaved({"lobster": lambda: load_lobster(pair[0], pair[1])}, rounds)
        report("LOBSTER load_lobster with its orderbook (M messages/s)",
               pair[2] / book["lobster"] / 1e6, 5, "M")  # fmt: skip

    for records in (1_000_000, 10_000_000):
        path = folder / f"day-{records}.mbo.dbn.zst"
        written = write_dbn_day(path, records, count_only=path.is_file())
        cases = {"zstd": lambda p=path: zstd_alone(p), "load": lambda p=path: load_dbn(p)}
        dbn = interleaved(cases, max(rounds, 7) if records < 10_000_000 else rounds)
        print(f"  DBN {written:,} records: libzstd alone {dbn['zstd']:.3f} s, "
              f"load_dbn {dbn['load']:.3f} s")  # fmt: skip
        report(f"DBN load_dbn vs libzstd alone, {records // 1_000_000} M records (x the time)",
               dbn["load"] / dbn["zstd"], 1.2, "x", at_least=False)  # fmt: skip


def instrument_targets(folder: Path, rounds: int) -> None:
    from instruments_bench import generated_day, side_by_side

    from mbo_replay.loaders.instrument_files import open_files

    names, streams = open_files(
        [generated_day(folder, 100_000)], ["dbn"], instruments=[f"I{i:03d}" for i in range(1, 65)]
    )
    columns = {name: streams.streams[name] for name in names}
    for strategy in ("idle", "quoting"):
        together, alone = side_by_side(columns, strategy, rounds)
        report(f"64 instruments together vs each alone, {strategy} (x the time)",
               together / alone, 1.2, "x", at_least=False)  # fmt: skip


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bench", default="build/release/bench/engine_bench")
    parser.add_argument("--folder", type=Path, default=Path("build/bench-data"))
    parser.add_argument("--only", choices=["engine", "readers", "instruments"], default=None)
    args = parser.parse_args()
    print(f"{load_average()}; medians of {args.rounds} rounds")
    if args.only in (None, "engine"):
        engine_targets(args.bench, args.rounds)
    if args.only in (None, "readers"):
        reader_targets(args.folder, args.rounds)
    if args.only in (None, "instruments"):
        instrument_targets(args.folder, args.rounds)
    print(load_average())
    return 0


if __name__ == "__main__":
    sys.exit(main())
