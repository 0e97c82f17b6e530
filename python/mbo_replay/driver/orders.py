"""Own orders and their fills, as the venue saw them and as the strategy knows them."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Literal

Side = Literal["B", "A"]
Liquidity = Literal["maker", "taker"]
# The rule of the venue model that made a fill (see mbo_replay.venue.FillModel).
FillRule = Literal[
    "execution_ahead", "trade_through", "crossing", "hidden_quantity", "taker", "self_match"
]
FILL_RULES: tuple[FillRule, ...] = (
    "execution_ahead",
    "trade_through",
    "crossing",
    "hidden_quantity",
    "taker",
    "self_match",
)
# Why an order left the book: filled completely, withdrawn by a cancel (or by an amend to
# no more than had filled), an immediate (market or non-resting limit) order whose unfilled
# part was dropped, or refused by the venue on arrival: a post-only order that would have
# taken liquidity, a fill-or-kill order that could not fill whole.
EndReason = Literal["filled", "cancelled", "expired", "rejected"]
# What a cancel found when it reached the venue.
CancelResult = Literal["cancelled", "too_late"]
# What an amend did when it reached the venue: kept the order's queue place (the same
# price, no larger), sent it to the back (a new price or a larger size), was refused (a
# post-only order whose new price would take liquidity), took the order away (a size no
# larger than what had filled), or found the order gone.
AmendResult = Literal["kept_place", "lost_place", "refused", "cancelled", "too_late"]

SIDES: tuple[Side, Side] = ("B", "A")
GOOD_TILL_CANCEL = "GTC"
IMMEDIATE_OR_CANCEL = "IOC"
FILL_OR_KILL = "FOK"
TIMES_IN_FORCE = (GOOD_TILL_CANCEL, IMMEDIATE_OR_CANCEL, FILL_OR_KILL)


@dataclass(frozen=True, slots=True)
class Fill:
    """One fill of an own order, at the time it happened in the book.

    ``liquidity`` is "maker" for a resting order reached by a trade (or by one of the
    strategy's own aggressive orders) and "taker" for an order that matched on arrival.
    ``fee`` is in currency, positive for a cost and negative for a rebate.
    ``crossed_book`` marks a fill made while the public book was locked or crossed (maker
    and taker fills alike), where a real order would not have traded at that price.
    ``rule`` names what made the fill: "execution_ahead" (a public order queued behind
    ours was executed), "trade_through" (an execution at a worse price than ours),
    "crossing" (a public order arrived at or through our price), "hidden_quantity" (an
    execution beyond the shown size of the order right ahead of ours), "taker" (our
    order took public liquidity) or "self_match" (our orders met each other; both sides).
    ``instrument`` names the instrument in a replay of several (None in a replay of one).
    """

    ts_ns: int
    client_id: int
    side: Side
    price_ticks: int
    size: int
    liquidity: Liquidity
    fee: float
    crossed_book: bool = False
    rule: FillRule = "execution_ahead"
    instrument: str | None = None

    @property
    def signed_size(self) -> int:
        """The size with the sign of its effect on the position."""
        return self.size if self.side == "B" else -self.size


@dataclass(slots=True)
class OrderTicket:
    """The strategy's handle on one of its orders and what it has been told about it.

    The fields follow the reports that have reached the strategy, which lag the book by
    the report latency: ``filled`` counts reported fills, and ``status`` stays "open"
    until the report that the order left the book arrives. ``price_ticks`` and ``size``
    (the order's whole size, filled part included) change when the report of an amend
    that moved or resized the order arrives; ``amends_pending`` counts amends sent whose
    report has not.

    Queue figures, as of venue time ``queue_ts_ns`` (None until the first queue report):
    ``ahead`` is the public size queued ahead of the order at its price, ``level_size``
    the public size of that level, ``at_best`` whether no public price on its side is
    better. A queue report comes when the order starts resting and, while the strategy
    watches "queue" or "at_best", whenever the watched figure changes; each reaches the
    strategy after the report latency, so the figures are never fresher than that.

    ``instrument`` names the order's instrument in a replay of several (None in a replay
    of one); ``client_id`` counts the orders of that instrument.
    """

    client_id: int
    side: Side
    price_ticks: int | None  # None for a market order
    size: int
    tif: str
    sent_ns: int
    status: Literal["open", "filled", "cancelled", "expired", "rejected"] = "open"
    filled: int = 0
    cancel_sent_ns: int | None = None
    post_only: bool = False
    amends_pending: int = 0
    ahead: int | None = None
    level_size: int | None = None
    at_best: bool | None = None
    queue_ts_ns: int | None = None
    instrument: str | None = None

    @property
    def is_open(self) -> bool:
        """True until the strategy has been told that the order left the book."""
        return self.status == "open"

    @property
    def remaining(self) -> int:
        """Size not yet reported filled."""
        return self.size - self.filled

    @property
    def behind(self) -> int | None:
        """Public size queued behind the order at its level, as of ``queue_ts_ns``."""
        if self.ahead is None or self.level_size is None:
            return None
        return self.level_size - self.ahead


@dataclass(slots=True)
class Amend:
    """One amend the strategy sent: the price and whole size it asked for, when it reached
    the venue and what it did there (None while in flight)."""

    sent_ns: int
    price_ticks: int
    size: int
    arrival_ns: int | None = None
    result: AmendResult | None = None


@dataclass(slots=True)
class OrderRecord:
    """The life of one own order at the venue, as the replay determined it.

    Times are engine nanoseconds. ``arrival_ns`` is None for an order still in flight
    when the data ended; ``end_ns`` and ``end_reason`` are None for one still resting.
    ``touch_ticks`` is the public best price on the order's own side when it arrived
    (None without one), which places a limit order relative to the touch.
    ``price_ticks`` and ``size`` are what was first sent; ``amends`` lists every amend
    sent, and ``working_price_ticks``, ``working_size`` the order as the last applied
    amend left it (None: as sent). ``unsent_requests`` holds (time, "cancel" or
    "modify") for each request the strategy made that was not sent, the order being
    reported done or a cancel for it already sent. ``instrument`` names the order's
    instrument in a replay of several (None in a replay of one).
    """

    client_id: int
    side: Side
    price_ticks: int | None
    size: int
    tif: str
    sent_ns: int
    arrival_ns: int | None = None
    engine_id: int | None = None
    filled: int = 0
    end_ns: int | None = None
    end_reason: EndReason | None = None
    cancel_sent_ns: int | None = None
    cancel_arrival_ns: int | None = None
    cancel_result: CancelResult | None = None
    touch_ticks: int | None = None
    post_only: bool = False
    amends: list[Amend] = field(default_factory=list)
    working_price_ticks: int | None = None
    working_size: int | None = None
    unsent_requests: list[tuple[int, str]] = field(default_factory=list)
    instrument: str | None = None

    @property
    def current_price_ticks(self) -> int | None:
        """The order's price at the venue now: as sent, or as the last amend moved it."""
        return self.price_ticks if self.working_price_ticks is None else self.working_price_ticks

    @property
    def current_size(self) -> int:
        """The order's whole size at the venue now: as sent, or as the last amend set it."""
        return self.size if self.working_size is None else self.working_size

    @property
    def remaining(self) -> int:
        """Size not filled in the book."""
        return self.current_size - self.filled

    def resting_spans(self, until_ns: int) -> list[tuple[int, int, int]]:
        """(from ns, to ns, price ticks) of each stretch the order rested at one price:
        from its arrival, cut where an applied amend moved it, to its end (``until_ns``
        while it still rests). Empty for an order that never rested."""
        if self.price_ticks is None or self.arrival_ns is None or self.end_ns == self.arrival_ns:
            return []
        if self.tif != GOOD_TILL_CANCEL:
            return []
        end = self.end_ns if self.end_ns is not None else until_ns
        spans = []
        start, price = self.arrival_ns, self.price_ticks
        for amend in self.amends:
            moved = amend.result == "lost_place" and amend.price_ticks != price
            if moved and amend.arrival_ns is not None and amend.arrival_ns < end:
                spans.append((start, amend.arrival_ns, price))
                start, price = amend.arrival_ns, amend.price_ticks
        spans.append((start, end, price))
        return spans
