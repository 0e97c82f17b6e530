"""The venue model: the venue's book replayed from its own actions, and own orders filled
by the rules of a :class:`FillModel`.

The public book (levels without own orders) is the venue's book after every event,
whatever own orders do: own fills never take size away from public orders. What fills an
own resting order:

- an execution of a public order queued behind it at its level (out of that volume),
- with ``trade_through``, an execution at a price worse than its price,
- with ``crossing``, a public order arriving at or through its price on the other side,
- with ``hidden_quantity``, an execution beyond the shown size of the order right ahead
  of it (an iceberg's reserve),

and nothing at all while the venue is not matching (a pre-open, a halt: the phase rows of
the event columns say so). Each fill names its rule.

``replay_public(columns)`` replays whole event columns with no own orders (for checks
against the venue's book); the driver uses :func:`new_venue` and the model's cursor.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from mbo_replay._venue import VenueModel


@dataclass(frozen=True)
class FillModel:
    """Which rules fill an own order besides executions of public orders behind it.

    ``trade_through``: an execution at a price worse than an own resting price (an
    executed bid below our bid, an executed ask above our ask) fills our order out of
    that volume at our price, best price first.

    ``crossing``: a public order added, or moved to a new price, at or through an own
    resting price on the other side fills our order out of its size, at our price, once
    per arriving order.

    ``taker_depletes``: what an own aggressive order took from a public level is not
    offered again to the next own aggressive order until the venue adds size there.

    ``hidden_quantity``: an execution larger than the executed order's shown size (an
    iceberg's reserve, hidden size) fills the own orders queued right behind that order,
    before the next public order, out of the excess: displayed size keeps priority over
    a reserve, which refills at the back of the level (CME, Nasdaq). Off, the excess is
    dropped, as for a venue whose hidden size keeps the order's place.

    All on by default: the market is not moved by our orders, and our orders take what
    a real venue would have given them. Switch a rule off for a stricter view.
    """

    trade_through: bool = True
    crossing: bool = True
    taker_depletes: bool = True
    hidden_quantity: bool = True


def new_venue(fill_model: FillModel | None = None, *, record_marks: bool = False) -> VenueModel:
    """Return an empty venue model with the rules of ``fill_model`` (default: all on)."""
    rules = fill_model or FillModel()
    return VenueModel(
        trade_through=rules.trade_through,
        crossing=rules.crossing,
        taker_depletes=rules.taker_depletes,
        hidden_quantity=rules.hidden_quantity,
        record_marks=record_marks,
    )


def replay_public(columns: Any, *, record_marks: bool = False) -> VenueModel:
    """Replay every row of ``columns`` (an ``EventColumns`` or six arrays) with no own
    orders and return the model."""
    arrays = columns.columns() if hasattr(columns, "columns") else tuple(columns)
    venue = new_venue(record_marks=record_marks)
    venue.set_events(*arrays)
    venue.replay(len(arrays[0]))
    return venue


__all__ = ["FillModel", "VenueModel", "new_venue", "replay_public"]
