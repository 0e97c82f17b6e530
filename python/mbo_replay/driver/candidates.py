"""Rows that can fill a resting own order: trades at the side and price of one.

A market event fills an own order only when it is a trade at exactly the (side, price)
queue the order rests in. Knowing those rows in advance lets the replay hand every other
row to the engine in long batches that record marks, and stop only where a fill is
possible.
"""

from __future__ import annotations

from collections.abc import Collection

import numpy as np

from mbo_replay.events import TRADE

# Trades scanned at once after the resting levels change; doubled on each further scan
# with the same levels, so dense and sparse hits both cost little.
_FIRST_WINDOW = 512
_LARGEST_WINDOW = 1 << 20

Level = tuple[int, int]  # (side byte, price in ticks)


class TradeRows:
    """Finds the next trade row at one of a set of levels, scanning ahead in windows.

    Results are cached for one set of levels; ``first`` must be asked with a
    non-decreasing ``start`` while the levels stay the same.
    """

    def __init__(self, action: np.ndarray, side: np.ndarray, price_ticks: np.ndarray) -> None:
        self._columns = (action, side, price_ticks)
        self._rows: np.ndarray | None = None  # trade rows, found when first needed
        self._levels: frozenset[Level] = frozenset()
        self._reset()

    def _find_trades(self) -> np.ndarray:
        action, side, price_ticks = self._columns
        self._rows = np.flatnonzero(action == TRADE)
        self._sides = side[self._rows]
        self._prices = price_ticks[self._rows]
        return self._rows

    def _reset(self) -> None:
        # Row numbers of the hits of the last window scanned, as Python ints (compared
        # one by one, which is cheaper than a numpy call per question), and the first
        # one not yet passed.
        self._hits: list[int] = []
        self._next_hit = 0
        self._scanned_to: int | None = None  # index into the trade rows; None: not started
        self._window = _FIRST_WINDOW

    def set_levels(self, levels: Collection[Level]) -> None:
        """Make ``levels`` the set to look for; a change drops what was found so far."""
        levels = frozenset(levels)
        if levels != self._levels:
            self._levels = levels
            self._reset()

    def first(self, start: int, stop: int) -> int:
        """Return the first hit row r with start <= r < stop, or ``stop`` when there is none."""
        if not self._levels:
            return stop
        hits = self._hits
        while True:
            pos = self._next_hit
            while pos < len(hits) and hits[pos] < start:
                pos += 1
            self._next_hit = pos
            if pos < len(hits):
                return min(stop, hits[pos])
            rows = self._rows if self._rows is not None else self._find_trades()
            if self._scanned_to is None:
                self._scanned_to = int(rows.searchsorted(start))
            if self._scanned_to >= len(rows) or rows[self._scanned_to] >= stop:
                return stop
            self._scan()
            hits = self._hits

    def _scan(self) -> None:
        lo = self._scanned_to
        assert lo is not None and self._rows is not None
        hi = min(len(self._rows), lo + self._window)
        sides = self._sides[lo:hi]
        prices = self._prices[lo:hi]
        mask = np.zeros(hi - lo, dtype=bool)
        for side, price in self._levels:
            mask |= (sides == side) & (prices == price)
        self._hits = self._rows[lo:hi][mask].tolist()
        self._next_hit = 0
        self._scanned_to = hi
        self._window = min(self._window * 2, _LARGEST_WINDOW)
