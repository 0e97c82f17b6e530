"""Replay speed against the size of the book: events per second of the engine's batch
replay and of the venue model's replay, against the number of live orders and against
the queue length at the touch.

Each stream is a generated workload ``book:LIVE:NEAR:TAIL`` (bench tool mbo_stream):
the live-orders axis keeps the deep workload's shape (60% of adds near the touch, a tail
of LIVE/40 ticks, at least 400); the queue axis holds 20,000 live orders and moves the
share of adds near the touch, which sets how many orders wait at the best price. Both
replays of a stream run in one process, taking turns, and the figures are medians of
--repeats runs; the touch queue is sampled every 500 rows after the build-up.

    python bench/scaling_bench.py [--mbo-stream build/release/engine/mbo_stream]
        [--events 5000000] [--repeats 3] [--axis live|queue|both]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import _matching_engine_cpp as mec
from mbo_replay.venue import new_venue

sys.path.insert(0, str(Path(__file__).resolve().parent))
from book_shape import load_stream, touch_queues

ROOT = Path(__file__).resolve().parent.parent
LIVE_ORDERS = (20_000, 100_000, 300_000, 1_000_000, 3_000_000)
NEAR_TOUCH_PERCENT = (0, 20, 50, 85, 95)


def stream_dir(tool: str, workload: str, events: int) -> Path:
    """Writes the workload once (kept under build/streams) and returns its folder."""
    out = ROOT / "build" / "streams" / f"{workload.replace(':', '_')}_{events}"
    if not (out / "order_id.npy").exists():
        subprocess.run(
            [tool, workload, str(out), "1", str(events)], check=True, capture_output=True
        )
    return out


def timed(run) -> float:
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def measure(directory: Path, repeats: int) -> tuple[float, float]:
    """Median seconds of the engine's and the venue model's replay of one stream."""
    cols = load_stream(directory)
    engine_cols = [
        np.ascontiguousarray(cols[name], dtype=dtype)
        for name, dtype in zip(
            ("ts_ns", "action", "side", "price_ticks", "size", "order_id"),
            (np.longlong, np.uint8, np.uint8, np.longlong, np.intc, np.longlong),
            strict=True,
        )
    ]
    engine_times, venue_times = [], []
    for _ in range(repeats):
        engine = mec.MatchingEngineCpp()
        engine_times.append(timed(lambda e=engine: e.apply_events_batch(*engine_cols)))
        del engine
        venue = new_venue()
        venue.set_events(*(cols[name] for name in cols))
        venue_times.append(timed(lambda v=venue: v.replay(len(cols["ts_ns"]))))
        del venue
    return statistics.median(engine_times), statistics.median(venue_times)


def touch(directory: Path) -> str:
    # Sampled over the whole stream, after the build-up run of adds.
    cols = load_stream(directory)
    live = int(directory.name.split("_")[1])
    samples = sorted(touch_queues(cols, every=500, start=live))
    if not samples:
        return "-"
    return f"{statistics.median(samples):.0f} / {samples[int(len(samples) * 0.9)]}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mbo-stream", default=str(ROOT / "build/release/engine/mbo_stream"))
    parser.add_argument("--events", type=int, default=5_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--axis", choices=("live", "queue", "both"), default="both")
    args = parser.parse_args()

    rows = []
    if args.axis in ("live", "both"):
        for live in LIVE_ORDERS:
            rows.append((f"book:{live}:60:{max(400, live // 40)}", max(args.events, 2 * live)))
    if args.axis in ("queue", "both"):
        for near in NEAR_TOUCH_PERCENT:
            rows.append((f"book:20000:{near}:400", args.events))
    print(f"medians of {args.repeats} runs; touch queue: median / 90th percentile orders")
    print(f"{'workload':26} {'events':>10} {'touch':>11} {'engine M/s':>11} {'venue M/s':>10}")
    for workload, events in rows:
        directory = stream_dir(args.mbo_stream, workload, events)
        engine, venue = measure(directory, args.repeats)
        print(
            f"{workload:26} {events:10,} {touch(directory):>11} {events / engine / 1e6:11.2f} "
            f"{events / venue / 1e6:10.2f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
