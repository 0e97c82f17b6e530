"""Market-event callbacks: a strategy subscribed to top-of-book changes against one called
on every event, and a replay without subscriptions against the plain venue-model replay.

Runs each case several times in turns (so that load on the machine hits all alike) and
prints the median wall time, events per second, callbacks, the cost per callback (the
case's time less the idle driver's, over its callbacks) and ratios measured in the same run:

- "driver, idle": no subscriptions, no timer; against "venue model, no strategy" (the plain
  replay of the same columns, with the mid recorded after every change as the driver does
  by default), the cost of the loop itself.
- "top-of-book, subscribed": ``on_book`` on every change of the public best bid or ask,
  through the venue model's native watch.
- "every event, timer_ns=1": the same callback on every venue event (a 1 ns timer is how a
  strategy saw every event before triggers): the driver's cost of calling Python per event.
- "every event, bare Python loop": the venue model stepped one venue event at a time from a
  Python loop that reads the top and calls the callback: the least Python per event can cost
  (no orders, no latency: not a backtest). "every row, bare Python loop": the same a row
  (an MBO record) at a time, as a loop over the records would.
- "amend quoter, subscribed" and "amend quoter, every event": examples/amend_quoter.py on
  top-of-book changes, and the same quoter looking at the book on every event (its orders
  and fills differ a little: the every-event one also looks between changes).

The stream is a synthetic day, or a DBN file tiled end to end (``--dbn FILE --copies N``).
``--baseline DIR`` also times the plain replay, the idle driver, the top-of-book subscribed
strategy and the amend quoter of another checkout (DIR/python with its modules in
DIR/build/release/bindings, for instance main's tree) in subprocesses taking turns with this
tree's, on the same stream (written once to build/, read by each subprocess): one
instrument's replay against today's.

``--per-stop`` measures only the driver's work at each stop, against its targets:
- "timer: top, cancel, post two": a timer callback that reads the public top, cancels what
  is open and posts a bid and an ask at the top; its cost a callback is its time less the
  idle driver's on the same events, over the callbacks (target at most 5 us);
- "join-bid, 1 s timer" (``mbo_replay.strategies.JoinBestBid``) over the DBN file tiled
  ``--copies`` times (default: the CME sample of ../shared/data tiled 700 times, about
  10 M records) against the idle driver on the same events (target at most 1.5x).

    python bench/trigger_bench.py [--events 2000000] [--repeats 7]
    python bench/trigger_bench.py --dbn FILE.dbn.zst --copies 100
    python bench/trigger_bench.py --baseline /path/to/main-checkout
    python bench/trigger_bench.py --per-stop [--dbn FILE.dbn.zst --copies 700]
"""

from __future__ import annotations

import argparse
import importlib
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from decimal import Decimal
from pathlib import Path
from typing import Any

import numpy as np

# Only what every version of the package has, so that --baseline can run this file there.
from mbo_replay.driver import Strategy, replay
from mbo_replay.loaders.events import make_columns
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.venue import new_venue, replay_public

HERE = Path(__file__).resolve().parent


class Idle(Strategy):
    """Never acts."""


def on_change(strategy: Any, top: tuple[Any, ...]) -> None:
    """What each top-of-book strategy does with a change: notes the top."""
    strategy.changes += 1
    strategy.last = top


class OnTop(Strategy):
    subscriptions = ("top",)

    def __init__(self) -> None:
        self.calls = self.changes = 0
        self.last: tuple[Any, ...] = ()

    def on_book(self, ctx: Any, update: Any) -> None:
        self.calls += 1
        on_change(self, (update.bid_ticks, update.bid_size, update.ask_ticks, update.ask_size))


class EveryEvent(Strategy):
    timer_ns = 1  # ticks pass over times without events: one call per venue event

    def __init__(self) -> None:
        self.calls = self.changes = 0
        self.last: tuple[Any, ...] = ()

    def on_timer(self, ctx: Any) -> None:
        self.calls += 1
        top = ctx.public_book_sizes()
        if top != self.last:
            on_change(self, top)


