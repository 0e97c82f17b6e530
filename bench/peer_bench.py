"""Replays one stream through this project and through hftbacktest's market-by-order
(L3) backtest with a strategy that does nothing, and prints the times and the ratios.

Usage (in a separate environment holding hftbacktest and numpy, never a dependency of
this project; make bench-peer sets it up):

    build/peer-venv/bin/python bench/peer_bench.py --ours .venv/bin/python
        [--stream build/streams/peer] [--events 2000000] [--runs 3]

The stream (default: the generated workload book:1000:85:50, whose queue at the touch
looks like the CME E-mini sample's: median 15 orders) has its trades rewritten as
cancels of the front orders each one consumes, so both sides replay the same adds,
cancels and modifies and end with the same book; a cancel of part of an order goes to
the peer as a modify to the remaining size. What each side does per event:

- ours, engine: apply_events_batch (book levels, FIFO queues, order index).
- ours, venue model: the backtest driver's replay (the same, plus own-order bookkeeping
  hooks: sequence numbers, fill-model checks).
- hftbacktest, full: every event both on the exchange side (its L3 FIFO queue model,
  which our orders would fill against) and on the local side (the strategy's depth
  book), through HashMap/ROIVector market depth, elapse() in a numba loop.
- hftbacktest, depth only: events flagged local only, so just the strategy's depth book
  is updated (no exchange-side queue model: less work than either of ours).

The peer is used only through its documented Python API (BacktestAsset with the L3
FIFO queue model, the market-depth backtests, elapse) as a black box. Our figures come
from a child process in the project's own environment (--ours). Figures are medians of
--runs runs; the peer's JIT compilation is done on a small warm-up before timing.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from hftbacktest import (
    ADD_ORDER_EVENT,
    BUY_EVENT,
    CANCEL_ORDER_EVENT,
    EXCH_EVENT,
    LOCAL_EVENT,
    MODIFY_ORDER_EVENT,
    SELL_EVENT,
    BacktestAsset,
    HashMapMarketDepthBacktest,
    ROIVectorMarketDepthBacktest,
)
from hftbacktest.types import event_dtype
from numba import njit

ROOT = Path(__file__).resolve().parent.parent
COLUMNS = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")

OURS = """
import statistics, sys, time
import numpy as np
import _matching_engine_cpp as mec
from mbo_replay.venue import new_venue
d, runs = sys.argv[1], int(sys.argv[2])
types = (np.longlong, np.uint8, np.uint8, np.longlong, np.intc, np.longlong)
names = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")
cols = [np.ascontiguousarray(np.load(f"{d}/{c}.npy"), dtype=t) for c, t in zip(names, types)]
def engine():
    e = mec.MatchingEngineCpp()
    t = time.perf_counter()
    e.apply_events_batch(*cols)
    return time.perf_counter() - t
def venue():
    v = new_venue()
    v.set_events(*(c.view(np.int64) if c.dtype == np.longlong else c for c in cols))
    t = time.perf_counter()
    v.replay(len(cols[0]))
    return time.perf_counter() - t
print(statistics.median(engine() for _ in range(runs)), statistics.median(venue() for _ in range(runs)))
"""


def without_trades(directory: Path, events: int) -> dict[str, np.ndarray]:
    """The first ``events`` rows with each trade rewritten as cancels of the front orders
    it consumes (a partial cancel for an order it only shrinks)."""
    cols = {name: np.load(directory / f"{name}.npy")[:events] for name in COLUMNS}
    # FIFO of (id, arrival) per level, purged lazily: an entry is stale once its order
    # left or arrived again (a move away and back leaves an old entry behind).
    queues: dict[tuple[int, int], list[tuple[int, int]]] = {}
    left: dict[int, list[int]] = {}  # id -> [side, price, size, arrival]
    out: list[tuple[int, int, int, int, int, int]] = []
    arrivals = 0

    def arrive(order_id: int, side: int, price: int, size: int) -> None:
        nonlocal arrivals
        arrivals += 1
        left[order_id] = [side, price, size, arrivals]
        queues.setdefault((side, price), []).append((order_id, arrivals))

    for ts, action, side, price, size, order_id in zip(
        *(cols[name].tolist() for name in COLUMNS), strict=True
    ):
        if action == ord("T"):
            queue = queues.get((side, price), [])
            while size > 0 and queue:
                front, arrival = queue[0]
                live = left.get(front)
                if live is None or live[3] != arrival:
                    queue.pop(0)
                    continue
                take = min(size, live[2])
                out.append((ts, ord("C"), side, price, take, front))
                size -= take
                live[2] -= take
                if live[2] == 0:
                    queue.pop(0)
                    del left[front]
            continue
        out.append((ts, action, side, price, size, order_id))
        if action == ord("A") or (action == ord("M") and order_id not in left):
            arrive(order_id, side, price, size)
        elif action == ord("C"):
            left[order_id][2] -= size
            if left[order_id][2] <= 0:
                del left[order_id]
        elif action == ord("M"):
            live = left[order_id]
            if size == 0:
                del left[order_id]
            elif (live[0], live[1]) != (side, price):
                arrive(order_id, side, price, size)
            else:
                live[2] = size
    rows = list(zip(*out, strict=True))
    dtypes = (np.int64, np.uint8, np.uint8, np.int64, np.int32, np.int64)
    return {name: np.array(rows[i], dtype=dtypes[i]) for i, name in enumerate(COLUMNS)}


def peer_events(cols: dict[str, np.ndarray], local_only: bool) -> np.ndarray:
    """The stream as the peer's event array; partial cancels become modifies."""
    events = len(cols["ts_ns"])
    out = np.zeros(events, dtype=event_dtype)
    remaining: dict[int, int] = {}
    ev = np.empty(events, dtype=np.uint64)
    qty = cols["size"].astype(np.float64)
    base = LOCAL_EVENT if local_only else EXCH_EVENT | LOCAL_EVENT
    for i, (action, side, size, order_id) in enumerate(
        zip(
            cols["action"].tolist(),
            cols["side"].tolist(),
            cols["size"].tolist(),
            cols["order_id"].tolist(),
            strict=True,
        )
    ):
        flags = base | (BUY_EVENT if side == ord("B") else SELL_EVENT)
        if action == ord("A") or action == ord("M"):
            remaining[order_id] = size
            ev[i] = flags | (ADD_ORDER_EVENT if action == ord("A") else MODIFY_ORDER_EVENT)
        elif action == ord("C"):
            left = remaining[order_id] - size
            if left > 0:
                remaining[order_id] = left
                ev[i] = flags | MODIFY_ORDER_EVENT
                qty[i] = left
            else:
                del remaining[order_id]
                ev[i] = flags | CANCEL_ORDER_EVENT
        else:
            raise ValueError(f"row {i}: action {action} is not add, cancel or modify")
    out["ev"] = ev
    out["exch_ts"] = cols["ts_ns"]
    out["local_ts"] = cols["ts_ns"]
    out["px"] = cols["price_ticks"].astype(np.float64)
    out["qty"] = qty
    out["order_id"] = cols["order_id"].astype(np.uint64)
    return out


