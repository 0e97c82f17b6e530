"""A short tour of _matching_engine_cpp: replay, an own GTC order, fills, batch replay.

Run with ``.venv/bin/python examples/replay_demo.py`` after ``make python`` (``make demo``
runs a backtest instead). Prices are integer ticks, times nanoseconds.
"""

from __future__ import annotations

import numpy as np

import _matching_engine_cpp as mec

# (ts_ns, action, side, price_ticks, size, order_id): a small two-sided book.
BOOK = [
    (1_000, "add", "B", 100, 3, 1),
    (2_000, "add", "B", 100, 4, 2),
    (3_000, "add", "B", 99, 6, 3),
    (4_000, "add", "A", 102, 5, 4),
    (5_000, "add", "A", 103, 2, 5),
]
# Trades against the bid at 100: the first two consume the 7 queued ahead of us.
TRADES = [
    (6_000, "trade", "B", 100, 4, 0),
    (7_000, "trade", "B", 100, 3, 0),
    (8_000, "trade", "B", 100, 2, 0),
]


def show_fills(fills: list[mec.FillRow]) -> None:
    for f in fills:
        print(f"    fill: order {f.order_id} {f.side} {f.size} @ {f.price_ticks} (t={f.ts_ns})")


def one_event_at_a_time() -> None:
    print("== one event at a time")
    engine = mec.MatchingEngineCpp()
    for event in BOOK:
        engine.apply_event(*event)
    print("  book top:", engine.book_top(), " depth:", engine.book_depth(2))
    order_id, fills = engine.place_limit("B", 100, 5, "GTC")
    print(f"  placed GTC buy 5 @ 100 -> id {order_id}, immediate fills {fills}")
    print("  own orders (id, side, price, size, size ahead):", engine.own_orders())
    for event in TRADES:
        fills = engine.apply_event(*event)
        print(f"  trade {event[4]} @ {event[3]}: {len(fills)} fill(s)")
        show_fills(fills)
        print("    position", engine.position(), " own orders:", engine.own_orders())


def stream_columns() -> tuple[np.ndarray, ...]:
    """The six batch columns of BOOK followed by a run of small trades at the bid 100."""
    events = BOOK + [(10_000 + 1_000 * i, "trade", "B", 100, 1, 0) for i in range(12)]
    codes = {"add": ord("A"), "cancel": ord("C"), "modify": ord("M"), "trade": ord("T")}
    return (
        np.array([e[0] for e in events], dtype=np.longlong),  # "q": numpy's int64 is "l"
        np.array([codes[e[1]] for e in events], dtype=np.uint8),
        np.array([ord(e[2]) for e in events], dtype=np.uint8),
        np.array([e[3] for e in events], dtype=np.longlong),
        np.array([e[4] for e in events], dtype=np.intc),
        np.array([e[5] for e in events], dtype=np.longlong),
    )


def batch_with_marks() -> None:
    print("== batch replay with marks")
    engine = mec.MatchingEngineCpp()
    cols = stream_columns()
    fills, times, sums = engine.apply_events_batch_with_marks(*cols)
    mark_ts = np.frombuffer(times, dtype=np.longlong)
    mid = np.frombuffer(sums, dtype=np.longlong) / 2  # the sums are bid + ask
    print(f"  {len(cols[0])} events, {len(fills)} fills, {len(mark_ts)} marks")
    changes = np.flatnonzero(np.diff(mid, prepend=np.nan) != 0)
    for i in changes:
        print(f"    from t={mark_ts[i]}: mid {mid[i]}")
    print("  book top after the batch:", engine.book_top())


def until_fill_loop() -> None:
    print("== apply_events_until_fill: react to each fill, resume on the rest")
    engine = mec.MatchingEngineCpp()
    cols = stream_columns()
    engine.apply_events_batch(*(col[: len(BOOK)] for col in cols))  # build the book
    order_id, _ = engine.place_limit("B", 100, 2, "GTC")
    start = len(BOOK)
    while start < len(cols[0]):
        applied, fills = engine.apply_events_until_fill(*(col[start:] for col in cols))
        start += applied  # slices are views of the same arrays: nothing is copied
        if not fills:
            break
        show_fills(fills)
        if not engine.own_orders():  # our bid is done: quote again, at the back
            order_id, _ = engine.place_limit("B", 100, 2, "GTC")
            print(f"    re-quoted GTC buy 2 @ 100 -> id {order_id}")
    print(
        f"  replayed up to row {start}; position {engine.position()};",
        "own orders:",
        engine.own_orders(),
    )


if __name__ == "__main__":
    one_event_at_a_time()
    batch_with_marks()
    until_fill_loop()
