"""The venue model's levels at any int64 price: prices the price-indexed window holds,
prices it grows to take in, and prices far away or near the int64 limits that it never
holds, replayed against a plain FIFO book, with own orders walking across them."""

from __future__ import annotations

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st

from mbo_replay.venue import new_venue

INT64_MAX = 2**63 - 1
# Prices in clusters: the window starts at the first price used, grows up to 2**18
# ticks to take in its neighbours, and leaves the rest to the fallback map.
ANCHORS = [
    -(2**63),
    -(2**62),
    -5,
    0,
    100,
    100 + 2**17,
    100 + 2**18 + 7,
    100 - 2**19,
    2**62,
    INT64_MAX - 3,
]
prices = st.builds(
    lambda anchor, offset: min(anchor + offset, INT64_MAX),
    st.sampled_from(ANCHORS),
    st.integers(0, 3),
)
events = st.lists(
    st.tuples(
        st.sampled_from("AACMT"),
        st.sampled_from("BA"),
        prices,
        st.integers(1, 9),
        st.integers(1, 12),
    ),
    max_size=120,
)


class FifoBook:
    """Public orders in FIFO queues per (side, price): the book the venue's actions give."""

    def __init__(self):
        self.queues: dict[tuple[str, int], list[list]] = {}  # [order id, size]
        self.where: dict[int, tuple[str, int]] = {}

    def _remove(self, order_id):
        key = self.where.pop(order_id)
        self.queues[key] = [o for o in self.queues[key] if o[0] != order_id]
        if not self.queues[key]:
            del self.queues[key]

    def apply(self, action, side, price, size, order_id):
        live = order_id in self.where
        if action == "A" or (action == "M" and not live):
            if live:
                self._remove(order_id)
            self.queues.setdefault((side, price), []).append([order_id, size])
            self.where[order_id] = (side, price)
        elif action == "C" and live:
            entry = next(o for o in self.queues[self.where[order_id]] if o[0] == order_id)
            entry[1] -= size
            if entry[1] <= 0:
                self._remove(order_id)
        elif action == "M":
            if self.where[order_id] != (side, price):
                self._remove(order_id)
                self.apply("A", side, price, size, order_id)
            else:
                next(o for o in self.queues[(side, price)] if o[0] == order_id)[1] = size
        elif action == "T":
            while size > 0 and (side, price) in self.queues:
                front = self.queues[(side, price)][0]
                take = min(size, front[1])
                front[1] -= take
                size -= take
                if front[1] == 0:
                    self._remove(front[0])

    def depth(self, side):
        levels = [(p, sum(o[1] for o in q)) for (s, p), q in self.queues.items() if s == side]
        return sorted(levels, reverse=side == "B")


@settings(max_examples=300, deadline=None)
@given(events)
def test_levels_at_any_price_match_a_fifo_book(rows):
    venue, book = new_venue(), FifoBook()
    for ts, (action, side, price, size, order_id) in enumerate(rows, 1):
        venue.apply(ts, action, side, price, size, order_id)
        book.apply(action, side, price, size, order_id)
        assert venue.check_invariants() == ""
    bids, asks = venue.depth(len(rows) + 1, False)
    assert (bids, asks) == (book.depth("B"), book.depth("A"))
    assert venue.best("B", False) == (bids[0][0] if bids else None)
    assert venue.best("A", False) == (asks[0][0] if asks else None)


def test_trade_through_walks_own_levels_across_far_prices():
    # Own bids in the window and far below it; a public bid executed far below both
    # trades through them, best price first.
    venue = new_venue()
    venue.apply(1, "A", "B", 2**62, 5, 1)  # public bid far above
    venue.apply(2, "A", "B", 100, 5, 2)
    venue.apply(3, "A", "B", -(2**62), 50, 3)
    high = venue.place_limit(4, "B", 100, 2)
    low = venue.place_limit(5, "B", 100 - 2**19, 3)
    venue.apply(6, "E", "B", -(2**62), 4, 3)
    assert venue.take_fills() == [
        (high, "B", 100, 2, 6, False, "trade_through", False),
        (low, "B", 100 - 2**19, 2, 6, False, "trade_through", False),
    ]
    assert venue.depth(3) == ([(2**62, 5), (100, 5), (100 - 2**19, 1)], [])
    assert venue.check_invariants() == ""


def test_clear_then_replay_far_from_the_old_window():
    venue = new_venue()
    cols = (
        np.array([1, 2, 3, 4], np.int64),
        np.frombuffer(b"AARA", np.uint8),
        np.frombuffer(b"BAAB", np.uint8),
        np.array([100, 104, 0, 10**12], np.int64),
        np.array([1, 2, 0, 3], np.int32),
        np.array([1, 2, 0, 3], np.int64),
    )
    venue.set_events(*cols)
    assert venue.replay(4) == 4
    assert venue.depth(5, False) == ([(10**12, 3)], [])
    assert venue.check_invariants() == ""