def bare_loop(columns: Any, *, by_row: bool = False) -> int:
    """The venue model stepped one venue event (or, ``by_row``, one row) at a time from
    Python, reading the top each time; returns the steps."""
    venue = new_venue()
    venue.set_events(*columns.columns())
    ts = columns.ts_ns
    if by_row:
        ends = list(range(1, len(ts) + 1))
    else:
        ends = np.append(np.flatnonzero(ts[1:] != ts[:-1]) + 1, len(ts)).tolist()
    state = type("State", (), {"changes": 0, "last": ()})()
    for end in ends:
        venue.replay(end)
        top = venue.top()
        if top != state.last:
            on_change(state, top)
    return len(ends)


class CancelAndPost(Strategy):
    """On each tick: reads the public top, cancels every open order, posts a bid and an ask
    at the top (a callback doing the most common work of a quoting strategy)."""

    def __init__(self, timer_ns: int) -> None:
        self.timer_ns = timer_ns
        self.calls = 0

    def on_timer(self, ctx: Any) -> None:
        self.calls += 1
        bid, ask = ctx.public_book_top()
        for ticket in ctx.open_orders:
            if ticket.cancel_sent_ns is None:
                ctx.cancel(ticket)
        if bid is not None and ask is not None and bid < ask:
            ctx.place_limit("B", bid, 1)
            ctx.place_limit("A", ask, 1)


def amend_quoter(every_event: bool) -> Strategy:
    sys.path.append(str(HERE.parent / "examples"))  # examples/ is not a package
    module = importlib.import_module("amend_quoter")
    cls = module.AmendQuoter
    if every_event:
        # The same quoter looking at the book on every event instead of on top changes.
        class EveryEventQuoter(cls):  # type: ignore[misc, valid-type]
            subscriptions = ("queue",)
            timer_ns = 1

            def on_timer(self, ctx: Any) -> None:
                self._quote(ctx, None)

        return EveryEventQuoter()  # type: ignore[no-any-return]
    strategy: Strategy = cls()
    return strategy


def tiled(path: str, copies: int) -> Any:
    """``copies`` replays of one DBN file end to end, each shifted past the one before."""
    from mbo_replay.loaders import load_dbn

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


def stream(args: argparse.Namespace) -> Any:
    return tiled(args.dbn, args.copies) if args.dbn else synthetic_day(seed=7, n_events=args.events)


def medians(runs: dict[str, Callable[[], object]], repeats: int) -> dict[str, float]:
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            started = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - started)
    return {name: statistics.median(values) for name, values in times.items()}


# Where --baseline leaves the stream for its subprocesses.
CACHED_STREAM = HERE.parent / "build" / "trigger_bench_stream.npz"
MEASURED = ("plain", "idle", "top", "quoter")


def measure_once(args: argparse.Namespace) -> None:
    """--measure: time one case once in this process and print the seconds (for --baseline)."""
    saved = np.load(CACHED_STREAM)
    day = make_columns(
        {name: saved[name] for name in saved.files if name != "tick"},
        tick_size=Decimal(str(saved["tick"])),
        source="cached",
    )
    quoting = {"entry_latency": 50_000, "report_latency": 20_000, "record_marks": False}
    work = {
        "plain": lambda: replay_public(day, record_marks=True),
        "idle": lambda: replay(day, Idle()),
        "top": lambda: replay(day, OnTop()),
        "quoter": lambda: replay(day, amend_quoter(False), **quoting),
    }[args.measure]
    work()  # warm: the first run pays for page faults of the pool
    started = time.perf_counter()
    work()
    print(time.perf_counter() - started)


