"""The market data a strategy receives with a feed latency: the venue's public book
replayed a second time, behind the venue, each venue event applied when it reaches the
strategy.

Each venue event (the rows sharing a timestamp) reaches the strategy at its venue time
plus the feed latency, drawn once per event; arrivals keep the venue's order (a feed is
one stream: an event never overtakes the one before). The venue model replays the rows at
venue time as always; this book is advanced to the strategy's clock only when the strategy
is called, so that its queries read the book as of the last event that has arrived.
Without a feed latency there is no second book: the strategy reads the venue's.
"""

from __future__ import annotations

from collections import deque
from typing import Any

import numpy as np

from mbo_replay.driver.columns import EventArrays
from mbo_replay.driver.latency import LatencyModel
from mbo_replay.venue import public_twin


class Feed:
    """A public-only book replayed at the strategy's clock: rows applied once they arrive.
    ``venue`` is the venue's model, whose kind the book takes.

    ``add_chunk`` takes each chunk of the stream as the venue model starts it and returns
    the arrival time of each of its rows; ``advance_to(t)`` applies every row that has
    arrived by t. Chunks the venue has left stay here until this book has replayed them.
    """

    def __init__(self, latency: LatencyModel, rng: np.random.Generator, venue: Any) -> None:
        # A book of the venue's kind (order-level, or price levels), public only.
        self.model: Any = public_twin(venue)
        self._latency = latency
        self._rng = rng
        self._waiting: deque[tuple[EventArrays, np.ndarray]] = deque()
        self._venue_ts: np.ndarray = np.zeros(0, dtype=np.int64)
        self._rows = 0  # rows of the chunk being replayed; 0: none yet
        self._last_arrival: int | None = None
        self.seen_ns: int | None = None  # venue time of the last event applied

    def add_chunk(self, cols: EventArrays) -> np.ndarray:
        """Arrival times of a chunk's rows (non-decreasing, after the chunks before)."""
        ts = cols[0]
        if not len(ts):
            return np.zeros(0, dtype=np.int64)
        if self._latency.is_constant:
            arrival = ts + np.int64(self._latency.min_ns)
        else:
            # One delay per venue event, so that an event arrives whole.
            starts = np.flatnonzero(np.concatenate(([True], ts[1:] != ts[:-1])))
            delays = self._latency.delays_ns(ts[starts], self._rng)
            arrival = np.repeat(
                np.maximum.accumulate(ts[starts] + delays), np.diff(np.append(starts, len(ts)))
            )
        if self._last_arrival is not None and int(arrival[0]) < self._last_arrival:
            arrival = np.maximum(arrival, np.int64(self._last_arrival))
        arrival = np.ascontiguousarray(arrival, dtype=np.longlong)
        arrival.flags.writeable = False
        self._last_arrival = int(arrival[-1])
        self._waiting.append(((arrival, *cols[1:]), ts))
        return arrival

    def advance_to(self, now_ns: int) -> None:
        """Apply every row that has arrived by ``now_ns``."""
        model = self.model
        while True:
            if model.row >= self._rows:
                if not self._waiting:
                    return
                cols, self._venue_ts = self._waiting.popleft()
                model.set_events(*cols)
                self._rows = len(cols[0])
            before = model.row
            after = model.replay(self._rows, False, now_ns)
            if after > before:
                self.seen_ns = int(self._venue_ts[after - 1])
            if after < self._rows:
                return