@njit
def do_nothing(hbt) -> bool:
    """Lets the backtest run through its whole feed without acting."""
    while hbt.elapse(3_600_000_000_000) == 0:
        pass
    return True


def peer_seconds(data: np.ndarray, depth: str) -> float:
    """Seconds of one replay of `data` through a fresh peer backtest."""
    asset = (
        BacktestAsset()
        .data([data])
        .linear_asset(1.0)
        .constant_order_latency(0, 0)
        .l3_fifo_queue_model()
        .no_partial_fill_exchange()
        .tick_size(1.0)
        .lot_size(1.0)
    )
    if depth == "roi":
        # The array-backed book, over the stream's whole price range.
        asset = asset.roi_lb(float(data["px"].min()) - 1.0).roi_ub(float(data["px"].max()) + 1.0)
        hbt = ROIVectorMarketDepthBacktest([asset])
    else:
        hbt = HashMapMarketDepthBacktest([asset])
    start = time.perf_counter()
    do_nothing(hbt)
    seconds = time.perf_counter() - start
    hbt.close()
    return seconds


def main() -> int:
    """Prints the replay times and the ratios."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ours", required=True, help="python of the project's environment")
    parser.add_argument("--stream", type=Path, default=ROOT / "build/streams/peer")
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument(
        "--depth",
        choices=("roi", "hashmap"),
        default="roi",
        help="the peer's book: ROIVectorMarketDepth or HashMapMarketDepth",
    )
    args = parser.parse_args()

    cols = without_trades(args.stream, args.events)
    rewritten = args.stream.with_name(args.stream.name + "_no_trades")
    rewritten.mkdir(parents=True, exist_ok=True)
    for name, values in cols.items():
        np.save(rewritten / f"{name}.npy", values)
    sys.path.insert(0, str(ROOT / "bench"))
    from book_shape import describe, touch_queues

    shape = describe(touch_queues(cols))
    full = peer_events(cols, local_only=False)
    local = peer_events(cols, local_only=True)
    peer_seconds(full[:10_000], args.depth)  # compiles the strategy
    peer_full = statistics.median(peer_seconds(full, args.depth) for _ in range(args.runs))
    peer_local = statistics.median(peer_seconds(local, args.depth) for _ in range(args.runs))
    engine, venue = map(
        float,
        subprocess.run(
            [args.ours, "-c", OURS, str(rewritten), str(args.runs)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split(),
    )
    n = len(full)
    print(f"{args.stream.name}, trades as front cancels: {n:,} events; {shape}")
    print(f"medians of {args.runs} runs")
    for label, seconds in (
        (f"hftbacktest L3 ({args.depth}), full, idle", peer_full),
        (f"hftbacktest ({args.depth}), depth only", peer_local),
        ("ours: engine apply_events_batch", engine),
        ("ours: venue model replay", venue),
    ):
        print(f"  {label:38} {seconds * 1e3:9.1f} ms  {n / seconds / 1e6:7.2f} M events/s")
    for label, ours in (("engine", engine), ("venue model", venue)):
        print(
            f"  {label:12} faster than the full peer by {peer_full / ours:6.1f}x, "
            f"than its depth book alone by {peer_local / ours:5.2f}x"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
