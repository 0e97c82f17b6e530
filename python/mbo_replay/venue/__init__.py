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
against the venue's book); the driver uses :func:`venue_for` and the model's cursor.

Price-level data (MBP-1, MBP-10, a levels CSV: columns with ``level_depth`` set) shows
each level's size, not its orders: the :class:`LevelVenueModel` keeps the levels and an
estimate of the size queued ahead of each own order, a :class:`QueueModel` deciding how
much of each cancel at its level was ahead of it. Trades at the level shrink what is ahead
and fill the order from what passes it; trade-through, crossing and taker depletion work as
for order-level data.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from mbo_replay import _venue
from mbo_replay._venue import LevelVenueModel, VenueModel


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


# The named queue models, in the order the documentation lists them.
QUEUE_MODELS: tuple[str, ...] = tuple(name for name, _, _ in _venue.queue_models())


@dataclass(frozen=True)
class QueueModel:
    """How the level venue model estimates an own order's place in its level's queue.

    ``name`` is one of ``QUEUE_MODELS``: ``"risk-averse"`` (cancels always come from behind
    an own order: it advances only by trades at its level), ``"power"`` (a cancelled unit
    came from behind it with probability f(behind) / (f(ahead) + f(behind)), f(x) = x^n;
    parameter ``n``, default 2, 0 < n <= 100) or ``"log"`` (the same with f(x) = ln(1 + x /
    scale); parameter ``scale``, default 1, 0 < scale <= 1e9). ``params`` may leave out
    parameters (their defaults apply); it holds every one once made. Raises ValueError
    naming the value and its range for an unknown name or a bad parameter.
    """

    name: str = "risk-averse"
    params: Mapping[str, float] = field(default_factory=dict)

    def __post_init__(self) -> None:
        given = {str(key): _number(key, value) for key, value in dict(self.params).items()}
        resolved = _venue.resolve_queue_model(self.name, given)
        object.__setattr__(self, "params", dict(resolved))

    def describe(self) -> str:
        """The model as the reports name it: "risk-averse", "power (n=2)"."""
        if not self.params:
            return self.name
        shown = ", ".join(f"{key}={value:g}" for key, value in self.params.items())
        return f"{self.name} ({shown})"

    def __hash__(self) -> int:
        return hash((self.name, tuple(self.params.items())))


def _number(key: object, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"queue parameter {key} must be a number, got {value!r}")
    return float(value)


def new_level_venue(
    queue_model: QueueModel | None = None,
    fill_model: FillModel | None = None,
    *,
    feed_depth: int = 0,
    record_marks: bool = False,
) -> LevelVenueModel:
    """Return an empty level venue model estimating queue places by ``queue_model``
    (default: risk-averse), with the rules of ``fill_model`` (hidden quantity does not
    apply to price levels), for a feed of ``feed_depth`` levels a side (0: every level)."""
    queue = queue_model or QueueModel()
    rules = fill_model or FillModel()
    return LevelVenueModel(
        queue_model=queue.name,
        queue_params=dict(queue.params),
        feed_depth=feed_depth,
        trade_through=rules.trade_through,
        crossing=rules.crossing,
        taker_depletes=rules.taker_depletes,
        record_marks=record_marks,
    )


def venue_for(
    columns: Any,
    fill_model: FillModel | None = None,
    *,
    queue_model: QueueModel | None = None,
    record_marks: bool = False,
) -> VenueModel | LevelVenueModel:
    """The model that replays ``columns``: the level venue model (by ``queue_model``) for
    price-level columns (``level_depth`` set), else the venue model. Raises ValueError for
    a queue model given with order-level columns, where queue places are exact."""
    depth = getattr(columns, "level_depth", None)
    if depth is None:
        if queue_model is not None:
            raise ValueError(
                "a queue model applies to price-level data (MBP-1, MBP-10, a levels CSV); "
                "order-level data gives every queue place exactly"
            )
        return new_venue(fill_model, record_marks=record_marks)
    return new_level_venue(
        queue_model, fill_model, feed_depth=int(depth), record_marks=record_marks
    )


def public_twin(venue: VenueModel | LevelVenueModel) -> VenueModel | LevelVenueModel:
    """An empty model of the kind of ``venue`` (the same queue model and feed depth for a
    level venue model), for a second copy of its public book."""
    if isinstance(venue, LevelVenueModel):
        queue = QueueModel(venue.queue_model, dict(venue.queue_params))
        return new_level_venue(queue, feed_depth=venue.feed_depth)
    return new_venue()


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


def replay_public(columns: Any, *, record_marks: bool = False) -> VenueModel | LevelVenueModel:
    """Replay every row of ``columns`` (an ``EventColumns`` or six arrays) with no own
    orders and return the model (the level venue model for price-level columns)."""
    arrays = columns.columns() if hasattr(columns, "columns") else tuple(columns)
    venue = venue_for(columns, record_marks=record_marks)
    venue.set_events(*arrays)
    venue.replay(len(arrays[0]))
    return venue


__all__ = [
    "QUEUE_MODELS",
    "FillModel",
    "LevelVenueModel",
    "QueueModel",
    "VenueModel",
    "new_level_venue",
    "new_venue",
    "public_twin",
    "replay_public",
    "venue_for",
]
