"""Own orders and their fills, as the venue saw them and as the strategy knows them."""

from __future__ import annotations

from dataclasses import dataclass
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
# Why an order left the book: filled completely, withdrawn by a cancel, or an immediate
# (market or non-resting limit) order whose unfilled part was dropped.
EndReason = Literal["filled", "cancelled", "expired"]
# What a cancel found when it reached the venue.
CancelResult = Literal["cancelled", "too_late"]

SIDES: tuple[Side, Side] = ("B", "A")
GOOD_TILL_CANCEL = "GTC"
IMMEDIATE_OR_CANCEL = "IOC"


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

    @property
    def signed_size(self) -> int:
        """The size with the sign of its effect on the position."""
        return self.size if self.side == "B" else -self.size


@dataclass(slots=True)
class OrderTicket:
    """The strategy's handle on one of its orders and what it has been told about it.

    The fields follow the reports that have reached the strategy, which lag the book by
    the report latency: ``filled`` counts reported fills, and ``status`` stays "open"
    until the report that the order left the book arrives.
    """

    client_id: int
    side: Side
    price_ticks: int | None  # None for a market order
    size: int
    tif: str
    sent_ns: int
    status: Literal["open", "filled", "cancelled", "expired"] = "open"
    filled: int = 0
    cancel_sent_ns: int | None = None

    @property
    def is_open(self) -> bool:
        """True until the strategy has been told that the order left the book."""
        return self.status == "open"

    @property
    def remaining(self) -> int:
        """Size not yet reported filled."""
        return self.size - self.filled


@dataclass(slots=True)
class OrderRecord:
    """The life of one own order at the venue, as the replay determined it.

    Times are engine nanoseconds. ``arrival_ns`` is None for an order still in flight
    when the data ended; ``end_ns`` and ``end_reason`` are None for one still resting.
    ``touch_ticks`` is the public best price on the order's own side when it arrived
    (None without one), which places a limit order relative to the touch.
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

    @property
    def remaining(self) -> int:
        """Size not filled in the book."""
        return self.size - self.filled
