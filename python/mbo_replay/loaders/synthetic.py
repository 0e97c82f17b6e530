"""A seeded synthetic trading day: a consistent market-by-order stream for demos and tests.

A hidden fair price follows a random walk. Orders are added near the touch (more often
at it), live orders are cancelled, partly cancelled or modified, and aggressors take the
touch of the side that the fair price leans against: the venue executes the front orders
of that level's queue one by one, each an execute naming its order, as real feeds report
them. Event times cluster at the open and the close. The generator keeps a book of its
own so that every cancel, modify and execute names a live order.
"""

from __future__ import annotations

import math
from decimal import Decimal

import numpy as np

from mbo_replay.loaders.events import (
    ADD,
    ASK,
    BID,
    CANCEL,
    EXECUTE,
    MODIFY,
    EventColumns,
    make_columns,
)

_NS_PER_S = 1_000_000_000
# 2024-05-08 13:30 UTC, a US session open.
DEFAULT_START_NS = 1_715_175_000 * _NS_PER_S
DEFAULT_TICK_SIZE = Decimal("0.25")


def synthetic_day(
    seed: int = 7,
    n_events: int = 300_000,
    *,
    start_ns: int = DEFAULT_START_NS,
    duration_s: float = 6.5 * 3600,
    start_price_ticks: int = 20_000,
    daily_move_ticks: float = 120.0,
) -> EventColumns:
    """Return ``n_events`` market events of one session, the same for the same arguments.

    Prices are in ticks of 0.25 around ``start_price_ticks``; ``daily_move_ticks`` is the
    typical distance the fair price wanders over the session. Executes carry the resting
    order's side and price.
    """
    if n_events < 1:
        raise ValueError(f"n_events must be at least 1, got {n_events}")
    rng = np.random.default_rng(seed)
    # A step emits one row, or the executes of one aggressor at the same time, so there are
    # never more steps than rows.
    fair = (
        start_price_ticks
        + 0.5
        + np.cumsum(rng.normal(0.0, daily_move_ticks / math.sqrt(n_events), n_events))
    )
    kind = rng.random(n_events)
    pick = rng.random(n_events)
    depth = rng.geometric(0.45, n_events) - 1  # levels behind the touch for adds
    sizes = np.minimum(rng.geometric(0.3, n_events), 40)
    amount = rng.random(n_events)
    book = _Book()
    out = _Columns()
    step = 0
    while len(out) < n_events:
        out.step = step
        book.step(
            out,
            float(fair[step]),
            float(kind[step]),
            float(pick[step]),
            int(depth[step]),
            int(sizes[step]),
            float(amount[step]),
        )
        step += 1
    rows = out.arrays(n_events)
    rows["ts_ns"] = _event_times(rng, step, start_ns, duration_s)[rows.pop("step")]
    return make_columns(
        rows,
        tick_size=DEFAULT_TICK_SIZE,
        source=f"synthetic day (seed {seed}, {n_events} events)",
        symbol="SYNTH",
        timezone="America/New_York",  # a New York session (09:30 by default)
    )


def _event_times(rng: np.random.Generator, n: int, start_ns: int, duration_s: float) -> np.ndarray:
    """Sorted event times whose density is highest at the open and the close."""
    # Inverse-CDF sampling of the density 1 + 3 (2u - 1)^2 on [0, 1].
    grid = np.linspace(0.0, 1.0, 4097)
    density = 1.0 + 3.0 * (2.0 * grid - 1.0) ** 2
    cdf = np.concatenate([[0.0], np.cumsum((density[1:] + density[:-1]) / 2)])
    cdf /= cdf[-1]
    u = np.sort(rng.random(n))
    offsets = np.interp(u, cdf, grid) * duration_s * _NS_PER_S
    return start_ns + offsets.astype(np.int64)


class _Columns:
    """Growable output columns (Python lists, converted once at the end); each row
    remembers the generator step that made it, which later gives its time."""

    def __init__(self) -> None:
        self.step = 0
        self.rows: dict[str, list[int]] = {
            name: [] for name in ("step", "action", "side", "price_ticks", "size", "order_id")
        }

    def __len__(self) -> int:
        return len(self.rows["step"])

    def emit(self, action: int, side: int, price: int, size: int, order_id: int) -> None:
        r = self.rows
        r["step"].append(self.step)
        r["action"].append(action)
        r["side"].append(side)
        r["price_ticks"].append(price)
        r["size"].append(size)
        r["order_id"].append(order_id)

    def arrays(self, count: int) -> dict[str, np.ndarray]:
        """The first ``count`` rows as arrays, with ``record_index`` counting them."""
        arrays = {name: np.asarray(values[:count]) for name, values in self.rows.items()}
        arrays["record_index"] = np.arange(count)
        return arrays


