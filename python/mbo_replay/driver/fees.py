"""Fee models: what one fill of an own order costs, in currency (negative: a rebate).

Every model answers :meth:`FeeModel.fee` for one :class:`FillCharge` (the fill's
liquidity, size, notional value, whether it is its order's first fill, and the volume the
replay filled before it). The built-in models:

- :class:`PerUnitFee`: so much per unit (contract, share) filled, maker and taker apart;
  a negative maker fee is a maker rebate. The replay's default (``maker_fee``,
  ``taker_fee``).
- :class:`PerOrderFee`: so much per order that fills, charged on its first fill.
- :class:`NotionalFee`: a fraction of the notional value (price x size x multiplier).
- :class:`TieredFee`: per-unit fees by the volume traded so far (a venue's volume tiers).
- :class:`FeeSum`: several models charged together (an exchange fee and a broker's).
"""

from __future__ import annotations

import itertools
import math
from abc import ABC, abstractmethod
from collections.abc import Sequence
from dataclasses import dataclass

from mbo_replay.driver.orders import Liquidity


@dataclass(frozen=True, slots=True)
class FillCharge:
    """What a fee model knows of one fill.

    ``notional`` is the fill's value in currency: ``|price| x size x`` the tick value.
    ``first_of_order`` is true for the first fill of its order; ``volume_before`` counts
    the units filled earlier in the replay (all orders, both sides).
    """

    liquidity: Liquidity
    size: int
    price_ticks: int
    notional: float
    first_of_order: bool
    volume_before: int


class FeeModel(ABC):
    """The fee of one fill in currency: positive a cost, negative a rebate."""

    @abstractmethod
    def fee(self, fill: FillCharge) -> float:
        """The fee charged for ``fill``."""

    @abstractmethod
    def describe(self) -> str:
        """A few words for a summary."""


def _finite(value: float, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    return float(value)


@dataclass(frozen=True)
class PerUnitFee(FeeModel):
    """``maker`` per unit of a resting fill, ``taker`` per unit of an aggressive one."""

    maker: float = 0.0
    taker: float = 0.0

    def __post_init__(self) -> None:
        object.__setattr__(self, "maker", _finite(self.maker, "the maker fee"))
        object.__setattr__(self, "taker", _finite(self.taker, "the taker fee"))

    def fee(self, fill: FillCharge) -> float:
        return (self.maker if fill.liquidity == "maker" else self.taker) * fill.size

    def describe(self) -> str:
        return f"{self.maker:g} maker, {self.taker:g} taker per unit"


@dataclass(frozen=True)
class PerOrderFee(FeeModel):
    """``per_order`` for every order that fills, charged on its first fill (orders that
    never fill cost nothing)."""

    per_order: float

    def __post_init__(self) -> None:
        object.__setattr__(self, "per_order", _finite(self.per_order, "the fee per order"))

    def fee(self, fill: FillCharge) -> float:
        return self.per_order if fill.first_of_order else 0.0

    def describe(self) -> str:
        return f"{self.per_order:g} per order filled"


@dataclass(frozen=True)
class NotionalFee(FeeModel):
    """A fraction of the notional value: ``maker_rate`` of a resting fill's, ``taker_rate``
    of an aggressive one's (0.0001 is one basis point; negative: a rebate)."""

    maker_rate: float = 0.0
    taker_rate: float = 0.0

    def __post_init__(self) -> None:
        object.__setattr__(self, "maker_rate", _finite(self.maker_rate, "the maker rate"))
        object.__setattr__(self, "taker_rate", _finite(self.taker_rate, "the taker rate"))

    def fee(self, fill: FillCharge) -> float:
        rate = self.maker_rate if fill.liquidity == "maker" else self.taker_rate
        return rate * fill.notional

    def describe(self) -> str:
        return f"{self.maker_rate:g} maker, {self.taker_rate:g} taker of notional"


@dataclass(frozen=True)
class FeeTier:
    """Per-unit fees from ``from_volume`` units traded on."""

    from_volume: int
    maker: float
    taker: float


@dataclass(frozen=True)
class TieredFee(FeeModel):
    """Per-unit fees by volume: a fill pays the tier of the volume traded before it
    (``start_volume``, say a month to date, plus the units this replay filled earlier).

    ``tiers`` start at increasing volumes, the first at 0. Raises ValueError otherwise.
    """

    tiers: tuple[FeeTier, ...]
    start_volume: int = 0

    def __init__(self, tiers: Sequence[FeeTier], start_volume: int = 0) -> None:
        tiers = tuple(tiers)
        if not tiers or tiers[0].from_volume != 0:
            raise ValueError("volume tiers must start with a tier from volume 0")
        for before, tier in itertools.pairwise(tiers):
            if tier.from_volume <= before.from_volume:
                raise ValueError(
                    f"volume tiers must start at increasing volumes, got {tier.from_volume} "
                    f"after {before.from_volume}"
                )
        for tier in tiers:
            _finite(tier.maker, "a tier's maker fee")
            _finite(tier.taker, "a tier's taker fee")
        if isinstance(start_volume, bool) or not isinstance(start_volume, int) or start_volume < 0:
            raise ValueError(f"start_volume must be an integer >= 0, got {start_volume!r}")
        object.__setattr__(self, "tiers", tiers)
        object.__setattr__(self, "start_volume", start_volume)

    def fee(self, fill: FillCharge) -> float:
        volume = self.start_volume + fill.volume_before
        tier = self.tiers[0]
        for candidate in self.tiers:
            if candidate.from_volume > volume:
                break
            tier = candidate
        return (tier.maker if fill.liquidity == "maker" else tier.taker) * fill.size

    def describe(self) -> str:
        return f"per unit in {len(self.tiers)} volume tiers"


@dataclass(frozen=True)
class FeeSum(FeeModel):
    """Several fee models charged together: the fee is the sum of theirs."""

    models: tuple[FeeModel, ...]

    def __init__(self, *models: FeeModel) -> None:
        if not models or not all(isinstance(m, FeeModel) for m in models):
            raise ValueError("FeeSum takes one or more fee models")
        object.__setattr__(self, "models", models)

    def fee(self, fill: FillCharge) -> float:
        return sum(model.fee(fill) for model in self.models)

    def describe(self) -> str:
        return " + ".join(model.describe() for model in self.models)
