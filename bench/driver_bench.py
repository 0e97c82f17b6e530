"""Driver overhead: replays with strategies against the plain venue-model replay.

Replays one stream several times each way and prints the median wall time of each and
its ratio to the plain venue-model replay of the same columns (``replay_public``, marks
off), measured in the same run. The stream is a synthetic day, or a real DBN file tiled
end to end (``--dbn FILE --copies N``: each copy starts with the venue's clear, so the
copies replay as consecutive sessions). The driver's target: at most 1.5x the plain
replay with a busy strategy.

    python bench/driver_bench.py [--events 2000000] [--repeats 7]
    python bench/driver_bench.py --dbn FILE.dbn.zst --copies 100
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

import numpy as np

import _matching_engine_cpp as mec
from mbo_replay.driver import ReplayConfig, Strategy, replay
from mbo_replay.loaders import load_dbn
from mbo_replay.loaders.events import make_columns
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid
from mbo_replay.venue import replay_public

_MINUTE_NS = 60 * 10**9


class Idle(Strategy):
    """Never acts: the cost of the loop alone."""


def _tiled(path: str, copies: int):
    """``copies`` replays of one DBN file end to end, each shifted past the one before."""
    one = load_dbn(path)
    span = int(one.ts_ns[-1]) - int(one.ts_ns[0]) + 1
    shift = np.repeat(np.arange(copies, dtype=np.int64) * span, len(one))
    rows = {
        "ts_ns": np.tile(one.ts_ns, copies) + shift,
        **{
            name: np.tile(getattr(one, name), copies)
            for name in ("action", "side", "price_ticks", "size", "order_id", "record_index")
        },
    }
    return make_columns(rows, tick_size=one.tick_size, source=f"{path} x{copies}")


def _medians_s(runs: dict[str, Callable[[], object]], repeats: int) -> dict[str, float]:
    """Median wall time of each run; the runs take turns, so load changes hit all alike."""
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            started = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - started)
    return {name: statistics.median(values) for name, values in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--dbn", help="tile this DBN file instead of a synthetic day")
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    day = _tiled(args.dbn, args.copies) if args.dbn else synthetic_day(seed=7, n_events=args.events)
    latency = ReplayConfig(entry_latency=50_000, report_latency=20_000)
    no_marks = ReplayConfig(entry_latency=50_000, report_latency=20_000, record_marks=False)

    def rare() -> JoinBestBid:
        return JoinBestBid(size=1, timer_ns=_MINUTE_NS)

    def busy() -> QuoteAroundMid:
        return QuoteAroundMid(timer_ns=1_000_000_000 if not args.dbn else 10_000_000)

    plain = "venue model, no strategy"
    cases: dict[str, Callable[[], object]] = {
        plain: lambda: replay_public(day),
        "venue model, marks": lambda: replay_public(day, record_marks=True),
        "engine apply_events_batch": lambda: mec.MatchingEngineCpp().apply_events_batch(
            *day.columns()
        ),
        "driver, idle, marks": lambda: replay(day, Idle(), latency),
        "driver, idle, no marks": lambda: replay(day, Idle(), no_marks),
        "driver, join-bid every minute, marks": lambda: replay(day, rare(), latency),
        "driver, quote-mid (busy), marks": lambda: replay(day, busy(), latency),
        "driver, quote-mid (busy), no marks": lambda: replay(day, busy(), no_marks),
    }
    if bytes(set(day.action.tobytes())).strip(b"ACMT"):
        del cases["engine apply_events_batch"]  # venue actions the engine does not take
    sample = replay(day, busy(), latency)
    print(
        f"{len(day):,} events from {day.source}; quote-mid: {sample.summary.orders_sent:,} "
        f"orders, {sample.summary.fills:,} fills; median of {args.repeats} runs"
    )
    medians = _medians_s(cases, args.repeats)
    print(f"{'case':42} {'median s':>9} {'M ev/s':>7} {'vs plain':>9}")
    for name in cases:
        seconds = medians[name]
        print(
            f"{name:42} {seconds:9.4f} {len(day) / seconds / 1e6:7.2f} "
            f"{seconds / medians[plain]:8.2f}x"
        )


if __name__ == "__main__":
    main()
