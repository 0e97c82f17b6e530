"""Memory a replay keeps per own order sent and per stop, and its peak resident size.

Each case runs in a fresh process: a synthetic day streamed in chunks, replayed without
per-event marks (``record_marks`` off, as ``--no-marks``) by the quote-mid strategy on a
fast timer, so that it stops and sends orders often. Printed per case: the orders sent,
the Python memory the replay holds once done (tracemalloc, from before the replay: the
result's records, fills and marks, and what the replay kept besides), that memory per
order sent, and the process's peak resident size. Run it on two
trees to compare them (PYTHONPATH chooses the package).

    .venv/bin/python bench/stream_memory_bench.py --events 2000000 --timer-ms 2
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys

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
    args = parser.parse_args()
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
