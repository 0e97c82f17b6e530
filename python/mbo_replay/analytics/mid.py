"""The mid price as a step function of time, looked up for many times at once."""

from __future__ import annotations

import numpy as np


def mid_at(
    mark_ts_ns: np.ndarray, mid_ticks: np.ndarray, ts_ns: np.ndarray, *, before: bool = False
) -> np.ndarray:
    """The mid (ticks) in force at each of ``ts_ns``: that of the last mark at or before it
    (strictly before with ``before``, the mid an event at that time met). NaN where no
    mark precedes."""
    index = np.searchsorted(mark_ts_ns, ts_ns, "left" if before else "right") - 1
    found = index >= 0
    out = np.full(len(ts_ns), np.nan)
    out[found] = mid_ticks[index[found]]
    return out