class _Book:
    """The generator's own FIFO book: orders by id and one id queue per level."""

    def __init__(self) -> None:
        self.orders: dict[int, list[int]] = {}  # id -> [side, price, size]
        self.levels: dict[int, dict[int, list[int]]] = {BID: {}, ASK: {}}
        self.live: list[int] = []  # ids, for a uniform random pick
        self.slot: dict[int, int] = {}  # id -> index in live
        self.next_id = 1

    def best(self, side: int) -> int | None:
        levels = self.levels[side]
        if not levels:
            return None
        return max(levels) if side == BID else min(levels)

    def step(
        self,
        out: _Columns,
        fair: float,
        kind: float,
        pick: float,
        depth: int,
        size: int,
        amount: float,
    ) -> None:
        bid, ask = self.best(BID), self.best(ASK)
        if bid is None or ask is None or len(self.live) < 20 or kind < 0.47:
            side = BID if bid is None or (ask is not None and pick < 0.5) else ASK
            self.add(out, fair, side, depth, size, bid, ask)
        elif kind < 0.83:
            self.cancel(out, pick, amount)
        elif kind < 0.89:
            self.modify(out, pick, amount, bid, ask)
        else:
            # Aggressors lean the way the fair price does: buyers take the ask when the
            # fair price sits above the book's mid, sellers hit the bid when below.
            lean = fair - (bid + ask) / 2
            side = ASK if pick < 1 / (1 + math.exp(-2.0 * lean)) else BID
            self.trade(out, side, size, amount)

    def add(
        self,
        out: _Columns,
        fair: float,
        side: int,
        depth: int,
        size: int,
        bid: int | None,
        ask: int | None,
    ) -> None:
        if side == BID:
            touch = math.floor(fair - 0.5)
            if ask is not None:
                touch = min(touch, ask - 1)
            price = max(1, touch - depth)
        else:
            touch = math.ceil(fair + 0.5)
            if bid is not None:
                touch = max(touch, bid + 1)
            price = touch + depth
        order_id = self.next_id
        self.next_id += 1
        self.orders[order_id] = [side, price, size]
        self.levels[side].setdefault(price, []).append(order_id)
        self.slot[order_id] = len(self.live)
        self.live.append(order_id)
        out.emit(ADD, side, price, size, order_id)

    def cancel(self, out: _Columns, pick: float, amount: float) -> None:
        order_id = self.live[int(pick * len(self.live))]
        side, price, size = self.orders[order_id]
        if amount < 0.2 and size > 1:
            part = 1 + int(amount * 5 * (size - 1))
            self.orders[order_id][2] = size - part
            out.emit(CANCEL, side, price, part, order_id)
            return
        self.remove(order_id)
        out.emit(CANCEL, side, price, size, order_id)

    def modify(self, out: _Columns, pick: float, amount: float, bid: int, ask: int) -> None:
        order_id = self.live[int(pick * len(self.live))]
        order = self.orders[order_id]
        side, price, size = order
        if amount < 0.5:
            # Size change in place: the order keeps its queue place.
            order[2] = max(1, size + (1 if amount < 0.25 else -1))
            out.emit(MODIFY, side, price, order[2], order_id)
            return
        # Move one tick away from the touch: the order goes to the back of the new queue.
        new_price = price - 1 if side == BID else price + 1
        if new_price < 1:
            return
        self.levels[side][price].remove(order_id)
        if not self.levels[side][price]:
            del self.levels[side][price]
        order[1] = new_price
        self.levels[side].setdefault(new_price, []).append(order_id)
        out.emit(MODIFY, side, new_price, size, order_id)

    def trade(self, out: _Columns, side: int, size: int, amount: float) -> None:
        price = self.best(side)
        assert price is not None
        queue = self.levels[side][price]
        level_size = sum(self.orders[i][2] for i in queue)
        # Now and then a trade sweeps the whole touch.
        traded = level_size if amount < 0.08 else min(size, level_size)
        left = traded
        while left > 0:
            front = queue[0]
            order = self.orders[front]
            take = min(order[2], left)
            out.emit(EXECUTE, side, price, take, front)
            order[2] -= take
            left -= take
            if order[2] == 0:
                self.remove(front)

    def remove(self, order_id: int) -> None:
        side, price, _ = self.orders.pop(order_id)
        queue = self.levels[side][price]
        queue.remove(order_id)
        if not queue:
            del self.levels[side][price]
        last = self.live.pop()
        index = self.slot.pop(order_id)
        if last != order_id:
            self.live[index] = last
            self.slot[last] = index
