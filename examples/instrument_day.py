"""Write a seeded DBN MBO day of several related instruments, in one file, for the examples.

The instruments' fair prices follow one random walk (each adds its own noise around its own
price level), so that a position in one can be hedged in another. Each instrument's book is
a FIFO book: orders join a few ticks behind the touch, are cancelled, and are executed at
the best price in time priority by aggressors that lean the way the fair price does, so the
book never crosses. The records are what CME sends: an add, a cancel, and an execution as a
trade, the resting order's fill and then its cancel (filled whole) or an amend to what
remains. All instruments' records interleave in time order, as one venue's feed sends them;
the file's symbol map names each instrument's id.

    python examples/instrument_day.py day.dbn.zst --events 200000
"""

from __future__ import annotations

import argparse
import math
import struct
import sys
from collections.abc import Sequence
from pathlib import Path

import numpy as np

START_NS = 1_715_175_000 * 10**9  # 2024-05-08 13:30 UTC, the US cash open
SESSION_NS = 3_600 * 10**9
TICK_NANO = 250_000_000  # the tick, 0.25, in DBN's 1e-9 price units
# Instrument ids and symbols of the default day, and each one's price level in ticks.
DEFAULT_INSTRUMENTS = {"ESM4": (5602, 20_800), "NQM4": (5603, 72_000)}
_MBO = np.dtype(
    [
        ("length", "u1"), ("rtype", "u1"), ("publisher_id", "<u2"), ("instrument_id", "<u4"),
        ("ts_event", "<u8"), ("order_id", "<u8"), ("price", "<i8"), ("size", "<u4"),
        ("flags", "u1"), ("channel_id", "u1"), ("action", "u1"), ("side", "u1"),
        ("ts_recv", "<u8"), ("ts_in_delta", "<i4"), ("sequence", "<u4"),
    ]
)  # fmt: skip
_LAST = 0x80  # the last record of a venue event
_BID, _ASK = ord("B"), ord("A")


class _Book:
    """One instrument's FIFO book, writing its records as (step, action, side, price, size,
    order id, flags) rows."""

    def __init__(self, first_id: int) -> None:
        self.orders: dict[int, list[int]] = {}  # id -> [side, price, size]
        self.levels: dict[int, dict[int, list[int]]] = {_BID: {}, _ASK: {}}
        self.live: list[int] = []  # ids, for a uniform random pick
        self.next_id = first_id
        self.rows: list[tuple[int, int, int, int, int, int, int]] = []

    def best(self, side: int) -> int | None:
        levels = self.levels[side]
        return (max(levels) if side == _BID else min(levels)) if levels else None

    def add(self, step: int, side: int, fair: float, depth: int, size: int) -> None:
        bid, ask = self.best(_BID), self.best(_ASK)
        if side == _BID:
            touch = math.floor(fair - 0.5) if ask is None else min(math.floor(fair - 0.5), ask - 1)
            price = touch - depth
        else:
            touch = math.ceil(fair + 0.5) if bid is None else max(math.ceil(fair + 0.5), bid + 1)
            price = touch + depth
        order_id = self.next_id
        self.next_id += 1
        self.orders[order_id] = [side, price, size]
        self.levels[side].setdefault(price, []).append(order_id)
        self.live.append(order_id)
        self.rows.append((step, ord("A"), side, price, size, order_id, _LAST))

    def cancel(self, step: int, pick: float) -> None:
        at = int(pick * len(self.live))
        order_id = self.live[at]
        self.live[at] = self.live[-1]
        self.live.pop()
        side, price, size = self._remove(order_id)
        self.rows.append((step, ord("C"), side, price, size, order_id, _LAST))

    def trade(self, step: int, side: int, size: int) -> None:
        """An aggressor takes ``size`` (at most the level) from the best ``side`` level."""
        price = self.best(side)
        if price is None:
            return
        queue = self.levels[side][price]
        left = min(size, sum(self.orders[i][2] for i in queue))
        aggressor = _ASK if side == _BID else _BID
        while left > 0:
            front = queue[0]
            order = self.orders[front]
            take = min(order[2], left)
            left -= take
            order[2] -= take
            self.rows.append((step, ord("T"), aggressor, price, take, 0, 0))
            self.rows.append((step, ord("F"), side, price, take, front, 0))
            if order[2]:
                self.rows.append((step, ord("M"), side, price, order[2], front, _LAST))
            else:
                self.live.remove(front)
                self._remove(front)
                self.rows.append((step, ord("C"), side, price, take, front, _LAST))

    def _remove(self, order_id: int) -> list[int]:
        order = self.orders.pop(order_id)
        side, price = order[0], order[1]
        queue = self.levels[side][price]
        queue.remove(order_id)
        if not queue:
            del self.levels[side][price]
        return order


