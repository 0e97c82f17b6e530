"""PnL split into spread capture, inventory and fees; turnover; Sharpe; drawdown.

Spread capture is what each fill earned against the mid it met (side * (mid - price) *
size): the mid of the last mark before the fill's time for a resting fill, at or before
it for a taker fill (which meets the book left by every event up to its arrival). A fill
with no mid before it captures nothing. Inventory PnL is the rest of the gross PnL: the
mid's moves while the position was held. So gross = spread capture + inventory, and net
= gross - fees.
"""

from __future__ import annotations

import numpy as np

from mbo_replay.analytics.mid import mid_at
from mbo_replay.analytics.tables import FillColumns

NS_PER_S = 1_000_000_000
DEFAULT_INTERVAL_NS = 60 * NS_PER_S


def reference_mid(fills: FillColumns, mark_ts_ns: np.ndarray, mid_ticks: np.ndarray) -> np.ndarray:
    """The mid (ticks) each fill met; NaN where none was quoted before it."""
    resting = mid_at(mark_ts_ns, mid_ticks, fills.ts_ns, before=True)
    taking = mid_at(mark_ts_ns, mid_ticks, fills.ts_ns)
    return np.where(fills.maker, resting, taking)


def spread_capture(fills: FillColumns, mid: np.ndarray, tick_value: float) -> np.ndarray:
    """Currency each fill earned against ``mid`` (0 where the mid is NaN), a tick of one
    unit being worth ``tick_value``."""
    ticks = fills.sign * (mid - fills.price_ticks) * fills.size
    earned: np.ndarray = np.where(np.isfinite(ticks), ticks, 0.0) * tick_value
    return earned


def turnover(fills: FillColumns, tick_value: float) -> float:
    """Traded value in currency, both sides added (absolute: negative prices, as calendar
    spreads have, trade value too)."""
    return float((np.abs(fills.price_ticks) * fills.size).sum() * tick_value)


def pnl_at(curve_ts: np.ndarray, curve_pnl: np.ndarray, ts_ns: np.ndarray) -> np.ndarray:
    """The PnL curve's value in force at each time (0 before its first finite point)."""
    finite = np.isfinite(curve_pnl)
    ts, pnl = curve_ts[finite], curve_pnl[finite]
    index = np.searchsorted(ts, ts_ns, "right") - 1
    return np.where(index >= 0, pnl[np.maximum(index, 0)] if len(pnl) else 0.0, 0.0)


def interval_pnl(
    curve_ts: np.ndarray, curve_pnl: np.ndarray, first_ns: int, last_ns: int, interval_ns: int
) -> np.ndarray:
    """PnL change over each whole interval from ``first_ns``; a last part interval counts
    only when it spans at least half an interval."""
    if interval_ns <= 0:
        raise ValueError(f"the Sharpe interval must be a positive number of ns, got {interval_ns}")
    span = last_ns - first_ns
    count = span // interval_ns + (1 if span % interval_ns * 2 >= interval_ns else 0)
    edges = np.minimum(first_ns + np.arange(count + 1, dtype=np.int64) * interval_ns, last_ns)
    return np.diff(pnl_at(curve_ts, curve_pnl, edges))


def sharpe(changes: np.ndarray) -> float | None:
    """Mean over standard deviation of PnL changes per interval (not annualised); None
    for fewer than two intervals or no variation."""
    if len(changes) < 2:
        return None
    spread = float(np.std(changes, ddof=1))
    return float(np.mean(changes)) / spread if spread > 0 else None


def max_drawdown(curve_pnl: np.ndarray) -> float:
    """The largest fall of the PnL from an earlier high (the start counts as 0)."""
    pnl = np.concatenate([[0.0], curve_pnl[np.isfinite(curve_pnl)]])
    return float(np.max(np.maximum.accumulate(pnl) - pnl))
