"""Helpers for the driver tests: event columns from rows, and a strategy run by a script."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from mbo_replay.driver import Fill, OrderTicket, Strategy, StrategyContext


def columns(*rows: tuple[int, str, str, int, int, int]) -> tuple[np.ndarray, ...]:
    """Six event columns from (ts_ns, action code, side, price_ticks, size, order_id) rows."""
    ts, action, side, price, size, order_id = zip(*rows, strict=True) if rows else ([],) * 6
    return (
        np.array(ts, dtype=np.longlong),
        np.array([ord(a) for a in action], dtype=np.uint8),
        np.array([ord(s) for s in side], dtype=np.uint8),
        np.array(price, dtype=np.longlong),
        np.array(size, dtype=np.intc),
        np.array(order_id, dtype=np.longlong),
    )


Action = Callable[[StrategyContext, "Scripted"], None]


@dataclass
class Scripted(Strategy):
    """A strategy whose callbacks run the given actions and log (callback, time, detail).

    ``on_start`` and ``on_timer`` take one action each (``timer`` runs at every tick);
    ``at`` maps an exact tick time to an extra action for that tick.
    """

    start: Action | None = None
    timer: Action | None = None
    at: dict[int, Action] = field(default_factory=dict)
    timer_ns: int | None = None
    log: list[tuple[str, int, Any]] = field(default_factory=list)
    tickets: list[OrderTicket] = field(default_factory=list)

    def on_start(self, ctx: StrategyContext) -> None:
        self.log.append(("start", ctx.now_ns, None))
        if self.start:
            self.start(ctx, self)

    def on_timer(self, ctx: StrategyContext) -> None:
        self.log.append(("timer", ctx.now_ns, ctx.book_top()))
        if self.timer:
            self.timer(ctx, self)
        if ctx.now_ns in self.at:
            self.at[ctx.now_ns](ctx, self)

    def on_fill(self, ctx: StrategyContext, ticket: OrderTicket, fill: Fill) -> None:
        self.log.append(("fill", ctx.now_ns, (ticket.client_id, fill.size, ctx.position)))

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        self.log.append(("done", ctx.now_ns, (ticket.client_id, ticket.status)))

    def calls(self, name: str) -> list[tuple[int, Any]]:
        """(time, detail) of every call of one callback."""
        return [(t, d) for n, t, d in self.log if n == name]


def buy(price: int, size: int = 1, tif: str = "GTC") -> Action:
    """An action sending a limit buy and keeping its ticket."""
    return lambda ctx, s: s.tickets.append(ctx.place_limit("B", price, size, tif))


def sell(price: int, size: int = 1, tif: str = "GTC") -> Action:
    """An action sending a limit sell and keeping its ticket."""
    return lambda ctx, s: s.tickets.append(ctx.place_limit("A", price, size, tif))


def cancel_first() -> Action:
    """An action cancelling the first ticket."""
    return lambda ctx, s: ctx.cancel(s.tickets[0])
