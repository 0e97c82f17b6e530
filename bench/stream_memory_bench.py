"""Memory a replay keeps per own order sent and per stop, and its peak resident size.

Each case runs in a fresh process: a synthetic day streamed in chunks, replayed without
per-event marks (``record_marks`` off, as ``--no-marks``) by the quote-mid strategy on a
fast timer, so that it stops and sends orders often. Printed per case: the orders sent,
the Python memory the replay holds once done (tracemalloc, from before the replay: the
result's records, fills and marks, and what the replay kept besides), that memory per
order sent, and the process's peak resident size. Run it on two
trees to compare them (PYTHONPATH chooses the package).

    .venv/bin/python bench/stream_memory_bench.py --events 2000000 --timer-ms 2

With ``--tiles``, the check that a streamed replay's memory is flat in the number of stops
instead: a generated DBN day of ``--events`` records (written once under ``--folder``),
streamed from its file with ``iter_dbn`` and tiled end to end (each copy later by the
day's span, so that the stops grow with the records), replayed on a ``--timer-ms`` timer
(1 s) with ``--no-marks``, one fresh process per case; printed per case: the rows, the timer stops, the orders sent and
the peak resident size, then the spread of the peaks against the target (within 10%). Two
strategies run: one whose timer only reads the top (what the stops alone cost) and
quote-mid, whose order records (about 1 KB each, the result's) grow with the orders it
sends. The day is tiled even for the smallest case (``--events`` 200,000 x 5 = 1 M), so
that every case switches from one file's reader to the next alike.

    .venv/bin/python bench/stream_memory_bench.py --tiles 5,50,250 --events 200000 \
        --timer-ms 1000
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
from pathlib import Path

_CHILD = """
import json, sys, tracemalloc
from mbo_replay.driver import ReplayConfig
from mbo_replay.driver.loop import Replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import QuoteAroundMid

events, timer_ms, chunk, sample_marks = (int(a) for a in sys.argv[1:5])
day = synthetic_day(7, events, duration_s=6.5 * 3600)
cols = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")
def chunks():
    for start in range(0, events, chunk):
        yield tuple(getattr(day, c)[start:start + chunk] for c in cols)
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
run = Replay(chunks(), QuoteAroundMid(timer_ns=timer_ms * 1_000_000),
             ReplayConfig(record_marks=False, sample_marks=bool(sample_marks),
                          sample_queue=False))
result = run.run()
held = tracemalloc.get_traced_memory()[0] - before
print(json.dumps({"orders": result.summary.orders_sent, "held": held,
                  "marks": int(result.mark_ts_ns.size)}))
"""


_TILED_CHILD = """
import json, resource, sys
from mbo_replay.driver import ReplayConfig
from mbo_replay.driver.loop import Replay
from mbo_replay.loaders.dbn import iter_dbn
from mbo_replay.strategies import QuoteAroundMid

path, tiles, timer_ms, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
trades = sys.argv[5] == "quote-mid"
first = last = None
for c in iter_dbn(path, chunk_rows=chunk):
    first = int(c.ts_ns[0]) if first is None else first
    last = int(c.ts_ns[-1])
span = last - first + 1_000_000_000  # each copy starts a second after the one before ends

def tiled():
    # Every copy ends with an empty book (the generated day cancels what it added), so
    # its order ids may come again in the next.
    for tile in range(tiles):
        for c in iter_dbn(path, chunk_rows=chunk):
            yield (c.ts_ns + tile * span, c.action, c.side, c.price_ticks, c.size, c.order_id)

stops = 0
class Counted(QuoteAroundMid):
    def on_timer(self, ctx):
        global stops
        stops += 1
        if trades:
            super().on_timer(ctx)
        else:  # a stop that reads the book and sends nothing
            ctx.best_bid, ctx.best_ask
run = Replay(tiled(), Counted(timer_ns=timer_ms * 1_000_000),
             ReplayConfig(record_marks=False, sample_queue=False, tick_size=0.25))
