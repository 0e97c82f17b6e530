"""What a replay samples for its result: the mid marks (when the venue model does not keep
one after every event) and each resting own order's size ahead in its queue."""

from __future__ import annotations

from array import array
from typing import Any

import numpy as np

from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.orders import OrderRecord


class Samples:
    """Marks taken after each native call and queue positions taken at each stop.

    Queue rows are (ts, client id, size ahead, stop number); past ``max_queue_samples``
    rows, every other sampled stop is dropped and stops are sampled half as often.
    """

    def __init__(self, config: ReplayConfig) -> None:
        self._config = config
        # Without record_marks: the sampled (ts, bid + ask) where the sum changed, in two
        # arrays of 8 bytes an item (a list of tuples took about 100 bytes a stop, and a
        # replay stopping every few ms stops tens of millions of times a day).
        self._mark_ts = array("q")
        self._mark_sums = array("q")
        self._queue_rows: list[tuple[int, int, int, int]] = []
        self._queue_stops = 0
        self._queue_stride = 1

    def mark(self, ts_ns: int, venue: Any) -> None:
        """Sample the public mid sum at ``ts_ns`` unless the venue model keeps every one
        or no marks are kept."""
        if self._config.record_marks or not self._config.sample_marks:
            return
        bid, ask = venue.best("B", False), venue.best("A", False)
        if bid is None or ask is None:
            return
        total = bid + ask
        sums = self._mark_sums
        if not sums or sums[-1] != total:  # a mark holds until the sum changes
            self._mark_ts.append(ts_ns)
            sums.append(total)

    def queue(self, ts_ns: int, venue: Any, resting: dict[int, OrderRecord]) -> None:
        """A stop: sample the size ahead of every resting own order, if this stop is kept."""
        if not self._config.sample_queue:
            return
        stop = self._queue_stops
        self._queue_stops += 1
        if stop % self._queue_stride:
            return
        rows = self._queue_rows
        for own_id, _, _, _, ahead in venue.own_orders():
            rows.append((ts_ns, resting[own_id].client_id, ahead, stop))
        if len(rows) > self._config.max_queue_samples:
            # Thin evenly: keep every other sampled stop, sample half as often from now.
            self._queue_stride *= 2
            stride = self._queue_stride
            self._queue_rows = [row for row in rows if row[3] % stride == 0]

    def mark_columns(self, venue: Any) -> tuple[np.ndarray, np.ndarray]:
        """(times, bid + ask sums) of the marks, a sampled mark only where the sum changed."""
        if self._config.record_marks:
            times, sums = venue.marks()
            return times.astype(np.int64, copy=False), sums.astype(np.int64, copy=False)
        return (
            np.frombuffer(self._mark_ts, dtype=np.int64).copy(),
            np.frombuffer(self._mark_sums, dtype=np.int64).copy(),
        )

    def queue_columns(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(times, client ids, sizes ahead) of the kept queue samples."""
        queue = np.array(self._queue_rows, dtype=np.int64).reshape(-1, 4)
        return queue[:, 0].copy(), queue[:, 1].copy(), queue[:, 2].copy()