def against_baseline(args: argparse.Namespace, baseline: Path) -> None:
    """The idle driver and the plain replay of this tree and of ``baseline``, each in its
    own subprocesses, taking turns; medians and the ratios of the two trees."""
    trees = {"this tree": HERE.parent, "baseline": baseline}
    day = stream(args)
    CACHED_STREAM.parent.mkdir(exist_ok=True)
    names = ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index")
    np.savez(CACHED_STREAM, tick=str(day.tick_size), **{n: getattr(day, n) for n in names})
    times: dict[tuple[str, str], list[float]] = {}
    for _ in range(args.repeats):
        for tree, root in trees.items():
            env = dict(
                os.environ,
                PYTHONPATH=f"{root / 'python'}{os.pathsep}{root / 'build/release/bindings'}",
            )
            for case in MEASURED:
                done = subprocess.run(
                    [sys.executable, __file__, "--measure", case],
                    env=env,
                    capture_output=True,
                    text=True,
                    check=True,
                )
                times.setdefault((tree, case), []).append(float(done.stdout.split()[-1]))
    print(
        f"\none instrument against {baseline} (median of {args.repeats} runs, subprocesses in turns)"
    )
    print(f"{'tree':12}" + "".join(f" {case + ' s':>10}" for case in MEASURED))
    for tree in trees:
        row = "".join(f" {statistics.median(times[(tree, case)]):10.4f}" for case in MEASURED)
        print(f"{tree:12}{row}")
    for case in MEASURED:
        this = statistics.median(times[("this tree", case)])
        base = statistics.median(times[("baseline", case)])
        print(f"{case:8} this tree / baseline = {this / base:.3f}")


# The shared samples lie beside the checkout (or beside the folder of its worktrees).
CME_SAMPLE = next(
    (
        found
        for up in HERE.parents[1:3]
        if (
            found := up / "shared/data/dbn/esm4-glbx-mdp3-20240508T000000-000002.mbo.dbn.zst"
        ).is_file()
    ),
    None,
)
PER_CALLBACK_TARGET_US = 5.0
JOIN_RATIO_TARGET = 1.5


