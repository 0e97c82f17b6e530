"""What a strategy sees and does: the book as its feed shows it, its reported state,
order entry, and the market events it subscribes to, for each instrument it replays.

``StrategyContext`` is handed to every callback. Its book queries, orders and reported
state are those of the replay's default instrument (the only one, or the first named);
``ctx.book(name)`` is the same view of any instrument (``InstrumentContext``), and orders
name their instrument first where it is not the default: ``ctx.place_limit("NQH4", "B",
price, size)``.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, overload

from mbo_replay.driver.orders import OrderTicket
from mbo_replay.loaders.events import PHASE_NAMES

if TYPE_CHECKING:
    from mbo_replay.driver.instrument_replay import InstrumentReplay
    from mbo_replay.driver.loop import Replay

Levels = list[tuple[int, int]]


class _InstrumentView:
    """The book of one instrument as the strategy's market data shows it, and what the
    strategy has been told of its orders there."""

    __slots__ = ("_lane", "_replay")

    def __init__(self, replay: Replay, lane: InstrumentReplay) -> None:
        self._replay = replay
        self._lane = lane

    @property
    def instrument(self) -> str | None:
        """The instrument's name in a replay of several (None in a replay of one)."""
        return self._lane.name

    @property
    def now_ns(self) -> int:
        """The strategy's time in nanoseconds (engine time)."""
        return self._replay.now_ns

    @property
    def feed_ns(self) -> int | None:
        """The venue time of the last market event of this instrument the strategy has
        received: ``now_ns`` without a feed latency, else the latest event that has arrived
        (None before any)."""
        feed = self._lane.market.feed
        return self._replay.now_ns if feed is None else feed.seen_ns

    @property
    def tick_size(self) -> float:
        """Price of one tick in price units (0.25 index points on the E-mini)."""
        return self._lane.tick_size

    @property
    def tick_value(self) -> float:
        """Currency value of one tick of one unit (tick size x contract multiplier)."""
        return self._lane.tick_value

    def book_top(self) -> tuple[int | None, int | None]:
        """(best bid, best ask) in ticks, own resting orders included; None for a side
        without levels."""
        market = self._lane.market
        if market.feed is None:
            venue = self._lane.venue
            return (venue.best("B", True), venue.best("A", True))
        bids, asks = self.book_depth(1)
        return (bids[0][0] if bids else None, asks[0][0] if asks else None)

    def public_book_top(self) -> tuple[int | None, int | None]:
        """(best bid, best ask) of the public orders alone."""
        book = self._lane.market.book
        return (book.best("B", False), book.best("A", False))

    def public_book_sizes(self) -> tuple[int | None, int, int | None, int]:
        """(best bid, its public size, best ask, its public size); None and 0 for a side
        without levels."""
        top: tuple[int | None, int, int | None, int] = self._lane.market.book.top()
        return top

    @property
    def crossed(self) -> bool:
        """Whether the public book is crossed or locked (best bid >= best ask), as in a
        pre-open or auction book: an aggressive order would trade at prices no real
        order would get."""
        return bool(self._lane.market.book.crossed)

    @property
    def phase(self) -> str:
        """The venue's trading phase now: "open", "pre-open", "quoting" (a reopening
        call), "halted" or "closed", as the feed says or its book shows (a stream that says
        nothing is open throughout)."""
        return PHASE_NAMES[self._lane.venue.phase]

    @property
    def matching(self) -> bool:
        """Whether the venue is matching (phase "open"). While it is not, nothing fills:
        a GTC limit order rests whatever it crosses, an IOC or market order is dropped."""
        return bool(self._lane.venue.matching)

    @property
    def best_bid(self) -> int | None:
        """Best bid in ticks, or None."""
        return self.book_top()[0]

    @property
    def best_ask(self) -> int | None:
        """Best ask in ticks, or None."""
        return self.book_top()[1]

    @property
    def mid_ticks(self) -> float | None:
        """Mid price in ticks (half-ticks possible), or None unless both sides have levels."""
        bid, ask = self.book_top()
        if bid is None or ask is None:
            return None
        return (bid + ask) / 2

    def book_depth(self, levels: int) -> tuple[Levels, Levels]:
        """Up to ``levels`` (price, size) levels per side: bids high to low, asks low to high.

        Sizes include the strategy's own resting orders.
        """
        lane = self._lane
        if lane.market.feed is None:
            return lane.venue.depth(levels, True)
        return _with_own(lane.market.book.depth(levels, False), lane.venue, levels)

    def public_book_depth(self, levels: int) -> tuple[Levels, Levels]:
        """Up to ``levels`` (price, size) levels per side of the public orders alone."""
        depth: tuple[Levels, Levels] = self._lane.market.book.depth(levels, False)
        return depth

    @property
    def position(self) -> int:
        """Net position from the fills reported to the strategy so far."""
        return self._lane.orders.reported_position

    @property
    def open_orders(self) -> list[OrderTicket]:
        """Tickets not yet reported as having left the book, oldest first."""
        return self._lane.orders.open_tickets()


