"""Random venue sessions through the DBN loader and the public book, checked against the
venue's book at every venue event: adds, cancels, modifies (moves, shrinks, growths), fills
at and behind the queue front (some without a price) with their cancel or modify, resting
orders moved through the book that trade as the aggressor (CME's fill of the aggressor under
its own id), and clears."""

from __future__ import annotations

import tempfile
from pathlib import Path

from hypothesis import given
from hypothesis import strategies as st
from public_book import compare_dbn

from fixtures.fixture_files import mbo, write_dbn

PRICES = ["100.00", "100.25", "100.50", "100.75"]
OPS = st.lists(
    st.tuples(
        st.sampled_from(["add", "add", "cancel", "modify", "fill", "fill", "aggress", "clear"]),
        st.integers(0, 1_000),
        st.integers(0, 3),
        st.integers(1, 6),
    ),
    max_size=60,
)


def venue_session(ops: list[tuple[str, int, int, int]]) -> list[dict]:
    """Turn random choices into records a FIFO venue would send."""
    orders: dict[int, list] = {}  # id -> [side, price, size]
    queues: dict[tuple[str, str], list[int]] = {}
    rows: list[dict] = []
    next_id = 1
    for kind, pick, price_index, size in ops:
        live = sorted(orders)
        if kind == "add" or (not live and kind != "clear"):
            side = "B" if pick % 2 else "A"
            price = PRICES[price_index]
            orders[next_id] = [side, price, size]
            queues.setdefault((side, price), []).append(next_id)
            rows.append(mbo("A", side, price, size, next_id))
            next_id += 1
            continue
        if kind == "clear":
            orders.clear()
            queues.clear()
            rows.append(mbo("R", "N", None, 0, 0))
            continue
        order_id = live[pick % len(live)]
        side, price, held = orders[order_id]
        queue = queues[(side, price)]
        if kind == "aggress":
            if _aggress(rows, orders, queues, order_id, pick):
                continue
            kind = "fill"
        if kind == "fill" and pick % 3:  # mostly the front order, as a FIFO venue fills
            order_id = queue[0]
            side, price, held = orders[order_id]
        if kind == "fill":
            amount = 1 + pick % held
            aggressor = "A" if side == "B" else "B"
            fill_price = None if pick % 5 == 0 else price
            rows.append(mbo("T", aggressor, price, amount, 10_000 + len(rows), flags=0))
            rows.append(mbo("F", side, fill_price, amount, order_id, flags=0))
            kind, size = ("cancel", amount) if amount == held else ("fill-modify", held - amount)
        if kind == "cancel":
            size = min(size, held) if pick % 4 else held
            rows.append(mbo("C", side, price, size, order_id))
            orders[order_id][2] -= size
            if orders[order_id][2] == 0:
                del orders[order_id]
                queue.remove(order_id)
        else:  # a modify: a move or a growth goes to the back, a shrink keeps its place
            new_price = price if kind == "fill-modify" or pick % 2 else PRICES[price_index]
            rows.append(mbo("M", side, new_price, size, order_id))
            if new_price != price or size > held:
                queue.remove(order_id)
                queues.setdefault((side, new_price), []).append(order_id)
            orders[order_id] = [side, new_price, size]
        for key in [k for k, q in queues.items() if not q]:
            del queues[key]
    return rows


def _aggress(
    rows: list[dict],
    orders: dict[int, list],
    queues: dict[tuple[str, str], list[int]],
    order_id: int,
    pick: int,
) -> bool:
    """Resting order ``order_id`` moved up to the other side's best price trades there as the
    aggressor against the front order: the trade and the aggressor's own fill under its id,
    the resting order's fill, then the resting order's cancel or modify and the aggressor's
    cancel of what it traded at its old price. False when the other side is empty."""
    side, price, held = orders[order_id]
    other = "A" if side == "B" else "B"
    levels = [p for (s, p), q in queues.items() if s == other and q]
    if not levels:
        return False
    best = min(levels) if other == "A" else max(levels)
    front = queues[(other, best)][0]
    amount = min(held, orders[front][2], 1 + pick % 3)
    rows.append(mbo("T", side, best, amount, order_id, flags=0))
    rows.append(mbo("F", side, best, amount, order_id, flags=0))
    rows.append(mbo("F", other, best, amount, front, flags=0))
    left = orders[front][2] - amount
    rows.append(
        mbo("C" if left == 0 else "M", other, best, amount if left == 0 else left, front, flags=0)
    )
    for who, taken in ((front, amount), (order_id, amount)):
        orders[who][2] -= taken
        if orders[who][2] == 0:
            queues[(orders[who][0], orders[who][1])].remove(who)
            del orders[who]
    rows.append(mbo("C", side, price, amount, order_id))  # at its old price, ends the event
    return True


@given(OPS)
def test_random_sessions_match_the_venue_book(ops: list[tuple[str, int, int, int]]) -> None:
    rows = venue_session(ops)
    with tempfile.TemporaryDirectory() as folder:
        path = write_dbn(Path(folder) / "random.mbo.dbn.zst", rows)
        result = compare_dbn(path, tick_size="0.25")
    assert result.mismatches == 0, result.first
    # Every cancel and execute names an order the rows left live, and each fill became one.
    assert result.unknown_rows == 0
    cols = result.columns
    # A fill is the aggressor's own when its id is a trade's of the same venue event.
    resting = aggressors = 0
    traded: set[int] = set()
    for r in rows:
        if r["action"] == ord("T"):
            traded.add(r["order_id"])
        elif r["action"] == ord("F"):
            aggressor = r["order_id"] in traded
            aggressors += aggressor
            resting += not aggressor
        if r["flags"] & 0x80:
            traded.clear()
    assert (cols.action == ord("E")).sum() == resting
    assert (cols.action == ord("X")).sum() == aggressors
