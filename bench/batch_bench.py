"""Events per second: columnar batch replay against a Python loop of apply_event.

Replays one generated market-by-order stream (adds near a random-walking mid, cancels of
live orders, trades at the touch: the same mix as bench/engine_bench.cpp) through
``MatchingEngineCpp.apply_events_batch`` and through a Python loop of ``apply_event``,
each on a new engine per run, and prints the median events/s of several runs and their
ratio. With ``--cpp-bench`` it also runs the C++ benchmark ``BM_ApplyEventCode`` and
prints the batch path's overhead per event over a direct C++ call.

Usage: .venv/bin/python bench/batch_bench.py [--events N] [--runs R] [--cpp-bench PATH]
(``make bench-python`` builds both and runs it.)
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

import _matching_engine_cpp as mec

# BM_ApplyEventCode replays make_stream(1'000'000, 42) in bench/engine_bench.cpp.
CPP_BENCH_EVENTS = 1_000_000
CPP_BENCH_SEED = 42

ACTION_WORDS = {ord("A"): "add", ord("C"): "cancel", ord("M"): "modify", ord("T"): "trade"}


class Mt19937x64:
    """std::mt19937_64, so that the stream equals the C++ benchmark's for the same seed."""

    _MASK = (1 << 64) - 1

    def __init__(self, seed: int) -> None:
        state = [seed & self._MASK]
        for i in range(1, 312):
            state.append((6364136223846793005 * (state[-1] ^ (state[-1] >> 62)) + i) & self._MASK)
        self._state = state
        self._index = 312

    def _twist(self) -> None:
        state = self._state
        for i in range(312):
            x = (state[i] & 0xFFFFFFFF80000000) | (state[(i + 1) % 312] & 0x7FFFFFFF)
            shifted = x >> 1
            if x & 1:
                shifted ^= 0xB5026F5AA96619E9
            state[i] = state[(i + 156) % 312] ^ shifted
        self._index = 0

    def __call__(self) -> int:
        if self._index >= 312:
            self._twist()
        y = self._state[self._index]
        self._index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & self._MASK


def make_stream(count: int, seed: int) -> tuple[np.ndarray, ...]:
    """The six batch columns of `count` events, drawn as make_stream in engine_bench.cpp.

    The first n events do not depend on `count`, so a prefix of a longer stream is the
    stream that BM_ApplyEventCode replays for n events.
    """
    rng = Mt19937x64(seed)
    ts_ns = np.arange(count, dtype=np.longlong) * 1_000
    action = np.empty(count, dtype=np.uint8)
    side = np.empty(count, dtype=np.uint8)
    price_ticks = np.empty(count, dtype=np.longlong)
    size = np.empty(count, dtype=np.intc)
    order_id = np.zeros(count, dtype=np.longlong)
    bid, ask = ord("B"), ord("A")
    live: list[tuple[int, int, int, int]] = []  # (side, price, size, id) of resting adds
    mid, next_id = 10_000, 1
    for i in range(count):
        roll = rng() % 100
        if roll < 2:
            mid += 1 if rng() & 1 else -1
        if roll < 50 or len(live) < 100:
            s = bid if rng() & 1 else ask
            offset = 1 + rng() % 10
            order = (s, mid - offset if s == bid else mid + offset, 1 + rng() % 100, next_id)
            next_id += 1
            live.append(order)
            action[i] = ord("A")
            side[i], price_ticks[i], size[i], order_id[i] = order
        elif roll < 90:
            pick = rng() % len(live)
            action[i] = ord("C")
            side[i], price_ticks[i], size[i], order_id[i] = live[pick]
            live[pick] = live[-1]
            live.pop()
        else:
            s = bid if rng() & 1 else ask
            action[i], side[i] = ord("T"), s
            price_ticks[i] = mid - 1 if s == bid else mid + 1
            size[i] = 1 + rng() % 50
    return ts_ns, action, side, price_ticks, size, order_id


# Each replay times a new engine from construction to destruction, as BM_ApplyEventCode does.


def replay_batch(cols: tuple[np.ndarray, ...]) -> float:
    start = time.perf_counter()
    engine = mec.MatchingEngineCpp()
    engine.apply_events_batch(*cols)
    del engine
    return time.perf_counter() - start


def replay_loop(rows: list[tuple[int, str, str, int, int, int]]) -> float:
    start = time.perf_counter()
    engine = mec.MatchingEngineCpp()
    apply_event = engine.apply_event
    for ts_ns, action, side, price_ticks, size, order_id in rows:
        apply_event(ts_ns, action, side, price_ticks, size, order_id)
    del apply_event, engine
    return time.perf_counter() - start


def median_rate(replay: Callable[[], float], events: int, runs: int) -> float:
    """Median events per second over `runs` timed replays."""
    return statistics.median(events / replay() for _ in range(runs))


def cpp_rate(bench: Path, runs: int) -> float:
    """Median items/s of BM_ApplyEventCode from the Google Benchmark program."""
    out = subprocess.run(
        [
            str(bench),
            "--benchmark_filter=BM_ApplyEventCode",
            f"--benchmark_repetitions={runs}",
            "--benchmark_format=json",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    rates = [
        b["items_per_second"]
        for b in json.loads(out)["benchmarks"]
        if b.get("run_type") == "iteration"
    ]
    return statistics.median(rates)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=2_000_000, help="events per replay")
    parser.add_argument("--runs", type=int, default=5, help="timed replays per figure")
    parser.add_argument("--cpp-bench", type=Path, help="path of the engine_bench program")
    args = parser.parse_args()

    cols = make_stream(max(args.events, CPP_BENCH_EVENTS), seed=CPP_BENCH_SEED)
    cols_main = tuple(col[: args.events] for col in cols)
    rows = list(
        zip(
            cols_main[0].tolist(),
            [ACTION_WORDS[a] for a in cols_main[1].tolist()],
            [chr(s) for s in cols_main[2].tolist()],
            cols_main[3].tolist(),
            cols_main[4].tolist(),
            cols_main[5].tolist(),
            strict=True,
        )
    )
    batch = median_rate(lambda: replay_batch(cols_main), args.events, args.runs)
    loop = median_rate(lambda: replay_loop(rows), args.events, args.runs)
    print(f"stream: {args.events:,} events; figures are medians of {args.runs} runs")
    print(
        f"  apply_events_batch          {batch / 1e6:6.2f} M events/s {1e9 / batch:7.1f} ns/event"
    )
    print(f"  Python loop of apply_event  {loop / 1e6:6.2f} M events/s {1e9 / loop:7.1f} ns/event")
    print(f"  batch / loop                {batch / loop:6.1f} x")
    if args.cpp_bench is not None:
        # The same events as BM_ApplyEventCode: the first 1M of the stream.
        head = tuple(col[:CPP_BENCH_EVENTS] for col in cols)
        batch_head = median_rate(lambda: replay_batch(head), CPP_BENCH_EVENTS, args.runs)
        cpp = cpp_rate(args.cpp_bench, args.runs)
        print(f"stream of BM_ApplyEventCode: {CPP_BENCH_EVENTS:,} events")
        print(
            f"  apply_events_batch          {batch_head / 1e6:6.2f} M events/s"
            f" {1e9 / batch_head:7.1f} ns/event"
        )
        print(
            f"  C++ apply_event_code        {cpp / 1e6:6.2f} M events/s {1e9 / cpp:7.1f} ns/event"
        )
        print(
            f"  batch overhead per event    {1e9 / batch_head - 1e9 / cpp:6.1f} ns"
            f" (batch / C++ rate {batch_head / cpp:.2f})"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
