"""The venue model through the package: the fill rules on the cases that showed the faults
of front-of-queue trade consumption, and own orders never changing the public book."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from mbo_replay.venue import FillModel, new_venue, replay_public


def venue_with(events, fill_model=None):
    venue = new_venue(fill_model)
    for event in events:
        venue.apply(*event)
    return venue


def test_phantom_liquidity_case_leaves_no_public_level():
    # Queue X(3), own(1), Y(2) at ask 102; the venue executes X 3 and Y 1, then cancels
    # what Y has left. Front-of-queue consumption filled our order in place of Y and
    # left a public 1-lot at 102 for the rest of the session.
    venue = venue_with([(1, "A", "A", 102, 3, 1)])
    own = venue.place_limit(2, "A", 102, 1)
    for event in [(3, "A", "A", 102, 2, 2), (4, "E", "A", 102, 3, 1), (5, "E", "A", 102, 1, 2)]:
        venue.apply(*event)
    assert venue.take_fills() == [(own, "A", 102, 1, 5, False, "execution_ahead", False)]
    venue.apply(6, "C", "A", 102, 1, 2)
    assert venue.depth(5, False) == ([], [])
    assert venue.depth(5) == ([], [])
    assert venue.position == -1


@pytest.mark.parametrize(
    ("event", "filled"),
    [
        ((3, "A", "A", 100, 2, 11), 2),  # an ask arriving through our bid
        ((3, "A", "A", 101, 5, 11), 3),  # at our bid: up to our size
        ((3, "E", "B", 99, 5, 10), 3),  # a bid executed below ours
        ((3, "E", "B", 99, 2, 10), 2),  # out of that volume only
        ((3, "M", "A", 100, 1, 12), 1),  # a resting ask moved through our bid
        ((3, "M", "A", 103, 1, 12), 0),  # a modify in place is no arrival
        ((3, "E", "A", 103, 4, 12), 0),  # executions on the other side
    ],
    ids=[
        "cross-through",
        "cross-at",
        "trade-through",
        "trade-through-volume",
        "cross-modify",
        "modify-in-place",
        "other-side",
    ],
)
def test_own_bid_fills_from_prices_at_or_through_it(event, filled):
    venue = venue_with([(1, "A", "B", 99, 5, 10), (1, "A", "A", 103, 4, 12)])
    own = venue.place_limit(2, "B", 101, 3)
    venue.apply(*event)
    assert sum(f[3] for f in venue.take_fills() if f[0] == own) == filled
    assert venue.check_invariants() == ""


@pytest.mark.parametrize(
    ("fill_model", "filled"),
    [
        (FillModel(), 3),
        (FillModel(trade_through=False), 2),
        (FillModel(crossing=False), 1),
        (FillModel(trade_through=False, crossing=False), 0),
    ],
)
def test_fill_rules_switch_off(fill_model, filled):
    venue = venue_with([(1, "A", "B", 99, 5, 10)], fill_model)
    venue.place_limit(2, "B", 101, 3)
    venue.apply(3, "A", "A", 100, 2, 11)  # crossing: 2
    venue.apply(4, "E", "B", 99, 1, 10)  # trade-through: 1
    assert venue.position == filled


def test_self_match_logs_both_sides():
    venue = venue_with([(1, "A", "A", 102, 3, 1)])
    resting = venue.place_limit(2, "A", 102, 2)
    assert venue.place_limit(3, "B", 102, 4) == -1  # takes 3 public, then 1 of ours
    fills = venue.take_fills()
    assert [(f[1], f[3], f[5]) for f in fills] == [("B", 3, True), ("B", 1, True), ("A", 1, False)]
    assert fills[2][0] == resting
    assert venue.position == 3
    assert venue.own_orders() == [(resting, "A", 102, 1, 3)]
    assert venue.depth(1, False) == ([], [(102, 3)])  # the public ask is untouched


def test_a_taker_does_not_retake_what_an_earlier_one_took():
    venue = venue_with([(1, "A", "A", 102, 3, 1)])
    venue.place_limit(2, "B", 102, 2, True)
    venue.place_limit(3, "B", 102, 2, True)
    assert [f[3] for f in venue.take_fills()] == [2, 1]
    venue.apply(4, "A", "A", 102, 5, 2)  # new size at the level
    venue.place_limit(5, "B", 102, 9, True)
    assert [f[3] for f in venue.take_fills()] == [5]


def test_bad_rows_name_the_row_and_change_nothing():
    venue = new_venue()
    columns = (
        np.array([1, 2], np.int64),
        np.frombuffer(b"AY", np.uint8),
        np.frombuffer(b"BB", np.uint8),
        np.array([100, 100], np.int64),
        np.array([1, 1], np.int32),
        np.array([1, 2], np.int64),
    )
    venue.set_events(*columns)
    with pytest.raises(
        ValueError,
        match=r"^row 1: unknown venue action byte 89 \(expected one of A C M E X T R P\)",
    ):
        venue.replay(2)
    assert venue.row == 1
    assert venue.depth(2, False) == ([(100, 1)], [])
    with pytest.raises(ValueError, match="column size must hold i32 values, got dtype int64"):
        venue.set_events(*columns[:4], columns[5], columns[5])
    with pytest.raises(ValueError, match="side must be 'B' or 'A', got 'S'"):
        venue.place_limit(3, "S", 100, 1)


# ----- own orders never change the public book

_ACTIONS = st.sampled_from("AACCMEER")


@st.composite
def venue_streams(draw):
    """Venue actions on a few prices and ids, with own orders placed between them."""
    rows = []
    own = []
    for ts in range(draw(st.integers(1, 60))):
        action = draw(_ACTIONS)
        side = draw(st.sampled_from("BA"))
        rows.append(
            (
                ts,
                ord(action),
                ord(side),
                draw(st.integers(98, 103)),
                draw(st.integers(-1, 6)),
                draw(st.integers(1, 8)),
            )
        )
        if draw(st.booleans()):
            own.append(
                (
                    ts,
                    draw(st.sampled_from("BA")),
                    draw(st.integers(98, 103)),
                    draw(st.integers(1, 5)),
                    draw(st.booleans()),
                )
            )
    return rows, own


def _columns(rows):
    ts, action, side, price, size, order_id = zip(*rows, strict=True)
    return (
        np.array(ts, np.int64),
        np.array(action, np.uint8),
        np.array(side, np.uint8),
        np.array(price, np.int64),
        np.array(size, np.int32),
        np.array(order_id, np.int64),
    )


class _LivePrices:
    """Side and price of each live public order, to know which level an execution hit."""

    def __init__(self) -> None:
        self.orders: dict[int, list] = {}

    def where(self, row):
        """The (side, price) an execution in ``row`` took place at."""
        _, _, side, price, _, order_id = row
        return tuple(self.orders[order_id][:2]) if order_id in self.orders else (chr(side), price)

    def apply(self, row) -> None:
        _, action, side, price, size, order_id = row
        action, live = chr(action), self.orders.get(order_id)
        if action == "R":
            self.orders.clear()
        elif action == "A" or (action == "M" and live is None):
            if size > 0:  # an add that cannot apply changes nothing, not even a live order
                self.orders[order_id] = ["B" if side == ord("B") else "A", price, size]
        elif live is not None and size >= 0 and (action != "E" or size > 0):
            if action == "M":
                live[:] = ["B" if side == ord("B") else "A", price, size]
            elif size > 0:
                live[2] -= size
            if live[2] <= 0:
                del self.orders[order_id]


def _volume_at_or_through(row, hit, own_side, own_price):
    """Venue volume of one row that could reach an own order at (side, price); ``hit`` is
    the (side, price) the row's order rests at."""
    _, action, side_byte, row_price, size, _ = row
    if size <= 0 or chr(action) not in "EAM":
        return 0
    side, price = hit if chr(action) == "E" else (chr(side_byte), row_price)
    if (side == own_side) != (chr(action) == "E"):
        return 0  # executions reach own orders on their side, arrivals the other side
    reaches = price <= own_price if own_side == "B" else price >= own_price
    return size if reaches else 0


