"""What a strategy sees and does: the book now, its reported state, and order entry."""

from __future__ import annotations

from typing import TYPE_CHECKING

from mbo_replay.driver.orders import OrderTicket
from mbo_replay.loaders.events import PHASE_NAMES

if TYPE_CHECKING:
    from mbo_replay.driver.loop import Replay


class StrategyContext:
    """Handed to every strategy callback; valid only during the replay that made it.

    Book queries read the engine at the current engine time. ``position`` and the
    tickets reflect only the reports that have reached the strategy so far.
    """

    __slots__ = ("_replay",)

    def __init__(self, replay: Replay) -> None:
        self._replay = replay

    @property
    def now_ns(self) -> int:
        """Current engine time in nanoseconds."""
        return self._replay.now_ns

    @property
    def tick_size(self) -> float:
        """Price of one tick in currency."""
        return self._replay.tick_size

    def book_top(self) -> tuple[int | None, int | None]:
        """(best bid, best ask) in ticks, own resting orders included; None for a side
        without levels."""
        venue = self._replay.venue
        return (venue.best("B", True), venue.best("A", True))

    def public_book_top(self) -> tuple[int | None, int | None]:
        """(best bid, best ask) of the public orders alone."""
        venue = self._replay.venue
        return (venue.best("B", False), venue.best("A", False))

    @property
    def crossed(self) -> bool:
        """Whether the public book is crossed or locked (best bid >= best ask), as in a
        pre-open or auction book: an aggressive order would trade at prices no real
        order would get."""
        return bool(self._replay.venue.crossed)

    @property
    def phase(self) -> str:
        """The venue's trading phase now: "open", "pre-open", "quoting" (a reopening
        call), "halted" or "closed", as the feed says or its book shows (a stream that says
        nothing is open throughout)."""
        return PHASE_NAMES[self._replay.venue.phase]

    @property
    def matching(self) -> bool:
        """Whether the venue is matching (phase "open"). While it is not, nothing fills:
        a GTC limit order rests whatever it crosses, an IOC or market order is dropped."""
        return bool(self._replay.venue.matching)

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

    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """Up to ``levels`` (price, size) levels per side: bids high to low, asks low to high.

        Sizes include the strategy's own resting orders.
        """
        return self._replay.venue.depth(levels, True)

    @property
    def position(self) -> int:
        """Net position from the fills reported to the strategy so far."""
        return self._replay.reported_position

    @property
    def open_orders(self) -> list[OrderTicket]:
        """Tickets not yet reported as having left the book, oldest first."""
        return self._replay.open_tickets()

    def place_limit(self, side: str, price_ticks: int, size: int, tif: str = "GTC") -> OrderTicket:
        """Send a limit order; it reaches the book after the entry latency.

        ``side`` is "B" (buy) or "A" (sell); ``tif`` is "GTC" (the remainder rests) or
        "IOC" (the remainder is dropped). Raises ValueError for a bad argument.
        """
        return self._replay.send_order(side, price_ticks, size, tif)

    def place_market(self, side: str, size: int) -> OrderTicket:
        """Send a market order; it matches what the book holds when it arrives."""
        return self._replay.send_order(side, None, size, "IOC")

    def cancel(self, ticket: OrderTicket) -> bool:
        """Send a cancel for ``ticket``; it reaches the book after the cancel latency.

        Returns False, sending nothing, when the ticket is already reported done or a
        cancel for it was already sent. A cancel that arrives after the order filled
        does nothing (the fill stands); the order's record notes it as too late.
        """
        return self._replay.send_cancel(ticket)
