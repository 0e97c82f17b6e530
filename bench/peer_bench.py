"""Replays one stream through this engine and through hftbacktest's market-by-order
(L3) book with a strategy that does nothing, and prints both times and their ratio.

Usage (in a separate environment holding hftbacktest and numpy, never a dependency of
this project; make bench-peer sets it up):

    build/peer-venv/bin/python bench/peer_bench.py --ours .venv/bin/python
        [--stream build/streams/typical_no_trades] [--events 2000000] [--runs 3]

The stream is `typical_no_trades` (adds, cancels, modifies) so that the two books see
the same events: a cancel of part of an order goes to the peer as a modify to the
remaining size. The peer is used only through its documented Python API (BacktestAsset
with the L3 FIFO queue model, HashMapMarketDepthBacktest, elapse) as a black box. Our
figure comes from a child process running apply_events_batch in the project's own
environment (--ours). Figures are medians of --runs runs; the peer's JIT compilation is
done on a small warm-up before timing.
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
d, n, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
types = (np.longlong, np.uint8, np.uint8, np.longlong, np.intc, np.longlong)
names = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")
cols = [np.ascontiguousarray(np.load(f"{d}/{c}.npy")[:n], dtype=t) for c, t in zip(names, types)]
def once():
    e = mec.MatchingEngineCpp()
    t = time.perf_counter()
    e.apply_events_batch(*cols)
    return time.perf_counter() - t
print(statistics.median(once() for _ in range(runs)))
"""


def peer_events(directory: Path, events: int) -> np.ndarray:
    """The stream as the peer's event array; partial cancels become modifies."""
    cols = {name: np.load(directory / f"{name}.npy")[:events] for name in COLUMNS}
    out = np.zeros(events, dtype=event_dtype)
    remaining: dict[int, int] = {}
    ev = np.empty(events, dtype=np.uint64)
    qty = cols["size"].astype(np.float64)
    base = EXCH_EVENT | LOCAL_EVENT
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
            ev[i] = flags | (
                ADD_ORDER_EVENT if action == ord("A") else MODIFY_ORDER_EVENT
            )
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
        asset = asset.roi_lb(float(data["px"].min()) - 1.0).roi_ub(
            float(data["px"].max()) + 1.0
        )
        hbt = ROIVectorMarketDepthBacktest([asset])
    else:
        hbt = HashMapMarketDepthBacktest([asset])
    start = time.perf_counter()
    do_nothing(hbt)
    seconds = time.perf_counter() - start
    hbt.close()
    return seconds


def main() -> int:
    """Prints both replay times and the ratio."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--ours", required=True, help="python of the project's environment"
    )
    parser.add_argument(
        "--stream", type=Path, default=ROOT / "build/streams/typical_no_trades"
    )
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument(
        "--depth",
        choices=("roi", "hashmap"),
        default="roi",
        help="the peer's book: ROIVectorMarketDepth or HashMapMarketDepth",
    )
    args = parser.parse_args()

    data = peer_events(args.stream, args.events)
    peer_seconds(data[:10_000], args.depth)  # compiles the strategy
    peer = statistics.median(peer_seconds(data, args.depth) for _ in range(args.runs))
    ours = float(
        subprocess.run(
            [args.ours, "-c", OURS, str(args.stream), str(args.events), str(args.runs)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    )
    n = len(data)
    print(f"{args.stream.name}: {n:,} events; medians of {args.runs} runs")
    print(
        f"  hftbacktest L3 ({args.depth}), idle    {peer * 1e3:9.1f} ms  {n / peer / 1e6:7.2f} M events/s"
    )
    print(
        f"  apply_events_batch             {ours * 1e3:9.1f} ms  {n / ours / 1e6:7.2f} M events/s"
    )
    print(f"  ours faster by                 {peer / ours:9.2f} x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
