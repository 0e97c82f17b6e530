"""Queue statistics of resting fills: size ahead at entry and at fill, time in queue.

The replay samples the size queued ahead of each resting own order wherever it stops (at
every arrival, cancel, timer and fill row). The size ahead at entry is the sample taken
when the order arrived; the size ahead at fill is the last sample before the fill's time,
so it can be stale by the rows replayed since that stop (an upper bound on the true figure).
"""

from __future__ import annotations

import numpy as np

from mbo_replay.analytics.tables import FillColumns, OrderColumns


def _last_sample_before(
    sample_ts: np.ndarray,
    sample_id: np.ndarray,
    sample_ahead: np.ndarray,
    ts: np.ndarray,
    ids: np.ndarray,
    *,
    strictly: bool,
) -> np.ndarray:
    """For each (ts, id), the last sample of that id at (or strictly before) ts; NaN if none."""
    out = np.full(len(ts), np.nan)
    if not len(sample_ts) or not len(ts):
        return out
    # Rank all times densely so that (id, time rank) packs into one sortable integer.
    times, rank = np.unique(np.concatenate([sample_ts, ts]), return_inverse=True)
    width = np.int64(len(times) + 1)
    sample_key = sample_id * width + rank[: len(sample_ts)]
    query_key = ids * width + rank[len(sample_ts) :]
    order = np.argsort(sample_key, kind="stable")
    sorted_key = sample_key[order]
    index = np.searchsorted(sorted_key, query_key, "left" if strictly else "right") - 1
    found = index >= 0
    found[found] = sorted_key[index[found]] // width == ids[found]
    out[found] = sample_ahead[order[index[found]]]
    return out


def ahead_at_entry(
    orders: OrderColumns, sample_ts: np.ndarray, sample_id: np.ndarray, sample_ahead: np.ndarray
) -> np.ndarray:
    """Size queued ahead of each order when it arrived: its first sample, taken at its
    arrival; NaN for one that never rested (or when the replay kept no samples)."""
    out = np.full(len(orders), np.nan)
    if not len(sample_ts) or not len(orders):
        return out
    order = np.lexsort((sample_ts, sample_id))  # by id, then time; stable within a time
    sorted_id = sample_id[order]
    index = np.searchsorted(sorted_id, orders.client_id, "left")
    found = index < len(sorted_id)
    found[found] = sorted_id[index[found]] == orders.client_id[found]
    first = order[index[found]]
    at_arrival = sample_ts[first] == orders.arrival_ns[found]
    rows = np.flatnonzero(found)[at_arrival]
    out[rows] = sample_ahead[first[at_arrival]]
    return out


def ahead_at_fill(
    fills: FillColumns, sample_ts: np.ndarray, sample_id: np.ndarray, sample_ahead: np.ndarray
) -> np.ndarray:
    """Size queued ahead of each resting fill's order last seen before the fill; NaN for
    taker fills and where no sample precedes."""
    out = _last_sample_before(
        sample_ts, sample_id, sample_ahead, fills.ts_ns, fills.client_id, strictly=True
    )
    out[~fills.maker] = np.nan
    return out


def time_in_queue_ns(fills: FillColumns, orders: OrderColumns) -> np.ndarray:
    """Nanoseconds from each resting fill's order reaching the book to the fill; NaN for
    taker fills."""
    # Client ids count from 1 in the order the orders were sent, so they index the columns.
    position = np.searchsorted(orders.client_id, fills.client_id)
    arrival = orders.arrival_ns[position] if len(orders) else np.zeros(0, np.int64)
    out: np.ndarray = (fills.ts_ns - arrival).astype(np.float64)
    out[~fills.maker] = np.nan
    return out
