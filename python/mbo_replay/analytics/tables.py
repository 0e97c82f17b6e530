"""A replay's fills and orders as numpy columns, the form every analytic works on.

The driver records fills and orders as dataclasses, one at a time; the analytics convert
them once into arrays here and compute over whole columns from then on.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from mbo_replay.driver.orders import Fill, OrderRecord

# Integer fields of an OrderRecord that may be None; None becomes this in the columns.
MISSING = np.iinfo(np.int64).min


@dataclass(frozen=True)
class FillColumns:
    """One entry per fill, in fill order. ``sign`` is +1 for a buy and -1 for a sell;
    ``maker`` is True for a resting fill; ``rule`` the name of the rule that made it."""

    ts_ns: np.ndarray
    client_id: np.ndarray
    sign: np.ndarray
    price_ticks: np.ndarray
    size: np.ndarray
    maker: np.ndarray
    fee: np.ndarray
    crossed_book: np.ndarray
    rule: np.ndarray

    @classmethod
    def of(cls, fills: Sequence[Fill]) -> FillColumns:
        count = len(fills)
        return cls(
            ts_ns=np.fromiter((f.ts_ns for f in fills), np.int64, count),
            client_id=np.fromiter((f.client_id for f in fills), np.int64, count),
            sign=np.fromiter((1 if f.side == "B" else -1 for f in fills), np.int64, count),
            price_ticks=np.fromiter((f.price_ticks for f in fills), np.int64, count),
            size=np.fromiter((f.size for f in fills), np.int64, count),
            maker=np.fromiter((f.liquidity == "maker" for f in fills), bool, count),
            fee=np.fromiter((f.fee for f in fills), np.float64, count),
            crossed_book=np.fromiter((f.crossed_book for f in fills), bool, count),
            rule=np.array([f.rule for f in fills], dtype=object),
        )

    def __len__(self) -> int:
        return len(self.ts_ns)


@dataclass(frozen=True)
class OrderColumns:
    """One entry per order, by client id order. Times and prices that are None in the
    records (a market order's price, an order still in flight or resting) are MISSING."""

    client_id: np.ndarray
    sign: np.ndarray
    price_ticks: np.ndarray
    size: np.ndarray
    gtc: np.ndarray
    sent_ns: np.ndarray
    arrival_ns: np.ndarray
    end_ns: np.ndarray
    filled: np.ndarray
    touch_ticks: np.ndarray

    @classmethod
    def of(cls, orders: Sequence[OrderRecord]) -> OrderColumns:
        count = len(orders)

        def ints(values: object) -> np.ndarray:
            return np.fromiter(
                (MISSING if v is None else v for v in values),  # type: ignore[attr-defined]
                np.int64,
                count,
            )

        return cls(
            client_id=ints(o.client_id for o in orders),
            sign=ints(1 if o.side == "B" else -1 for o in orders),
            price_ticks=ints(o.price_ticks for o in orders),
            size=ints(o.size for o in orders),
            gtc=np.fromiter((o.tif == "GTC" for o in orders), bool, count),
            sent_ns=ints(o.sent_ns for o in orders),
            arrival_ns=ints(o.arrival_ns for o in orders),
            end_ns=ints(o.end_ns for o in orders),
            filled=ints(o.filled for o in orders),
            touch_ticks=ints(o.touch_ticks for o in orders),
        )

    def __len__(self) -> int:
        return len(self.client_id)
