"""Market-event callbacks: what a strategy can subscribe to, what it is told, and the
book its queries read.

A strategy subscribes to triggers by name (``ctx.subscribe("top")``, or a
``subscriptions`` class attribute applied when it starts):

========== ==================================================== ==================
trigger    fires when, after a venue event (the rows of one      calls
           timestamp)
========== ==================================================== ==================
top        the public best bid or ask changed, price or size    ``on_book``
best_price the public best bid or ask price changed             ``on_book``
depth      a price or size of the first ``levels`` public       ``on_book``
           levels of either side changed
trade      the venue executed resting public size (an aggressor ``on_trade``
           fill's own row is not counted again)
queue      the public size ahead of a resting own order         ``on_queue``
           changed
at_best    a resting own order's price became, or stopped       ``on_queue``
           being, the best of its side
========== ==================================================== ==================

The venue model checks the subscribed conditions natively and returns to Python only
where one fired, so an unsubscribed replay runs as fast as one without triggers. Market
triggers reach the strategy after the feed latency, the own-order ones (queue
reports) after the report latency.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, NamedTuple

import numpy as np

from mbo_replay._venue import (
    MAX_WATCH_DEPTH,
    WATCH_AT_BEST,
    WATCH_BEST_PRICE,
    WATCH_DEPTH,
    WATCH_QUEUE,
    WATCH_TOP,
    WATCH_TRADES,
)
from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.feed import Feed
from mbo_replay.driver.orders import Side

TRIGGERS: dict[str, int] = {
    "top": WATCH_TOP,
    "best_price": WATCH_BEST_PRICE,
    "depth": WATCH_DEPTH,
    "trade": WATCH_TRADES,
    "queue": WATCH_QUEUE,
    "at_best": WATCH_AT_BEST,
}
BOOK_TRIGGERS = WATCH_TOP | WATCH_BEST_PRICE | WATCH_DEPTH
MARKET_TRIGGERS = BOOK_TRIGGERS | WATCH_TRADES
OWN_TRIGGERS = WATCH_QUEUE | WATCH_AT_BEST
DEFAULT_DEPTH_LEVELS = 5

_BOOK_NAMES = ("top", "best_price", "depth")
# The names of every combination of book bits, made once: an update is made per callback.
CHANGED: dict[int, frozenset[str]] = {
    mask: frozenset(name for name in _BOOK_NAMES if mask & TRIGGERS[name])
    for mask in range(BOOK_TRIGGERS + 1)
}


class BookUpdate(NamedTuple):
    """The public book after a venue event at which a book trigger fired.

    ``ts_ns`` is the event's venue time (the strategy sees it ``feed latency`` later);
    ``changed`` names the subscribed triggers that fired ("top", "best_price", "depth");
    the best prices are in ticks (None for an empty side) with their public sizes.
    (A named tuple: one is made per callback, and a tuple is the cheapest to make.)
    """

    ts_ns: int
    changed: frozenset[str]
    bid_ticks: int | None
    bid_size: int
    ask_ticks: int | None
    ask_size: int


class Trade(NamedTuple):
    """Public size the venue executed: ``side`` is the side of the resting orders that
    traded ("B": a seller took the bid), at ``price_ticks``, venue time ``ts_ns``."""

    ts_ns: int
    side: Side
    price_ticks: int
    size: int


def trigger_mask(names: Iterable[str]) -> int:
    """The watch bits of trigger names. Raises ValueError naming an unknown one."""
    mask = 0
    for name in names:
        bit = TRIGGERS.get(name) if isinstance(name, str) else None
        if bit is None:
            raise ValueError(f"unknown trigger {name!r}: expected one of {', '.join(TRIGGERS)}")
        mask |= bit
    return mask


def check_depth_levels(levels: object) -> int:
    """Levels of a depth trigger. Raises ValueError unless an integer from 1 to the most."""
    if isinstance(levels, bool) or not isinstance(levels, int):
        raise ValueError(f"levels must be an integer, got {levels!r}")
    if not 1 <= levels <= MAX_WATCH_DEPTH:
        raise ValueError(f"levels must be from 1 to {MAX_WATCH_DEPTH}, got {levels}")
    return levels


class MarketData:
    """The market side of a replay: the book the strategy's queries read (the venue
    model's, or with a feed latency the :class:`Feed`'s), its subscriptions, and the
    updates and trades a fired watch reports.

    The venue model watches the subscriptions in both cases: its public book is the one
    the feed delivers, only earlier.
    """

    def __init__(self, venue: Any, config: ReplayConfig) -> None:
        self.venue = venue
        self.feed: Feed | None = None
        if not config.feed.is_zero:
            # Its own generator: the feed's draws leave those of orders and reports alone.
            self.feed = Feed(config.feed, np.random.default_rng([config.seed, 1]), venue)
        self.book: Any = self.feed.model if self.feed is not None else venue
        self.mask = 0
        self.depth_levels = 0
        self._arrival: np.ndarray | None = None  # of the venue's current chunk's rows

    def start_chunk(self, cols: Any) -> None:
        """The venue model starts a chunk: the feed takes it too."""
        if self.feed is not None:
            self._arrival = self.feed.add_chunk(cols)

    def arrival_ns(self, row: int) -> int:
        """When row ``row`` of the venue's current chunk reaches the strategy."""
        assert self._arrival is not None
        return int(self._arrival[row])

    @property
    def subscriptions(self) -> frozenset[str]:
        """The triggers subscribed to."""
        return frozenset(name for name, bit in TRIGGERS.items() if self.mask & bit)

    def subscribe(self, names: Iterable[str], levels: int | None) -> None:
        """Add triggers; ``levels`` is the depth trigger's (default 5). Raises ValueError,
        changing nothing, for an unknown name or levels out of range or without "depth"."""
        names = list(names)
        mask = trigger_mask(names)
        depth_levels = self.depth_levels
        if levels is not None:
            if not mask & WATCH_DEPTH:
                raise ValueError("levels goes with the 'depth' trigger")
            depth_levels = check_depth_levels(levels)
        elif mask & WATCH_DEPTH and not depth_levels:
            depth_levels = DEFAULT_DEPTH_LEVELS
        self._watch(self.mask | mask, depth_levels)

    def unsubscribe(self, names: Iterable[str]) -> None:
        """Drop triggers. Raises ValueError, changing nothing, for an unknown name."""
        mask = self.mask & ~trigger_mask(list(names))
        self._watch(mask, self.depth_levels if mask & WATCH_DEPTH else 0)

    def _watch(self, mask: int, depth_levels: int) -> None:
        self.mask, self.depth_levels = mask, depth_levels
        # From the book the strategy sees: what changed since reaches it as usual.
        self.venue.watch(mask, depth_levels, None if self.feed is None else self.book)

    def update(self, fired: int, ts_ns: int) -> BookUpdate | None:
        """The book update of a watch that fired ``fired`` at venue time ``ts_ns``, or
        None when no book trigger fired; read at the stop, from the venue model."""
        book_bits = fired & BOOK_TRIGGERS
        if not book_bits:
            return None
        return BookUpdate(ts_ns, CHANGED[book_bits], *self.venue.top())

    def trades(self, fired: int) -> list[Trade]:
        """The trades of a watch that fired, oldest first (none unless "trade" fired)."""
        if not fired & WATCH_TRADES:
            return []
        return [
            Trade(ts, "B" if side == "B" else "A", price, size)
            for ts, side, price, size in self.venue.take_trades()
        ]
