"""Python-side replay figures on the generated `typical` workload.

Usage: .venv/bin/python bench/python_bench.py [--streams build/streams] [--runs 5]
                                              [--calls 1000000]

- apply_events_batch over the whole stream (10M events), a fresh engine per run;
- apply_event once per event from a Python loop over the first `--calls` events,
  against the same loop calling an empty pybind11 method with the same six arguments
  (bench/empty_method.cpp, compiled into build/bench-python/): the ratio is the
  engine's cost on top of the binding's own.

The columns come from `mbo_stream typical DIR` (`make bench-python-engine` writes them first).
Figures are medians of `--runs` runs.
"""

from __future__ import annotations

import argparse
import importlib
import statistics
import subprocess
import sys
import sysconfig
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pybind11

import _matching_engine_cpp as mec

ROOT = Path(__file__).resolve().parent.parent
ACTION_WORDS = {
    ord("A"): "add",
    ord("C"): "cancel",
    ord("M"): "modify",
    ord("T"): "trade",
}
# Element types the batch entry points require (format texts "q", "B", "B", "q", "i", "q").
DTYPES = (np.longlong, np.uint8, np.uint8, np.longlong, np.intc, np.longlong)
COLUMNS = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")


def load_columns(directory: Path) -> tuple[np.ndarray, ...]:
    """The six columns of a stream written by mbo_stream, in the batch element types."""
    return tuple(
        np.ascontiguousarray(np.load(directory / f"{name}.npy"), dtype=dtype)
        for name, dtype in zip(COLUMNS, DTYPES, strict=True)
    )


def build_empty_module(out_dir: Path) -> object:
    """Compiles bench/empty_method.cpp with the interpreter's flags and imports it."""
    out_dir.mkdir(parents=True, exist_ok=True)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = out_dir / f"_empty_method{suffix}"
    source = ROOT / "bench" / "empty_method.cpp"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(
            [
                "c++",
                "-O3",
                "-DNDEBUG",
                "-shared",
                "-fPIC",
                "-std=c++20",
                f"-I{pybind11.get_include()}",
                f"-I{sysconfig.get_paths()['include']}",
                str(source),
                "-o",
                str(target),
            ],
            check=True,
        )
    sys.path.insert(0, str(out_dir))
    return importlib.import_module("_empty_method")


def median_seconds(run: Callable[[], float], runs: int) -> float:
    """Median of `runs` timings."""
    return statistics.median(run() for _ in range(runs))


def time_batch(cols: tuple[np.ndarray, ...]) -> float:
    """Seconds of one apply_events_batch over `cols` into a fresh engine."""
    engine = mec.MatchingEngineCpp()
    start = time.perf_counter()
    engine.apply_events_batch(*cols)
    return time.perf_counter() - start


def time_calls(engine_type: Callable[[], object], rows: list[tuple]) -> float:
    """Seconds of one Python loop calling apply_event per row on a fresh engine."""
    engine = engine_type()
    apply_event = engine.apply_event
    start = time.perf_counter()
    for ts_ns, action, side, price_ticks, size, order_id in rows:
        apply_event(ts_ns, action, side, price_ticks, size, order_id)
    return time.perf_counter() - start


def main() -> int:
    """Prints the figures."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=Path, default=ROOT / "build" / "streams")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=1_000_000)
    args = parser.parse_args()

    cols = load_columns(args.streams / "typical")
    events = len(cols[0])
    batch = median_seconds(lambda: time_batch(cols), args.runs)
    print(f"typical: {events:,} events; medians of {args.runs} runs")
    print(
        f"  apply_events_batch        {batch * 1e3:8.1f} ms  {events / batch / 1e6:7.2f} M events/s"
    )

    head = [col[: args.calls].tolist() for col in cols]
    rows = list(
        zip(
            head[0],
            [ACTION_WORDS[a] for a in head[1]],
            [chr(s) for s in head[2]],
            head[3],
            head[4],
            head[5],
            strict=True,
        )
    )
    empty = build_empty_module(ROOT / "build" / "bench-python")
    engine_calls = median_seconds(lambda: time_calls(mec.MatchingEngineCpp, rows), args.runs)
    empty_calls = median_seconds(lambda: time_calls(empty.EmptyEngine, rows), args.runs)
    n = len(rows)
    print(f"first {n:,} events, one Python call per event:")
    print(f"  apply_event               {engine_calls / n * 1e9:8.1f} ns/call")
    print(f"  empty method, same args   {empty_calls / n * 1e9:8.1f} ns/call")
    print(f"  apply_event / empty       {engine_calls / empty_calls:8.2f} x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
