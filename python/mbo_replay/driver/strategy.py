"""The strategy interface: a small class whose callbacks the replay calls."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from mbo_replay.driver.context import StrategyContext
    from mbo_replay.driver.market import BookUpdate, Trade
    from mbo_replay.driver.orders import AmendResult, Fill, OrderTicket


class Strategy:
    """Base class of strategies; every callback is optional and does nothing here.

    The replay calls the strategy only when something happens to it: at the start, every
    ``timer_ns`` nanoseconds of engine time (None: no timer), when a report about one of
    its orders arrives (a fill, an amend, the order leaving the book, its queue place),
    and on the market events it subscribed to (``subscriptions``, names of
    :mod:`mbo_replay.driver.market` triggers applied when it starts, or
    ``ctx.subscribe``; ``depth_levels`` sets the "depth" trigger's levels). Each callback
    gets the :class:`StrategyContext`, through which it reads the book and sends orders;
    orders reach the book after the entry latency, reports reach the strategy after the
    report latency, market data after the feed latency. An exception from a callback
    stops the replay with a StrategyError.
    """

    timer_ns: int | None = None
    subscriptions: tuple[str, ...] = ()
    depth_levels: int | None = None

    @property
    def name(self) -> str:
        """Name used in summaries and error messages: the class name unless overridden."""
        return type(self).__name__

    def on_start(self, ctx: StrategyContext) -> None:
        """Called once, after the events at the first timestamp."""

    def on_timer(self, ctx: StrategyContext) -> None:
        """Called every ``timer_ns`` of engine time (ticks where nothing happened are skipped)."""

    def on_fill(self, ctx: StrategyContext, ticket: OrderTicket, fill: Fill) -> None:
        """Called when the report of a fill of ``ticket`` arrives (``ticket.filled`` counts it)."""

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        """Called when the report that ``ticket`` left the book arrives; see ``ticket.status``."""

    def on_amend(self, ctx: StrategyContext, ticket: OrderTicket, result: AmendResult) -> None:
        """Called when the report of an amend of ``ticket`` arrives: "kept_place",
        "lost_place", "refused", "cancelled" or "too_late" (the ticket shows the new price
        and size once applied)."""

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        """Called after a venue event at which a subscribed book trigger fired ("top",
        "best_price", "depth"); ``update.changed`` names them."""

    def on_trade(self, ctx: StrategyContext, trade: Trade) -> None:
        """Called for each public execution of a venue event, while "trade" is subscribed."""

    def on_instrument_start(self, ctx: StrategyContext, instrument: str) -> None:
        """In a replay of several instruments: called once per instrument, after its own
        first events (as ``on_start`` is for a replay of that instrument alone); its
        subscriptions are watched from here."""

    def on_instrument_timer(self, ctx: StrategyContext, instrument: str) -> None:
        """In a replay of several instruments, a strategy that defines this has a timer per
        instrument in place of ``on_timer``: every ``timer_ns`` from that instrument's first
        events, its ticks in which nothing of that instrument falls due skipped, as in a
        replay of it alone (so that what it does there does not depend on the others)."""

    def on_queue(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        """Called when a queue report of ``ticket`` arrives, while "queue" or "at_best" is
        subscribed (``ticket.ahead``, ``level_size``, ``at_best`` hold it)."""


def strategy_name(strategy: object) -> str:
    """The name a strategy goes by: its ``name`` attribute, else its class name."""
    return str(getattr(strategy, "name", type(strategy).__name__))


def timer_of(strategy: object) -> int | None:
    """The strategy's ``timer_ns`` (None: no timer). Raises ValueError naming the strategy
    when it is not a positive int."""
    timer_ns = getattr(strategy, "timer_ns", None)
    if timer_ns is not None and (not isinstance(timer_ns, int) or timer_ns <= 0):
        raise ValueError(
            f"timer_ns of strategy {strategy_name(strategy)!r} must be a positive int, "
            f"got {timer_ns!r}"
        )
    return timer_ns