class InstrumentContext(_InstrumentView):
    """One instrument of the replay, as ``ctx.book(name)`` gives it: its book queries (as
    the strategy's market data shows them), its reported position and tickets, its orders
    and its subscriptions. Valid only during the replay that made it."""

    __slots__ = ()

    def place_limit(
        self, side: str, price_ticks: int, size: int, tif: str = "GTC", *, post_only: bool = False
    ) -> OrderTicket:
        """Send a limit order of this instrument; see StrategyContext.place_limit."""
        return self._lane.orders.send_order(
            self._replay.now_ns, side, price_ticks, size, tif, post_only
        )

    def place_market(self, side: str, size: int) -> OrderTicket:
        """Send a market order of this instrument; see StrategyContext.place_market."""
        return self._lane.orders.send_order(self._replay.now_ns, side, None, size, "IOC")

    def cancel(self, ticket: OrderTicket) -> bool:
        """Send a cancel for ``ticket`` (of any instrument); see StrategyContext.cancel."""
        return self._replay.send_cancel(ticket)

    def modify(
        self, ticket: OrderTicket, *, price: int | None = None, size: int | None = None
    ) -> bool:
        """Send an amend of ``ticket`` (of any instrument); see StrategyContext.modify."""
        return self._replay.send_modify(ticket, price, size)

    def subscribe(self, *triggers: str, levels: int | None = None) -> None:
        """Be called on market events of this instrument; see StrategyContext.subscribe."""
        self._replay.subscribe(triggers, levels, (self._lane,))

    def unsubscribe(self, *triggers: str) -> None:
        """Stop the calls of these triggers for this instrument."""
        self._replay.unsubscribe(triggers, (self._lane,))

    @property
    def subscriptions(self) -> frozenset[str]:
        """The triggers subscribed to for this instrument."""
        return self._lane.market.subscriptions


