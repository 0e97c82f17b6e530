"""A strategy of one instrument run on every instrument of a replay, a copy each.

``EachInstrument(AmendQuoter, size=2)`` makes one ``AmendQuoter(size=2)`` per instrument;
each copy sees its own instrument as its default (``ctx.book(name)``): its book, its position,
its tickets, its orders. Each starts after its instrument's first events and gets the reports
of its own orders and the market events of its own instrument, so that it trades as it would
in a replay of that instrument alone; its timer too ticks as it would there (from its
instrument's first events, skipping the ticks where nothing of that instrument falls due).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from mbo_replay.driver.context import StrategyContext
from mbo_replay.driver.market import BookUpdate, Trade
from mbo_replay.driver.orders import AmendResult, Fill, OrderTicket
from mbo_replay.driver.strategy import Strategy


class EachInstrument(Strategy):
    """One copy of ``strategy(**params)`` per instrument (see the module text).

    ``strategy`` is a class (or any callable making a strategy); its ``timer_ns``,
    ``subscriptions`` and ``depth_levels`` are taken from the first copy. ``copies`` maps
    each instrument's name to its copy once it has started (None in a replay of one).
    """

    def __init__(self, strategy: Callable[..., object], /, **params: Any) -> None:
        self._strategy = strategy
        self._params = params
        first = self._make()
        self._first: object | None = first
        self._label = str(getattr(first, "name", type(first).__name__))
        self.timer_ns = getattr(first, "timer_ns", None)
        self.subscriptions = tuple(getattr(first, "subscriptions", ()) or ())
        self.depth_levels = getattr(first, "depth_levels", None)
        self.copies: dict[str | None, Any] = {}

    def _make(self) -> object:
        return self._strategy(**self._params)

    @property
    def name(self) -> str:
        return f"{self._label} on each instrument"

    def _start(self, ctx: StrategyContext, instrument: str | None) -> None:
        copy = self._first if self._first is not None else self._make()
        self._first = None
        self.copies[instrument] = copy
        _call(copy, "on_start", ctx.book(instrument))

    def on_start(self, ctx: StrategyContext) -> None:
        if not ctx.instruments:  # one instrument: it starts with the replay
            self._start(ctx, None)

    def on_instrument_start(self, ctx: StrategyContext, instrument: str) -> None:
        self._start(ctx, instrument)

    def on_timer(self, ctx: StrategyContext) -> None:  # a replay of one instrument
        for instrument, copy in self.copies.items():
            _call(copy, "on_timer", ctx.book(instrument))

    def on_instrument_timer(self, ctx: StrategyContext, instrument: str) -> None:
        self._to(ctx, instrument, "on_timer")

    def on_fill(self, ctx: StrategyContext, ticket: OrderTicket, fill: Fill) -> None:
        self._to(ctx, ticket.instrument, "on_fill", ticket, fill)

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        self._to(ctx, ticket.instrument, "on_order_done", ticket)

    def on_amend(self, ctx: StrategyContext, ticket: OrderTicket, result: AmendResult) -> None:
        self._to(ctx, ticket.instrument, "on_amend", ticket, result)

    def on_queue(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        self._to(ctx, ticket.instrument, "on_queue", ticket)

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        self._to(ctx, update.instrument, "on_book", update)

    def on_trade(self, ctx: StrategyContext, trade: Trade) -> None:
        self._to(ctx, trade.instrument, "on_trade", trade)

    def _to(
        self, ctx: StrategyContext, instrument: str | None, callback: str, *args: object
    ) -> None:
        copy = self.copies.get(instrument)
        if copy is not None:  # an instrument not started yet has no copy to tell
            _call(copy, callback, ctx.book(instrument), *args)


def _call(strategy: object, callback: str, *args: object) -> None:
    method = getattr(strategy, callback, None)
    if method is not None:
        method(*args)
