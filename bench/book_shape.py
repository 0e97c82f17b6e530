"""Queue length at the touch of an event stream: how many orders wait at the best bid and
the best ask, sampled through the replay. Shared by the scaling and peer benchmarks, so
their streams can be compared with a real book's.

    python bench/book_shape.py DIR [--events N]        # a stream written by mbo_stream
    python bench/book_shape.py --dbn FILE.dbn.zst       # a venue file
"""

from __future__ import annotations

import argparse
import statistics
from pathlib import Path

import numpy as np

COLUMNS = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")


def load_stream(directory: Path, events: int | None = None) -> dict[str, np.ndarray]:
    """The six columns mbo_stream wrote to ``directory``, the first ``events`` rows."""
    return {name: np.load(directory / f"{name}.npy")[:events] for name in COLUMNS}


def touch_queues(cols: dict[str, np.ndarray], every: int = 100, start: int = 0) -> list[int]:
    """Orders queued at the best bid and at the best ask, after every ``every`` rows
    from row ``start`` on (both sides, each sample once per side with a level).

    Follows adds, cancels, modifies (a move or a size change) and trades ('T' consumes
    the front of the level) and executions ('E', by order id) by order count only.
    """
    where: dict[int, tuple[int, int]] = {}  # order id -> (side byte, price)
    size_of: dict[int, int] = {}
    arrival_of: dict[int, int] = {}
    # FIFO of (order id, arrival) per level, purged lazily: an entry is stale once its
    # order left or arrived again.
    queues: dict[tuple[int, int], list[tuple[int, int]]] = {}
    count: dict[tuple[int, int], int] = {}
    prices: dict[int, set[int]] = {ord("B"): set(), ord("A"): set()}
    samples: list[int] = []

    def leave(order_id: int) -> None:
        key = where.pop(order_id)
        del size_of[order_id]
        del arrival_of[order_id]
        count[key] -= 1
        if count[key] == 0:
            del count[key]
            del queues[key]
            prices[key[0]].discard(key[1])

    def join(order_id: int, side: int, price: int, size: int, arrival: int) -> None:
        key = (side, price)
        where[order_id] = key
        size_of[order_id] = size
        arrival_of[order_id] = arrival
        if key not in count:
            count[key] = 0
            queues[key] = []
            prices[side].add(price)
        count[key] += 1
        queues[key].append((order_id, arrival))

    rows = zip(*(cols[name].tolist() for name in COLUMNS[1:]), strict=True)
    for i, (action, side, price, size, order_id) in enumerate(rows):
        side = ord("B") if side == ord("B") else ord("A")
        if action == ord("A"):
            if order_id in where:
                leave(order_id)
            join(order_id, side, price, size, i)
        elif action in (ord("C"), ord("E")) and order_id in where:
            size_of[order_id] -= size
            if size_of[order_id] <= 0:
                leave(order_id)
        elif action == ord("M"):
            if order_id in where and where[order_id] == (side, price):
                size_of[order_id] = size
                if size <= 0:
                    leave(order_id)
            else:
                if order_id in where:
                    leave(order_id)
                if size > 0:
                    join(order_id, side, price, size, i)
        elif action == ord("T"):
            key = (side, price)
            while size > 0 and key in queues:
                queue = queues[key]
                while arrival_of.get(queue[0][0]) != queue[0][1]:
                    queue.pop(0)  # stale
                front = queue[0][0]
                take = min(size, size_of[front])
                size -= take
                size_of[front] -= take
                if size_of[front] == 0:
                    queue.pop(0)
                    leave(front)
        elif action == ord("R"):
            where.clear(), size_of.clear(), arrival_of.clear(), queues.clear(), count.clear()
            prices[ord("B")].clear(), prices[ord("A")].clear()
        if i >= start and i % every == every - 1:
            for book_side, best in ((ord("B"), max), (ord("A"), min)):
                if prices[book_side]:
                    samples.append(count[(book_side, best(prices[book_side]))])
    return samples


def describe(samples: list[int]) -> str:
    """Median, 90th percentile and largest of the samples, as text."""
    if not samples:
        return "no touch sampled"
    ordered = sorted(samples)
    p90 = ordered[int(len(ordered) * 0.9)]
    return (
        f"orders at the touch: median {statistics.median(ordered):.0f}, "
        f"90th percentile {p90}, largest {ordered[-1]} ({len(ordered):,} samples)"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("stream", nargs="?", type=Path)
    parser.add_argument("--dbn", help="a DBN MBO file instead of a stream folder")
    parser.add_argument("--events", type=int)
    parser.add_argument("--every", type=int, default=100)
    args = parser.parse_args()
    if args.dbn:
        from mbo_replay.loaders import load_dbn

        loaded = load_dbn(args.dbn)
        # The file opens with a snapshot (a clear and a run of adds): sample after it.
        cols = {name: np.asarray(getattr(loaded, name)) for name in COLUMNS}
        adds = np.flatnonzero(cols["action"] != ord("A"))
        snapshot_end = int(adds[adds > 1][0]) if (adds > 1).any() else 0
        print(describe(touch_queues(cols, 1, snapshot_end)))
    else:
        print(describe(touch_queues(load_stream(args.stream, args.events), args.every)))


if __name__ == "__main__":
    main()
