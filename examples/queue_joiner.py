"""A queue-aware joiner: join the public best price on both sides while the queue there is
short, and leave a queue when too much stands ahead.

A passive order earns the spread only if it fills before the price moves through it, and
an order at the back of a long queue fills mostly when the whole level is being taken,
just before the price moves against it. So this strategy joins a best level only while
at most ``max_ahead`` is queued there, and cancels its order when its queue report says
more than ``max_ahead`` stands ahead of it (a level that grew in front of it, or a
report that came back longer than the book suggested). It re-joins when the best price
changes (a new level forms, with a short queue), after a fill, or after its order left.

It reacts to market events only, with no timer: "best_price" calls ``on_book`` when the
best bid or ask price changes, "queue" calls ``on_queue`` when the size ahead of one of
its orders changes.

    python -m mbo_replay replay FILE.dbn.zst --format dbn \\
        --strategy examples/queue_joiner.py:QueueJoiner --param max_ahead=20 \\
        --latency-us 50 --feed-latency-us 20 --report-latency-us 20
"""

from __future__ import annotations

from mbo_replay.driver import BookUpdate, OrderTicket, Strategy, StrategyContext

SIDES = ("B", "A")


class QueueJoiner(Strategy):
    """Join the public best bid and ask while at most ``max_ahead`` is queued there; leave
    when a queue report shows more ahead. At most one order of ``size`` a side, and none
    that could take the reported position beyond ``max_position``."""

    subscriptions = ("best_price", "queue")

    def __init__(self, max_ahead: int = 20, size: int = 1, max_position: int = 5) -> None:
        if max_ahead < 0 or size < 1 or max_position < size:
            raise ValueError(
                f"need max_ahead >= 0, size >= 1 and max_position >= size, got {max_ahead}, "
                f"{size}, {max_position}"
            )
        self.max_ahead = max_ahead
        self.size = size
        self.max_position = max_position
        self.working: dict[str, OrderTicket | None] = {"B": None, "A": None}
        self.left_queues = 0  # orders cancelled for a long queue

    def on_start(self, ctx: StrategyContext) -> None:
        self._join(ctx)

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        # A new best price: an order resting behind it is no longer at the touch.
        for side in SIDES:
            order = self.working[side]
            best = update.bid_ticks if side == "B" else update.ask_ticks
            if order is not None and order.cancel_sent_ns is None and order.price_ticks != best:
                ctx.cancel(order)
        self._join(ctx)

    def on_queue(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        if (
            ticket is self.working[ticket.side]
            and ticket.cancel_sent_ns is None
            and ticket.ahead is not None
            and ticket.ahead > self.max_ahead
        ):
            ctx.cancel(ticket)
            self.left_queues += 1

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        if self.working[ticket.side] is ticket:
            self.working[ticket.side] = None
        self._join(ctx)

    def on_fill(self, ctx: StrategyContext, ticket: OrderTicket, fill: object) -> None:
        self._join(ctx)  # the position moved: a side held back may be quoted now

    def _join(self, ctx: StrategyContext) -> None:
        if ctx.crossed:
            return
        bid, bid_size, ask, ask_size = ctx.public_book_sizes()
        for side, price, queued in (("B", bid, bid_size), ("A", ask, ask_size)):
            if self.working[side] is not None or price is None or queued > self.max_ahead:
                continue
            signed = self.size if side == "B" else -self.size
            if abs(ctx.position + signed) > self.max_position:
                continue
            self.working[side] = ctx.place_limit(side, price, self.size, post_only=True)