def per_stop(args: argparse.Namespace) -> None:
    """The driver's cost at each stop against its targets, medians of runs taking turns."""
    from mbo_replay.strategies import JoinBestBid

    latencies = {"entry_latency": 50_000, "report_latency": 20_000}
    synthetic = synthetic_day(seed=7, n_events=args.events)
    path = args.dbn or (str(CME_SAMPLE) if CME_SAMPLE is not None else None)
    if path is None:
        raise SystemExit("--per-stop: no --dbn FILE given and no CME sample in ../shared/data")
    copies = args.copies if args.dbn else 700
    cme = tiled(path, copies)
    counted: dict[str, int] = {}
    results: dict[str, Any] = {}

    def timed(name: str, day: Any, make: Callable[[], Any]) -> Callable[[], object]:
        def run() -> object:
            strategy = make()
            results[name] = replay(day, strategy, **latencies)
            counted[name] = getattr(strategy, "calls", 0)
            return results[name]

        return run

    idle, posting = "synthetic: idle driver", "synthetic: timer, top, cancel, post two"
    cme_idle, join = "tiled CME: idle driver", "tiled CME: join-bid, 1 s timer"
    cases: dict[str, Callable[[], object]] = {
        idle: timed(idle, synthetic, Idle),
        posting: timed(posting, synthetic, lambda: CancelAndPost(args.timer_ms * 1_000_000)),
        cme_idle: timed(cme_idle, cme, Idle),
        join: timed(join, cme, JoinBestBid),
    }
    print(
        f"{len(synthetic):,} synthetic events; {len(cme):,} events of {path} x{copies}; "
        f"median of {args.repeats} runs; load average {os.getloadavg()[0]:.2f}"
    )
    times = medians(cases, args.repeats)
    print(f"{'case':42} {'median s':>9} {'callbacks':>10} {'orders':>9} {'fills':>8}")
    for name, seconds in times.items():
        summary = results[name].summary
        print(
            f"{name:42} {seconds:9.4f} {counted[name]:10,} {summary.orders_sent:9,} "
            f"{summary.fills:8,}"
        )
    per_call = (times[posting] - times[idle]) / counted[posting] * 1e6
    ratio = times[join] / times[cme_idle]
    for label, figure, target, unit in (
        ("driver cost a timer callback (over idle)", per_call, PER_CALLBACK_TARGET_US, " us"),
        ("join-bid on a 1 s timer / idle replay", ratio, JOIN_RATIO_TARGET, "x"),
    ):
        met = "met" if figure <= target else "NOT MET"
        print(f"{label:42} {figure:9.3f}{unit:3} target <= {target:g}{unit} {met}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--dbn", help="tile this DBN file instead of a synthetic day")
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument(
        "--baseline", type=Path, help="another checkout to time one instrument's replay against"
    )
    parser.add_argument(
        "--baseline-only", action="store_true", help="with --baseline: only the comparison"
    )
    parser.add_argument(
        "--per-stop", action="store_true", help="only the driver's cost at each stop"
    )
    parser.add_argument(
        "--timer-ms", type=int, default=100, help="--per-stop: the posting strategy's timer"
    )
    parser.add_argument("--measure", choices=MEASURED, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.per_stop:
        per_stop(args)
        return
    if args.measure:
        measure_once(args)
        return
    if args.baseline_only:
        against_baseline(args, args.baseline)
        return

    day = stream(args)
    counted: dict[str, int] = {}

    def counting(name: str, make: Callable[[], Any]) -> Callable[[], object]:
        def run() -> object:
            strategy = make()
            result = replay(day, strategy)
            counted[name] = getattr(strategy, "calls", 0)
            return result

        return run

    quoters: dict[str, Any] = {}

    def quoting(name: str, every_event: bool) -> Callable[[], object]:
        def run() -> object:
            result = replay(
                day,
                amend_quoter(every_event),
                entry_latency=50_000,
                feed_latency=0,
                report_latency=20_000,
                record_marks=False,
            )
            quoters[name] = result
            return result

        return run

    plain, idle = "venue model, no strategy", "driver, idle"
    top, every = "top-of-book, subscribed", "every event, timer_ns=1"
    loop, row_loop = "every event, bare Python loop", "every row, bare Python loop"
    quoter, quoter_every = "amend quoter, subscribed", "amend quoter, every event"
    cases: dict[str, Callable[[], object]] = {
        plain: lambda: replay_public(day, record_marks=True),
        idle: lambda: replay(day, Idle()),
        top: counting(top, OnTop),
        every: counting(every, EveryEvent),
        loop: lambda: counted.__setitem__(loop, bare_loop(day)),
        row_loop: lambda: counted.__setitem__(row_loop, bare_loop(day, by_row=True)),
        quoter: quoting(quoter, False),
        quoter_every: quoting(quoter_every, True),
    }
    events = len(day)
    groups = int(np.count_nonzero(day.ts_ns[1:] != day.ts_ns[:-1])) + 1
    print(
        f"{events:,} events ({groups:,} venue times) from {day.source}; median of {args.repeats} runs"
    )
    times = medians(cases, args.repeats)
    a, b = quoters[quoter], quoters[quoter_every]
    print(f"{'case':32} {'median s':>9} {'M ev/s':>7} {'calls':>10} {'us/call':>8}")
    for name, seconds in times.items():
        calls = counted.get(name, 0)
        per_call = f"{(seconds - times[idle]) / calls * 1e6:8.2f}" if calls else " " * 8
        print(f"{name:32} {seconds:9.4f} {events / seconds / 1e6:7.2f} {calls:10,} {per_call}")
    print(f"idle driver / plain venue replay:             {times[idle] / times[plain]:.3f}x")
    print(f"every event (timer) / top-of-book subscribed: {times[every] / times[top]:.2f}x")
    print(f"every event (bare loop) / top-of-book:        {times[loop] / times[top]:.2f}x")
    print(f"every row (bare loop) / top-of-book:          {times[row_loop] / times[top]:.2f}x")
    print(
        f"amend quoter, every event / subscribed:       {times[quoter_every] / times[quoter]:.2f}x "
        f"({a.summary.orders_sent:,} and {b.summary.orders_sent:,} orders, {a.summary.fills:,} "
        f"and {b.summary.fills:,} fills)"
    )
    if args.baseline:
        against_baseline(args, args.baseline)


if __name__ == "__main__":
    main()
