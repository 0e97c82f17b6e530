"""Level replays against order-level replays of the same day.

A day of order-level columns (a synthetic day, or a DBN MBO file) is replayed by the venue
model, and the price-level feeds derived from it (MBP-10, MBP-1, every level) by the level
venue model under a queue model: each plain (no strategy, marks off) and with a busy
strategy through the driver. The runs take turns, several times; the script prints the
median wall time of each, the day's events per second, and each level replay's speed as a
multiple of the order-level replay of the same kind measured in the same run (the target:
at least 1). The level feeds' rows differ in number from the day's events (changes beyond
the depth drop out, an execution is a trade and a level's fall), so every figure counts the
day's events.

    python bench/levels_bench.py [--events 2000000] [--repeats 5] [--queue-model power]
    python bench/levels_bench.py --dbn FILE.mbo.dbn.zst
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

from mbo_replay.driver import ReplayConfig, replay
from mbo_replay.loaders import load_dbn
from mbo_replay.loaders.level_feed import derive_levels
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import QuoteAroundMid
from mbo_replay.venue import QueueModel, replay_public

_MS = 1_000_000
FEEDS = {"MBP-10": 10, "MBP-1": 1, "every level": 0}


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
    parser.add_argument("--events", type=int, default=2_000_000, help="synthetic day's events")
    parser.add_argument("--dbn", help="a DBN MBO file instead of a synthetic day")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--queue-model", default="power", help="the level runs' queue model")
    args = parser.parse_args()
    day = load_dbn(args.dbn) if args.dbn else synthetic_day(7, args.events)
    queue = QueueModel(args.queue_model)
    levels = {name: derive_levels(day, depth) for name, depth in FEEDS.items()}
    config = ReplayConfig(entry_latency=50_000, report_latency=20_000, record_marks=False)

    def strategy() -> QuoteAroundMid:
        return QuoteAroundMid(timer_ns=1000 * _MS)

    plain: dict[str, Callable[[], object]] = {"order level": lambda: replay_public(day)}
    driven: dict[str, Callable[[], object]] = {
        "order level": lambda: replay(day, strategy(), config)
    }
    level_config = ReplayConfig(
        entry_latency=50_000, report_latency=20_000, record_marks=False, queue_model=queue
    )
    for name, feed in levels.items():
        plain[name] = lambda feed=feed: replay_public(feed)
        driven[name] = lambda feed=feed: replay(feed, strategy(), level_config)
    print(
        f"{day.source}: {len(day):,} events; level feeds of "
        + ", ".join(f"{name} {len(feed):,} rows" for name, feed in levels.items())
        + f"; queue model {queue.describe()}; medians of {args.repeats}"
    )
    for title, runs in (("plain replay", plain), ("quote-mid, 1 s timer", driven)):
        medians = _medians_s(runs, args.repeats)
        base = medians["order level"]
        print(title)
        for name, seconds in medians.items():
            ratio = "" if name == "order level" else f"  {base / seconds:5.2f}x the order level"
            print(
                f"  {name:<12} {seconds * 1e3:9.1f} ms  {len(day) / seconds / 1e6:7.2f} M "
                f"events/s{ratio}"
            )


if __name__ == "__main__":
    main()