class StrategyContext(_InstrumentView):
    """Handed to every strategy callback; valid only during the replay that made it.

    Book queries read the public book as the strategy's market data shows it at
    ``now_ns``: the venue's book at ``now_ns``, or with a feed latency the book as of the
    last venue event that has reached the strategy (``feed_ns``). Queries that include own
    orders add the strategy's orders resting at the venue now. ``position`` and the
    tickets reflect only the reports that have reached the strategy so far.

    In a replay of several instruments, these members are those of the default
    instrument (the first); ``book(name)`` gives any instrument's, ``positions`` every
    one's, and orders name their instrument as their first argument.
    """

    __slots__ = ()

    @property
    def instruments(self) -> tuple[str, ...]:
        """The instruments replayed, the default first (empty in a replay of one)."""
        return self._replay.instrument_names

    def book(self, instrument: str | None = None) -> InstrumentContext:
        """The view of ``instrument`` (None: the default): its book, position, tickets,
        orders and subscriptions. Raises ValueError naming an instrument not replayed."""
        return self._replay.lane_named(instrument).ctx  # type: ignore[return-value]

    @property
    def positions(self) -> Mapping[str | None, int]:
        """Net position of every instrument from the fills reported so far, by name."""
        return {lane.name: lane.orders.reported_position for lane in self._replay.lanes}

    @overload
    def place_limit(
        self, side: str, price_ticks: int, size: int, tif: str = "GTC", *, post_only: bool = False
    ) -> OrderTicket: ...
    @overload
    def place_limit(
        self,
        instrument: str,
        side: str,
        price_ticks: int,
        size: int,
        tif: str = "GTC",
        *,
        post_only: bool = False,
    ) -> OrderTicket: ...
    def place_limit(self, *args: Any, **kwargs: Any) -> OrderTicket:
        """Send a limit order; it reaches the book after the entry latency.

        ``place_limit(side, price_ticks, size, tif="GTC", *, post_only=False)`` for the
        default instrument, ``place_limit(instrument, side, price_ticks, size, ...)`` (or
        ``instrument=`` by keyword) for another. ``side`` is "B" (buy) or "A" (sell);
        ``tif`` is "GTC" (the remainder rests), "IOC" (the remainder is dropped) or "FOK"
        (the whole order fills on arrival, or the venue rejects it). A ``post_only`` order
        (GTC only) that would take liquidity on arrival is rejected by the venue: it never
        rests, and its done report says "rejected". Raises ValueError, sending nothing, for
        a bad argument or an instrument not replayed.
        """
        if not kwargs and 3 <= len(args) <= 4 and not isinstance(args[1], str):
            # The common call, an order of the default instrument by position: straight to
            # its orders (this context's lane is the default instrument's).
            tif = args[3] if len(args) == 4 else "GTC"
            return self._lane.orders.send_order(self._replay.now_ns, args[0], args[1], args[2], tif)
        context, rest, options = self._instrument_of(args, kwargs)
        return context.place_limit(*rest, **options)

    @overload
    def place_market(self, side: str, size: int) -> OrderTicket: ...
    @overload
    def place_market(self, instrument: str, side: str, size: int) -> OrderTicket: ...
    def place_market(self, *args: Any, **kwargs: Any) -> OrderTicket:
        """Send a market order (``place_market(side, size)``, or ``place_market(instrument,
        side, size)``); it matches what the book holds when it arrives."""
        context, rest, options = self._instrument_of(args, kwargs)
        return context.place_market(*rest, **options)

    def _instrument_of(
        self, args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> tuple[InstrumentContext, tuple[Any, ...], dict[str, Any]]:
        """The instrument an order names and its other arguments. A side is text and a
        price or size a number, so a second argument of text means the first names the
        instrument (an instrument named "A" or "B" included)."""
        if "instrument" in kwargs:
            kwargs = dict(kwargs)
            return self.book(kwargs.pop("instrument")), args, kwargs
        if len(args) >= 2 and isinstance(args[1], str):
            return self.book(args[0]), args[1:], kwargs
        return self.book(None), args, kwargs

    def cancel(self, ticket: OrderTicket) -> bool:
        """Send a cancel for ``ticket`` (of any instrument); it reaches the book after the
        cancel latency.

        Returns False, sending nothing, when the ticket is already reported done or a
        cancel for it was already sent (the order's record notes the request). A cancel
        that arrives after the order filled does nothing (the fill stands); the order's
        record notes it as too late.
        """
        return self._replay.send_cancel(ticket)

    def modify(
        self, ticket: OrderTicket, *, price: int | None = None, size: int | None = None
    ) -> bool:
        """Send an amend of a resting (GTC) order of any instrument: a new ``price`` in
        ticks, a new whole ``size`` (filled part included, as a venue's cancel-replace counts
        it), or both; what is not given stays as last asked. It reaches the venue after the
        modify latency, after the order's earlier messages.

        At the venue: the same price with the same or a smaller size keeps the order's
        queue place (and the size ahead of it); a larger size goes to the back of the
        level; a new price goes to the back of the new level, first taking what the other
        side offers there if it crosses (a post-only order's amend to a crossing price is
        refused). A size no larger than what has filled by then takes the order away
        (done, "cancelled"). An amend that arrives after the order left does nothing.
        Its report (``on_amend(ctx, ticket, result)``) comes after the report latency,
        and then ``ticket.price_ticks`` and ``ticket.size`` take the new values.

        Returns False, sending nothing, when the ticket is reported done or a cancel for
        it was sent (the record notes the request). Raises ValueError, sending nothing,
        for a price that is not a whole number of ticks, a size that is not a positive
        integer, neither given, or a ticket that is not a resting limit order.
        """
        return self._replay.send_modify(ticket, price, size)

    def subscribe(
        self, *triggers: str, levels: int | None = None, instrument: str | None = None
    ) -> None:
        """Be called on market events, of every instrument (or of ``instrument``):
        "top", "best_price", "depth" (``levels``, default 5, per side) call ``on_book``;
        "trade" calls ``on_trade``; "queue" and "at_best" call ``on_queue`` (see
        :mod:`mbo_replay.driver.market`). Raises ValueError naming an unknown trigger or
        instrument, changing nothing."""
        lanes = self._replay.lanes if instrument is None else (self._replay.lane_named(instrument),)
        self._replay.subscribe(triggers, levels, lanes)

    def unsubscribe(self, *triggers: str, instrument: str | None = None) -> None:
        """Stop the calls of these triggers, for every instrument (or for ``instrument``).
        Raises ValueError naming an unknown one."""
        lanes = self._replay.lanes if instrument is None else (self._replay.lane_named(instrument),)
        self._replay.unsubscribe(triggers, lanes)

    @property
    def subscriptions(self) -> frozenset[str]:
        """The triggers subscribed to (of the default instrument)."""
        return self._lane.market.subscriptions


def _with_own(public: tuple[Levels, Levels], venue: Any, levels: int) -> tuple[Levels, Levels]:
    """Public levels with the own orders resting at the venue added, ``levels`` a side."""
    own: dict[str, dict[int, int]] = {"B": {}, "A": {}}
    for _, side, price, remaining, _ in venue.own_orders():
        own[side][price] = own[side].get(price, 0) + remaining
    merged = []
    for side, side_levels in zip(("B", "A"), public, strict=True):
        sizes = dict(side_levels)
        for price, size in own[side].items():
            sizes[price] = sizes.get(price, 0) + size
        ordered = sorted(sizes.items(), reverse=side == "B")
        merged.append(ordered[:levels])
    return merged[0], merged[1]