@settings(max_examples=150, deadline=None)
@given(venue_streams())
def test_public_book_is_the_same_with_and_without_own_orders(stream):
    rows, own = stream
    columns = _columns(rows)
    plain = new_venue()
    plain.set_events(*columns)
    trading = new_venue()
    trading.set_events(*columns)
    placed = iter(own)
    pending = next(placed, None)
    live = _LivePrices()
    for row in range(len(rows)):
        while pending is not None and pending[0] == row:
            _, side, price, size, cancel_first = pending
            if cancel_first and trading.own_orders():
                trading.cancel(trading.own_orders()[0][0])
            trading.place_limit(row, side, price, size)
            trading.take_fills()
            pending = next(placed, None)
        resting = {o[0]: (o[1], o[2]) for o in trading.own_orders()}
        hit = live.where(rows[row])
        live.apply(rows[row])
        plain.replay(row + 1)
        trading.replay(row + 1)
        assert trading.depth(10, False) == plain.depth(10, False)
        assert trading.check_invariants() == ""
        by_order: dict[int, int] = {}
        for own_id, side, price, size, _, taker, _, _ in trading.take_fills():
            assert not taker and resting[own_id] == (side, price)
            by_order[own_id] = by_order.get(own_id, 0) + size
        for own_id, filled in by_order.items():
            assert filled <= _volume_at_or_through(rows[row], hit, *resting[own_id])
        assert sum(by_order.values()) <= max(rows[row][4], 0)  # one venue volume, shared
    assert trading.counts() == plain.counts()


def test_replay_public_matches_event_by_event():
    rows = [
        (1, ord("A"), ord("B"), 100, 3, 1),
        (2, ord("A"), ord("A"), 101, 2, 2),
        (3, ord("E"), ord("B"), 100, 1, 1),
        (4, ord("R"), 0, 0, 0, 0),
        (5, ord("A"), ord("A"), 99, 1, 3),
    ]
    venue = replay_public(_columns(rows), record_marks=True)
    assert venue.depth(5) == ([], [(99, 1)])
    times, sums = venue.marks()
    assert times.tolist() == [2] and sums.tolist() == [201]
