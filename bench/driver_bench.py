"""Driver overhead: a replay with a rarely acting strategy against the plain batch replay.

Replays one synthetic day (generated once) several times each way on fresh engines and
prints the median wall time of each and two ratios, measured in the same run: to the
plain ``apply_events_batch`` over the same columns, and to the engine method the driver
mode relies on (``apply_events_batch_with_marks`` when it records the mid after every
event, the plain batch otherwise), which is the driver's own overhead. The driver's
target: at most 1.5x the plain batch with a strategy that acts rarely.

    python bench/driver_bench.py [--events 2000000] [--repeats 7]
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

import _matching_engine_cpp as mec
from mbo_replay.driver import ReplayConfig, Strategy, replay
from mbo_replay.strategies import JoinBestBid
from mbo_replay.synthetic import synthetic_day

_MINUTE_NS = 60 * 10**9


class Idle(Strategy):
    """Never acts: the cost of the loop alone."""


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
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    day = synthetic_day(seed=7, n_events=args.events)
    cols = day.columns()
    latency = ReplayConfig(entry_latency=50_000, report_latency=20_000)
    no_marks = ReplayConfig(entry_latency=50_000, report_latency=20_000, record_marks=False)

    def rare() -> JoinBestBid:
        return JoinBestBid(size=1, timer_ns=_MINUTE_NS)

    batch = "apply_events_batch"
    marked = "apply_events_batch_with_marks"
    # (name, run, the engine method the case relies on)
    cases: list[tuple[str, Callable[[], object], str]] = [
        (batch, lambda: mec.MatchingEngineCpp().apply_events_batch(*cols), batch),
        (marked, lambda: mec.MatchingEngineCpp().apply_events_batch_with_marks(*cols), marked),
        ("driver, idle, marks", lambda: replay(day, Idle(), latency), marked),
        ("driver, idle, no marks", lambda: replay(day, Idle(), no_marks), batch),
        ("driver, join-bid every minute, marks", lambda: replay(day, rare(), latency), marked),
        ("driver, join-bid every minute, no marks", lambda: replay(day, rare(), no_marks), batch),
    ]
    sample = replay(day, rare(), latency)
    print(
        f"{len(day):,} events; join-bid every minute: {sample.summary.orders_sent} orders, "
        f"{sample.summary.fills} fills, {len(sample.queue_ts_ns):,} queue samples "
        f"(an order rests almost all day); median of {args.repeats} runs"
    )
    medians = _medians_s({name: run for name, run, _ in cases}, args.repeats)
    print(f"{'case':42} {'median s':>9} {'M ev/s':>7} {'vs batch':>9} {'vs method':>9}")
    for name, _, method in cases:
        seconds = medians[name]
        print(
            f"{name:42} {seconds:9.4f} {len(day) / seconds / 1e6:7.2f} "
            f"{seconds / medians[batch]:8.2f}x {seconds / medians[method]:8.2f}x"
        )


if __name__ == "__main__":
    main()