result = run.run()
print(json.dumps({"events": result.events, "stops": stops, "orders": result.summary.orders_sent,
                  "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
"""


def tiled_days(tiles: list[int], records: int, timer_ms: int, chunk: int, folder: Path) -> None:
    """Peak resident size of a streamed replay of the day tiled each number of times, by a
    timer that only reads the top (the stops alone) and by quote-mid (its orders too)."""
    from feed_writers import write_dbn_day

    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"day-{records}.mbo.dbn.zst"
    written = write_dbn_day(path, records, count_only=path.is_file())
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; a day of "
          f"{written:,} records tiled; timer {timer_ms} ms, chunks of {chunk:,} rows, no "
          "marks")  # fmt: skip
    print(f"{'strategy':<10} {'tiles':>6} {'records':>12} {'rows':>12} {'timer stops':>12} "
          f"{'orders':>9} {'peak RSS':>10}")  # fmt: skip
    for strategy in ("top", "quote-mid"):
        peaks = []
        for count in tiles:
            done = subprocess.run(
                [sys.executable, "-c", _TILED_CHILD, str(path), str(count), str(timer_ms),
                 str(chunk), strategy],
                capture_output=True, text=True, check=True, env=os.environ,
            )  # fmt: skip
            figures = json.loads(done.stdout.strip().splitlines()[-1])
            peaks.append(figures["peak_rss"])
            print(f"{strategy:<10} {count:>6} {written * count:>12,} {figures['events']:>12,} "
                  f"{figures['stops']:>12,} {figures['orders']:>9,} "
                  f"{figures['peak_rss'] / 2**20:>7,.0f} MiB")  # fmt: skip
        spread = max(peaks) / min(peaks) - 1
        verdict = "met" if spread <= 0.10 else "NOT MET"
        print(f"{strategy}: peak RSS spread {spread:+.1%} of the smallest (target within 10%): "
              f"{verdict}")  # fmt: skip


def one_run(events: int, timer_ms: int, chunk: int, sample_marks: bool) -> dict[str, float]:
    """One case in a fresh process: its figures and its peak resident size."""
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            _CHILD,
            str(events),
            str(timer_ms),
            str(chunk),
            str(int(sample_marks)),
        ],
        capture_output=True,
        text=True,
        check=True,
        env=os.environ,
    )
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    figures["peak_rss"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--timer-ms", type=int, default=2)
    parser.add_argument("--chunk", type=int, default=250_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--no-mark-sampling",
        action="store_true",
        help="keep no marks at all, so that what is held is the orders' alone",
    )
    parser.add_argument(
        "--tiles",
        default=None,
        help="comma-separated tile counts of a generated DBN day: the flat-memory check",
    )
    parser.add_argument("--folder", type=Path, default=Path("build/bench-data"))
    args = parser.parse_args()
    if args.tiles:
        counts = [int(n) for n in args.tiles.split(",")]
        tiled_days(counts, args.events, args.timer_ms, args.chunk, args.folder)
        return
    sample = not args.no_mark_sampling
    runs = [one_run(args.events, args.timer_ms, args.chunk, sample) for _ in range(args.repeat)]
    orders = runs[0]["orders"]
    held = statistics.median(r["held"] for r in runs)
    print(f"events {args.events:,}, timer {args.timer_ms} ms, chunks of {args.chunk:,}")
    print(f"orders sent      {orders:,}")
    print(f"marks kept       {runs[0]['marks']:,}")
    print(f"held after run   {held / 2**20:,.1f} MiB (median of {args.repeat})")
    print(f"held per order   {held / max(orders, 1):,.0f} bytes")
    # RUSAGE_CHILDREN keeps the largest child so far: the peak over all runs.
    print(f"peak resident    {max(r['peak_rss'] for r in runs) / 2**20:,.0f} MiB")


if __name__ == "__main__":
    main()
