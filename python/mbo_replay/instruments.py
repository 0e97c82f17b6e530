"""Instruments: what one unit traded at one price is worth in currency.

Prices are kept in ticks; a tick is ``tick_size`` price units (0.25 index points on the
E-mini S&P 500), and a price unit of one contract is worth ``multiplier`` units of
``currency`` (50 USD on the E-mini). PnL, fees and turnover are reported in currency:
one tick of one contract is worth ``tick_size x multiplier`` (12.50 USD on the E-mini).

An instrument comes from the venue's own definitions where the data has them
(:func:`mbo_replay.loaders.dbn_definitions.read_definitions` reads DBN definition
files), or is given: ``ReplayConfig(instrument=Instrument(multiplier=50, currency="USD"))``,
or ``--multiplier 50 --currency USD`` on the command line.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, replace
from decimal import Decimal, InvalidOperation

_CURRENCY = re.compile(r"[A-Z][A-Z0-9]{0,7}")


@dataclass(frozen=True)
class Instrument:
    """One instrument's contract terms.

    ``multiplier`` is the currency value of one price unit of one unit traded (1 for
    shares quoted in their currency); ``currency`` names that currency (None: not
    known, figures are shown without one); ``tick_size`` is the venue's tick in price
    units where a definition gives it (the replay's tick comes from the data or the
    settings; this one is kept for reference). ``symbol`` and ``instrument_id`` name it.
    Raises ValueError for a multiplier that is not a positive finite number or a
    currency that is not a code of capital letters and digits (ISO 4217: "USD").
    """

    multiplier: Decimal = Decimal(1)
    currency: str | None = None
    symbol: str | None = None
    instrument_id: int | None = None
    tick_size: Decimal | None = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "multiplier", parse_multiplier(self.multiplier))
        if self.currency is not None:
            object.__setattr__(self, "currency", parse_currency(self.currency))

    def tick_value(self, tick_size: float) -> float:
        """The currency value of one tick of ``tick_size`` price units, for one unit."""
        return float(Decimal(str(tick_size)) * self.multiplier)

    def with_terms(self, *, multiplier: object = None, currency: str | None = None) -> Instrument:
        """This instrument with the given multiplier or currency in place of its own."""
        return replace(
            self,
            multiplier=self.multiplier if multiplier is None else parse_multiplier(multiplier),
            currency=self.currency if currency is None else parse_currency(currency),
        )

    def describe(self) -> str:
        """A few words for a summary: "ESM4, 50 USD per price unit"."""
        unit = f"{self.multiplier:g}{' ' + self.currency if self.currency else ''}"
        name = f"{self.symbol}, " if self.symbol else ""
        return f"{name}{unit} per price unit"


def parse_multiplier(value: object) -> Decimal:
    """A contract multiplier as a Decimal; ValueError unless a positive finite number."""
    try:
        number = Decimal(str(value)) if not isinstance(value, Decimal) else value
    except (InvalidOperation, ValueError):
        number = Decimal("NaN")
    if isinstance(value, bool) or not number.is_finite() or number <= 0:
        raise ValueError(f"the contract multiplier must be a positive number, got {value!r}")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"the contract multiplier must be a positive number, got {value!r}")
    return number


def parse_currency(value: str) -> str:
    """A currency code in capitals; ValueError unless 1 to 8 letters and digits."""
    code = value.strip().upper() if isinstance(value, str) else ""
    if not _CURRENCY.fullmatch(code):
        raise ValueError(f"the currency must be a code such as USD, got {value!r}")
    return code