def instrument_records(
    rng: np.random.Generator, fair_walk: np.ndarray, instrument_id: int, level_ticks: int
) -> np.ndarray:
    """One instrument's records over the session, one generator step per value of
    ``fair_walk`` (its fair price, ticks, from ``level_ticks``), in time order."""
    steps = len(fair_walk)
    fair = level_ticks + fair_walk + np.cumsum(rng.normal(0.0, 0.05, steps))
    kind, pick = rng.random(steps), rng.random(steps)
    depth = rng.geometric(0.45, steps) - 1
    sizes = np.minimum(rng.geometric(0.3, steps), 40)
    book = _Book(first_id=instrument_id * 10_000_000)
    for step in range(steps):
        bid, ask = book.best(_BID), book.best(_ASK)
        if bid is None or ask is None or len(book.live) < 20 or kind[step] < 0.5:
            side = _BID if bid is None or (ask is not None and pick[step] < 0.5) else _ASK
            book.add(step, side, float(fair[step]), int(depth[step]), int(sizes[step]))
        elif kind[step] < 0.88:
            book.cancel(step, float(pick[step]))
        else:
            # Buyers take the ask when the fair price sits above the mid, sellers the bid.
            lean = float(fair[step]) - (bid + ask) / 2
            side = _ASK if pick[step] < 1 / (1 + math.exp(-2.0 * lean)) else _BID
            book.trade(step, side, int(sizes[step]))
    times = START_NS + np.sort(rng.integers(0, SESSION_NS, steps))
    table = np.array(book.rows, dtype=np.int64).reshape(-1, 7)
    out = np.zeros(len(table), dtype=_MBO)
    out["length"], out["rtype"], out["publisher_id"] = 14, 0xA0, 1
    out["instrument_id"] = instrument_id
    out["ts_recv"] = times[table[:, 0]]
    out["ts_event"] = out["ts_recv"] - 1_000
    out["action"], out["side"], out["size"] = table[:, 1], table[:, 2], table[:, 4]
    out["price"] = table[:, 3] * TICK_NANO
    out["order_id"], out["flags"] = table[:, 5], table[:, 6]
    return out


def write_instrument_day(
    path: str | Path,
    events: int = 200_000,
    *,
    seed: int = 1,
    instruments: dict[str, tuple[int, int]] | None = None,
) -> int:
    """Write about ``events`` records of ``instruments`` (symbol -> (id, price level in
    ticks); default ``DEFAULT_INSTRUMENTS``) as one zstd-compressed DBN v2 file; returns
    the number of records written. The same arguments write the same file."""
    import zstandard

    instruments = instruments or DEFAULT_INSTRUMENTS
    rng = np.random.default_rng(seed)
    steps = max(1, events * 20 // 29 // len(instruments))  # 1.45 records a step
    fair_walk = np.cumsum(rng.normal(0.0, 60.0 / math.sqrt(steps), steps))
    every = [
        instrument_records(np.random.default_rng([seed, rank]), fair_walk, instrument_id, level)
        for rank, (instrument_id, level) in enumerate(instruments.values())
    ]
    records = np.concatenate(every)
    # One feed: records in time order, one venue event's records together.
    records = records[np.argsort(records["ts_recv"], kind="stable")]
    records["sequence"] = np.arange(len(records), dtype=np.uint32)
    with Path(path).open("wb") as out:
        compressor = zstandard.ZstdCompressor(level=3, write_checksum=True)
        out.write(compressor.compress(_header(instruments)))
        out.write(compressor.compress(records.tobytes()))
    return len(records)


def _header(instruments: dict[str, tuple[int, int]]) -> bytes:
    """DBN v2 metadata naming each instrument's id in its symbol map."""

    def text(value: str) -> bytes:
        return value.encode().ljust(71, b"\0")

    fixed = text("GLBX.MDP3")[:16] + struct.pack("<HQQQ", 0, START_NS, START_NS + SESSION_NS, 0)
    fixed = (fixed + struct.pack("<BBBH", 1, 0, 0, 71)).ljust(100, b"\0")
    tail = struct.pack("<I", 0) + struct.pack("<I", len(instruments))
    tail += b"".join(text(symbol) for symbol in instruments) + struct.pack("<II", 0, 0)
    tail += struct.pack("<I", len(instruments))
    for symbol, (instrument_id, _) in instruments.items():
        tail += text(symbol) + struct.pack("<III", 1, 20240508, 20240509) + text(str(instrument_id))
    metadata = fixed + tail
    metadata = metadata.ljust(-(-len(metadata) // 8) * 8, b"\0")
    return b"DBN\x02" + struct.pack("<I", len(metadata)) + metadata


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", type=Path, help="the .dbn.zst file to write")
    parser.add_argument("--events", type=int, default=200_000, help="records, about")
    parser.add_argument("--seed", type=int, default=1, help="seed of the day")
    args = parser.parse_args(argv)
    if args.events < 1:
        parser.error(f"--events must be positive, got {args.events}")
    written = write_instrument_day(args.out, args.events, seed=args.seed)
    print(f"{args.out}: {written:,} records of {', '.join(DEFAULT_INSTRUMENTS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
