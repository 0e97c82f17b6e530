"""A model of the engine's public orders and level queues, kept by the loaders.

The engine executes a trade event against the front of the queue at (side, price). A venue
reports which order it filled; the loaders turn that fill into a trade event only when this
model shows the filled order at the front of its queue, so that the engine consumes exactly
the order the venue filled. The model follows the engine's rules for the events the loaders
emit: adds and moves join the back of a queue, in-place size changes keep their place, an
order leaves when its remaining size reaches 0.
"""

from __future__ import annotations

import gc
from collections.abc import Iterator
from contextlib import contextmanager


@contextmanager
def no_cyclic_gc() -> Iterator[None]:
    """Pause the cyclic garbage collector for a loop that creates many small containers.

    The per-order records and queues hold no reference cycles, but every few hundred new
    containers make the collector scan all live ones; pausing it about halves the time of a
    walk over a large file.
    """
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def level_key(side: int, price_ticks: int) -> int:
    """Return one integer standing for the queue (side, price): cheaper to hash than a tuple."""
    return price_ticks * 2 + (side == 66)  # 66 is 'B'


class EngineQueues:
    """Live public orders as the engine holds them, and the order of each level's queue.

    ``orders`` maps an order id to ``[side, price_ticks, remaining_size, level_key]``;
    ``queues`` maps a ``level_key`` to the ids queued there, front first (a dict keeps
    insertion order and removes any key in constant time). The DBN loader's record loop
    inlines ``add`` and ``reduce`` on these two dicts for speed; it must keep this layout.
    """

    __slots__ = ("orders", "queues")

    def __init__(self) -> None:
        self.orders: dict[int, list[int]] = {}
        self.queues: dict[int, dict[int, None]] = {}

    def add(self, order_id: int, side: int, price_ticks: int, size: int) -> None:
        """Record a new order at the back of its queue. REQUIRES: the id is not live."""
        key = level_key(side, price_ticks)
        self.orders[order_id] = [side, price_ticks, size, key]
        queue = self.queues.get(key)
        if queue is None:
            self.queues[key] = {order_id: None}
        else:
            queue[order_id] = None

    def remove(self, order_id: int) -> list[int]:
        """Drop a live order from the model and its queue; return its record."""
        order = self.orders.pop(order_id)
        key = order[3]
        queue = self.queues[key]
        del queue[order_id]
        if not queue:
            del self.queues[key]
        return order

    def reduce(self, order_id: int, amount: int) -> None:
        """Lower a live order's remaining size by ``amount``; it leaves at 0 or below."""
        order = self.orders[order_id]
        order[2] -= amount
        if order[2] <= 0:
            self.remove(order_id)

    def is_front(self, order_id: int) -> bool:
        """Whether a live order is first in its level's queue."""
        return next(iter(self.queues[self.orders[order_id][3]])) == order_id

    def clear(self) -> None:
        """Forget every order."""
        self.orders.clear()
        self.queues.clear()
