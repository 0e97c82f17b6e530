#!/usr/bin/env python3
"""Runs engine_bench several times and prints medians and the ratios between engines.

Usage: bench/compare_engines.py [--bench build/release/bench/engine_bench]
                                [--repetitions 5] [--filter REGEX] [--sweep]

--sweep runs the engine's batch loop at look-ahead distances from 0 (no prefetching)
to 128 rows instead, to tune the default on another machine.

Every figure is the median of the repetitions of one run of the benchmark program, so
the ratios compare figures taken on the same machine at the same time.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys

WORKLOADS = ("typical", "deep")
ENGINES = (
    ("BM_Floor", "floor (sum the six columns)"),
    ("BM_Production", "production, apply_event_code per row"),
    ("BM_ApplyEventBatch", "production, apply_event_batch"),
    ("BM_Reference", "reference, apply_event_code per row"),
    ("BM_VenueReplay", "venue model, replay (batch)"),
)


def run(bench: str, repetitions: int, pattern: str) -> dict[str, float]:
    """Returns the median wall time in seconds of every benchmark, by name."""
    command = [
        bench,
        "--benchmark_format=json",
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_report_aggregates_only=true",
        f"--benchmark_filter={pattern}",
    ]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    medians: dict[str, float] = {}
    for row in json.loads(output)["benchmarks"]:
        if row.get("aggregate_name") != "median":
            continue
        name = row["run_name"].split("/iterations")[0]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[row["time_unit"]]
        medians[name] = row["real_time"] * scale
    return medians


def sweep(bench: str, repetitions: int) -> int:
    """Prints the batch loop's speed at each look-ahead distance, per workload."""
    medians = run(bench, repetitions, "^BM_BatchLookahead/")
    events = 10_000_000
    print(f"medians of {repetitions} repetitions, {events:,} events per workload")
    for workload in WORKLOADS:
        rows = sorted(
            (int(name.rsplit("/", 1)[1]), seconds)
            for name, seconds in medians.items()
            if name.startswith(f"BM_BatchLookahead/{workload}/")
        )
        if not rows:
            continue
        base = dict(rows).get(16)
        print(f"\n{workload}: look-ahead rows, M events/s, time vs 16 rows (the default)")
        for distance, seconds in rows:
            ratio = f"{seconds / base:6.2f}x" if base else ""
            print(f"  {distance:4d}  {events / seconds / 1e6:8.2f}  {ratio}")
    return 0


def main() -> int:
    """Prints the table of medians and ratios."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default="build/release/bench/engine_bench")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument(
        "--filter",
        default="^BM_(Floor|Production|ApplyEventBatch|Reference|VenueReplay)/",
        help="benchmark name regex",
    )
    parser.add_argument("--sweep", action="store_true", help="sweep the batch look-ahead")
    args = parser.parse_args()
    if args.sweep:
        return sweep(args.bench, args.repetitions)
    medians = run(args.bench, args.repetitions, args.filter)
    events = 10_000_000
    print(f"medians of {args.repetitions} repetitions, {events:,} events per workload")
    for workload in WORKLOADS:
        times = {key: medians.get(f"{key}/{workload}") for key, _ in ENGINES}
        if not any(times.values()):
            continue
        print(f"\n{workload}:")
        for key, label in ENGINES:
            seconds = times[key]
            if seconds:
                print(
                    f"  {label:40s} {seconds * 1e3:9.1f} ms  {events / seconds / 1e6:8.2f} M events/s"
                )
        reference, floor = times["BM_Reference"], times["BM_Floor"]
        for key, label in (
            ("BM_Production", "production per row"),
            ("BM_ApplyEventBatch", "production batch"),
            ("BM_VenueReplay", "venue model"),
        ):
            seconds = times[key]
            if seconds and reference:
                print(f"  {label:19s} vs reference: {reference / seconds:6.2f} x faster")
            if seconds and floor:
                print(f"  {label:19s} vs floor:     {seconds / floor:6.2f} x the floor's time")
        batch, venue = times["BM_ApplyEventBatch"], times["BM_VenueReplay"]
        if batch and venue:
            print(f"  venue model vs engine batch:    {batch / venue:6.2f} x the engine's speed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
