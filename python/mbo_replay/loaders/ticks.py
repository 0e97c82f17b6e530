"""Tick sizes: reading one given by the user, inferring one, and converting prices to ticks.

Venues give prices as integers in a fixed unit (DBN: 1e-9, LOBSTER: 1e-4 of the currency).
A tick size is held as an integer number of those units, so that every check is exact.
"""

from __future__ import annotations

import math
from decimal import Decimal, InvalidOperation
from os import PathLike

import numpy as np

from mbo_replay.errors import refuse_first

TickSize = Decimal | str | int | float


def tick_units(tick_size: TickSize, units_per_price: int) -> int:
    """Return ``tick_size`` (in currency, e.g. ``"0.25"``) as a whole number of price units.

    Floats go through their shortest text form, so ``0.01`` means one cent. Raises
    ValueError when the tick size is not positive or not a whole number of units.
    """
    try:
        tick = Decimal(str(tick_size))
    except InvalidOperation:
        raise ValueError(f"tick size {tick_size!r} is not a number") from None
    units = tick * units_per_price
    if not tick.is_finite() or tick <= 0 or units != units.to_integral_value():
        raise ValueError(
            f"tick size {tick_size!r} must be positive and a multiple of 1/{units_per_price}"
        )
    return int(units)


def tick_decimal(units: int, units_per_price: int) -> Decimal:
    """Return a tick of ``units`` price units as a Decimal in currency."""
    value = (Decimal(units) / Decimal(units_per_price)).normalize()
    # normalize() writes whole numbers with an exponent ("2E+2"); give them plain digits
    return value.quantize(Decimal(1)) if value == value.to_integral_value() else value


# Prices off the inferred grid that inference passes over: at most one in this many.
# A corrupt price or two (a garbled record, a placeholder) must not move the tick of a
# whole file; with fewer prices than this, every price counts.
OUTLIER_SHARE = 1_000
# The most frequent distinct prices whose pairwise greatest common divisors are the
# candidate ticks.
_CANDIDATE_PRICES = 16
_INT64_MAX = 2**63 - 1


def infer_tick_units(prices: np.ndarray) -> int:
    """Return the tick, in price units, that the prices of a file lie on.

    That is the largest tick on whose grid all prices lie but at most one in
    ``OUTLIER_SHARE`` (1 when there are none or all are 0), so a few corrupt prices do not
    rescale every other one; the loaders then refuse those few, naming their rows. Few
    distinct prices can give a coarser tick than the venue's; pass the tick size where
    that matters.
    """
    if prices.size == 0:
        return 1
    # Python ints: the magnitude of INT64_MIN does not fit an int64.
    values, counts = np.unique(prices.astype(np.int64, copy=False), return_counts=True)
    every = math.gcd(*values.tolist())
    if not 0 < every <= _INT64_MAX:  # all 0, or only 0 and INT64_MIN
        every = 1
    allowed = int(counts.sum()) // OUTLIER_SHARE
    if allowed == 0 or values.size < 2:
        return every
    frequent = values[np.argsort(counts, kind="stable")[::-1][:_CANDIDATE_PRICES]].tolist()
    candidates = {math.gcd(a, b) for i, a in enumerate(frequent) for b in frequent[i + 1 :]}
    for tick in sorted((c for c in candidates if every < c <= _INT64_MAX), reverse=True):
        if int(counts[values % tick != 0].sum()) <= allowed:
            return tick
    return every


def to_ticks(
    prices: np.ndarray,
    units: int,
    *,
    path: str | PathLike[str],
    row_numbers: np.ndarray,
    row_word: str,
    units_per_price: int,
) -> np.ndarray:
    """Divide ``prices`` (price units) by the tick, refusing any price off the tick grid.

    ``row_numbers[i]`` is the input row of ``prices[i]``, named in the error together with
    the price and the tick, for the first price that is off the grid.
    """
    prices = prices.astype(np.int64, copy=False)
    off_grid = prices % units != 0
    refuse_first(
        path,
        off_grid,
        row_numbers,
        row_word,
        lambda i: (
            f"price {tick_decimal(int(prices[i]), units_per_price)} is not a multiple of "
            f"the tick size {tick_decimal(units, units_per_price)} "
            f"({int(off_grid.sum())} price(s) off the grid in all)"
        ),
    )
    ticks: np.ndarray = prices // units
    return ticks
