"""A quoter that re-quotes on top-of-book changes with amends, and keeps a good queue place.

It quotes one order a side at the public best bid and ask. When the touch moves it amends
its quote to the new best price instead of cancelling and sending a new order: one
message instead of two, and the quote never leaves the book while the strategy waits for
a cancel's confirmation. An amend to a new price goes to the back of the new level, so a
quote near the front of its queue (at most ``keep_ahead`` ahead of it, by its latest queue
report) is kept where it is when the touch moves one tick away: that place is worth
more than a place at the back of the new level. As the position grows, the side that
would grow it further is amended down in size (a smaller size keeps the queue place),
then taken away.

Quotes are post-only: an amend that would cross the other side is refused by the venue,
and the quote stays where it was until the next change of the touch.

    python -m mbo_replay replay FILE.dbn.zst --format dbn \\
        --strategy examples/amend_quoter.py:AmendQuoter \\
        --latency-us 50 --feed-latency-us 20 --report-latency-us 20 \\
        --multiplier 50 --currency USD
"""

from __future__ import annotations

from mbo_replay.driver import AmendResult, BookUpdate, OrderTicket, Strategy, StrategyContext

SIDES = ("B", "A")


class AmendQuoter(Strategy):
    """Quote ``size`` at the public best bid and ask and follow the touch with amends;
    keep a quote with at most ``keep_ahead`` ahead of it when the touch moves one tick
    away; quote less on the side that would take the reported position beyond
    ``max_position``."""

    subscriptions = ("top", "queue")

    def __init__(self, size: int = 2, max_position: int = 6, keep_ahead: int = 5) -> None:
        if size < 1 or max_position < size or keep_ahead < 0:
            raise ValueError(
                f"need size >= 1, max_position >= size and keep_ahead >= 0, got {size}, "
                f"{max_position}, {keep_ahead}"
            )
        self.size = size
        self.max_position = max_position
        self.keep_ahead = keep_ahead
        self.working: dict[str, OrderTicket | None] = {"B": None, "A": None}
        self.amends_sent = 0
        self.places_kept = 0  # touch moves a quote stayed behind for its queue place
        self.results: dict[str, int] = {}

    def on_start(self, ctx: StrategyContext) -> None:
        self._quote(ctx, None)

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        self._quote(ctx, update)

    def on_fill(self, ctx: StrategyContext, ticket: OrderTicket, fill: object) -> None:
        self._quote(ctx, None)

    def on_amend(self, ctx: StrategyContext, ticket: OrderTicket, result: AmendResult) -> None:
        self.results[result] = self.results.get(result, 0) + 1

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        if self.working[ticket.side] is ticket:
            self.working[ticket.side] = None
        self._quote(ctx, None)

    def _wanted_size(self, ctx: StrategyContext, side: str) -> int:
        """The size this side may quote: what keeps the position within its limit."""
        room = self.max_position - ctx.position if side == "B" else self.max_position + ctx.position
        return max(0, min(self.size, room))

    def _quote(self, ctx: StrategyContext, update: BookUpdate | None) -> None:
        if ctx.crossed:
            return
        bid, ask = ctx.public_book_top()
        for side, best in (("B", bid), ("A", ask)):
            if best is None:
                continue
            order = self.working[side]
            size = self._wanted_size(ctx, side)
            if order is None:
                if size > 0:
                    self.working[side] = ctx.place_limit(side, best, size, post_only=True)
                continue
            if order.cancel_sent_ns is not None or order.amends_pending:
                continue  # wait for the venue's answer before asking again
            if size == 0:
                ctx.cancel(order)
                continue
            assert order.price_ticks is not None
            away = best - order.price_ticks if side == "B" else order.price_ticks - best
            if away == 1 and order.ahead is not None and order.ahead <= self.keep_ahead:
                self.places_kept += 1  # a good place one tick behind: keep it
                continue
            new_size = order.filled + size if size < order.remaining else None
            if away != 0 or new_size is not None:
                ctx.modify(order, price=best, size=new_size)
                self.amends_sent += 1
