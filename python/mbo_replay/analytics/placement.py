"""Fill ratio by where a limit order was placed relative to the touch.

The distance of a limit order is how many ticks it sat behind the public best price of
its own side when it arrived: 0 joins the touch, 1 is one tick behind, -1 improves on
it by a tick. Market orders, orders that never arrived and orders that met an empty
side have no distance and are left out.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from mbo_replay.analytics.tables import MISSING, OrderColumns


@dataclass(frozen=True)
class PlacementRow:
    """Orders placed at one distance: their count, size placed and filled, and the ratio."""

    distance_ticks: int
    orders: int
    placed: int
    filled: int

    @property
    def fill_ratio(self) -> float:
        return self.filled / self.placed if self.placed else 0.0


def distance_ticks(orders: OrderColumns) -> np.ndarray:
    """Ticks behind the touch at arrival, MISSING where there is none."""
    known = (
        (orders.price_ticks != MISSING)
        & (orders.touch_ticks != MISSING)
        & (orders.arrival_ns != MISSING)
    )
    out = np.full(len(orders), MISSING, dtype=np.int64)
    out[known] = (orders.sign * (orders.touch_ticks - orders.price_ticks))[known]
    return out


def fill_ratio_by_distance(orders: OrderColumns) -> list[PlacementRow]:
    """One row per distance seen, nearest (most aggressive) first."""
    distance = distance_ticks(orders)
    known = distance != MISSING
    values, index = np.unique(distance[known], return_inverse=True)
    count = np.bincount(index, minlength=len(values))
    placed = np.bincount(index, weights=orders.size[known], minlength=len(values))
    filled = np.bincount(index, weights=orders.filled[known], minlength=len(values))
    return [
        PlacementRow(int(d), int(c), int(p), int(f))
        for d, c, p, f in zip(values, count, placed, filled, strict=True)
    ]
