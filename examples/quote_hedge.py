"""Quote one instrument and hedge every fill in another: a market maker's quote-and-hedge.

The strategy quotes ``size`` at the public best bid and ask of the quoted instrument
(post-only, following the touch with amends) while its position there stays within
``max_position``. Each fill there changes the position to hedge: at once, the strategy sends
an IOC limit order in the hedge instrument for what brings the hedge position to
``-ratio`` times the quoted one (rounded), priced ``hedge_ticks`` through the hedge's touch
so that it takes what is there. A hedge that finds no liquidity, or the hedge instrument not
yet trading (its events have not started, its venue is not matching), waits for the hedge's
next change of best price, or its next fill or report.

The quoted instrument is the replay's first (its default) and the hedge its second, unless
``quote`` and ``hedge`` name them.

    python examples/instrument_day.py day.dbn.zst
    python -m mbo_replay replay day.dbn.zst --instrument ESM4 --instrument NQM4 \\
        --strategy examples/quote_hedge.py:QuoteAndHedge --param ratio=0.25 \\
        --latency-us 50 --feed-latency-us 20 --report-latency-us 20 \\
        --multiplier ESM4=50 --multiplier NQM4=20 --currency USD
"""

from __future__ import annotations

from mbo_replay.driver import (
    AmendResult,
    BookUpdate,
    Fill,
    InstrumentContext,
    OrderTicket,
    Strategy,
    StrategyContext,
)


class QuoteAndHedge(Strategy):
    """Quote ``quote`` at its touch (``size`` a side, position within ``max_position``) and
    hedge its position in ``hedge`` to ``-ratio`` times it with IOC orders ``hedge_ticks``
    through the hedge's touch (see the module text)."""

    def __init__(
        self,
        quote: str | None = None,
        hedge: str | None = None,
        size: int = 1,
        max_position: int = 5,
        ratio: float = 1.0,
        hedge_ticks: int = 2,
    ) -> None:
        if size < 1 or max_position < size or ratio < 0 or hedge_ticks < 0:
            raise ValueError(
                "need size >= 1, max_position >= size, ratio >= 0 and hedge_ticks >= 0, got "
                f"{size}, {max_position}, {ratio}, {hedge_ticks}"
            )
        self.quote = quote
        self.hedge = hedge
        self.size = size
        self.max_position = max_position
        self.ratio = ratio
        self.hedge_ticks = hedge_ticks
        self.working: dict[str, OrderTicket | None] = {"B": None, "A": None}
        self.hedges_sent = 0
        self.hedge_waits = 0  # hedges wanted while the hedge instrument could not trade

    def on_start(self, ctx: StrategyContext) -> None:
        names = ctx.instruments
        if len(names) < 2:
            raise ValueError(
                "QuoteAndHedge needs two instruments (--instrument A --instrument B), got "
                f"{len(names) or 'one'}"
            )
        self.quote = self.quote or names[0]
        self.hedge = self.hedge or next(n for n in names if n != self.quote)
        for name in (self.quote, self.hedge):
            ctx.book(name)  # raises ValueError naming an instrument not replayed
        if self.quote == self.hedge:
            raise ValueError(f"quote and hedge are both {self.quote!r}: name two instruments")
        ctx.subscribe("best_price", instrument=self.quote)
        ctx.subscribe("best_price", instrument=self.hedge)  # to send a hedge that waits

    def on_instrument_start(self, ctx: StrategyContext, instrument: str) -> None:
        if instrument == self.quote:
            self._quote(ctx.book(instrument))
        elif instrument == self.hedge:
            self._hedge(ctx)  # fills that came before the hedge's market opened

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        if update.instrument == self.quote:
            self._quote(ctx.book(self.quote))
        else:
            self._hedge(ctx)  # sends only what is owed, when the hedge can trade

    def on_fill(self, ctx: StrategyContext, ticket: OrderTicket, fill: Fill) -> None:
        if ticket.instrument == self.quote:
            self._hedge(ctx)
            self._quote(ctx.book(self.quote))

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        if ticket.instrument == self.quote:
            if self.working[ticket.side] is ticket:
                self.working[ticket.side] = None
            self._quote(ctx.book(self.quote))
        else:
            self._hedge(ctx)  # what an IOC hedge left unfilled

    def on_amend(self, ctx: StrategyContext, ticket: OrderTicket, result: AmendResult) -> None:
        self._quote(ctx.book(self.quote))

    def _quote(self, book: InstrumentContext) -> None:
        if book.crossed or not book.matching:
            return
        bid, ask = book.public_book_top()
        for side, best in (("B", bid), ("A", ask)):
            room = (
                self.max_position - book.position
                if side == "B"
                else self.max_position + book.position
            )
            order = self.working[side]
            if order is None:
                if best is not None and room >= self.size:
                    self.working[side] = book.place_limit(side, best, self.size, post_only=True)
                continue
            if order.cancel_sent_ns is not None or order.amends_pending:
                continue  # wait for the venue's answer before asking again
            if room < self.size:
                book.cancel(order)
            elif best is not None and order.price_ticks != best:
                book.modify(order, price=best)

    def _hedge(self, ctx: StrategyContext) -> None:
        assert self.quote is not None and self.hedge is not None
        hedge = ctx.book(self.hedge)
        if hedge.open_orders:
            return  # one hedge at a time: the next is sized when this one is done
        target = -round(self.ratio * ctx.book(self.quote).position)
        missing = target - hedge.position
        if missing == 0:
            return
        side = "B" if missing > 0 else "A"
        bid, ask = hedge.public_book_top()
        touch = ask if side == "B" else bid
        if touch is None or not hedge.matching:
            self.hedge_waits += 1
            return
        price = touch + self.hedge_ticks if side == "B" else touch - self.hedge_ticks
        hedge.place_limit(side, price, abs(missing), "IOC")
        self.hedges_sent += 1
