"""The mid-price record of a replay, kept only where the mid changes."""

from __future__ import annotations

import numpy as np

# Raw marks of short calls are buffered up to this many bytes before being thinned out,
# so that the numpy work per engine call stays small; longer calls are thinned at once.
_BUFFER_BYTES = 1 << 16


class MarkRecorder:
    """Collects (time, best bid + best ask) marks and keeps each change of the sum.

    Marks arrive as the packed native int64 byte strings of the batch replay. A mark
    whose sum equals the previous kept one is dropped: the mid is a step function, and
    its steps are all that PnL and plots need.
    """

    def __init__(self) -> None:
        self._pending_times: list[bytes] = []
        self._pending_sums: list[bytes] = []
        self._pending_bytes = 0
        self._times: list[np.ndarray] = []
        self._sums: list[np.ndarray] = []
        self._last_sum: int | None = None

    def add(self, times: bytes, sums: bytes) -> None:
        """Take the marks of one batch call."""
        if not times:
            return
        if len(times) >= _BUFFER_BYTES:
            self._thin()
            self._keep_changes(np.frombuffer(times, np.int64), np.frombuffer(sums, np.int64))
            return
        self._pending_times.append(times)
        self._pending_sums.append(sums)
        self._pending_bytes += len(times)
        if self._pending_bytes >= _BUFFER_BYTES:
            self._thin()

    def add_one(self, ts_ns: int, bid_plus_ask: int) -> None:
        """Take a single mark."""
        self.add(np.int64(ts_ns).tobytes(), np.int64(bid_plus_ask).tobytes())

    def _thin(self) -> None:
        if not self._pending_times:
            return
        times = np.frombuffer(b"".join(self._pending_times), dtype=np.int64)
        sums = np.frombuffer(b"".join(self._pending_sums), dtype=np.int64)
        self._pending_times.clear()
        self._pending_sums.clear()
        self._pending_bytes = 0
        self._keep_changes(times, sums)

    def _keep_changes(self, times: np.ndarray, sums: np.ndarray) -> None:
        keep = np.empty(len(sums), dtype=bool)
        keep[0] = self._last_sum is None or sums[0] != self._last_sum
        np.not_equal(sums[1:], sums[:-1], out=keep[1:])
        self._times.append(times[keep])
        self._sums.append(sums[keep])
        self._last_sum = int(sums[-1])

    def arrays(self) -> tuple[np.ndarray, np.ndarray]:
        """Return (times, sums) of every change, in time order."""
        self._thin()
        if not self._times:
            return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)
        return np.concatenate(self._times), np.concatenate(self._sums)
