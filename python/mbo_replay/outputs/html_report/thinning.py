"""Fewer points to draw, the same picture: per time bucket, the first, lowest, highest and
last point of a series (so every spike and the level between buckets survive)."""

from __future__ import annotations

import numpy as np


def thin_indices(ts: np.ndarray, values: np.ndarray, buckets: int) -> np.ndarray:
    """Sorted indices of the points to keep of a time-sorted series: all of them when the
    series has at most 4 * ``buckets`` points, else at most four per bucket of equal time
    span. NaN values count as neither lowest nor highest."""
    count = len(ts)
    if count <= 4 * buckets:
        return np.arange(count)
    first, span = int(ts[0]), int(ts[-1]) - int(ts[0])
    if span <= 0:
        return np.array([0, count - 1])
    bucket = ((ts - first).astype(np.float64) * (buckets / span)).astype(np.int64)
    bucket = np.minimum(bucket, buckets - 1)
    starts = np.flatnonzero(np.concatenate([[True], bucket[1:] != bucket[:-1]]))
    ends = np.concatenate([starts[1:], [count]]) - 1
    # Within each bucket (values sorted, NaN last), the first entry is the lowest and the
    # last finite entry the highest.
    finite = np.isfinite(values)
    key = np.where(finite, values, np.inf)
    order = np.lexsort((key, bucket))
    lowest = order[starts]
    finite_count = np.add.reduceat(finite.astype(np.int64), starts)
    highest = order[starts + np.maximum(finite_count - 1, 0)]
    keep = np.concatenate([starts, ends, lowest, highest])
    return np.unique(keep)
