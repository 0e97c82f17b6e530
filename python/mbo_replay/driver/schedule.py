"""What falls due during a replay, in one time-ordered queue.

Entries are (due time, sequence, kind, payload); the sequence keeps entries due at one
time in the order they were scheduled.
"""

from __future__ import annotations

import heapq
from typing import Any

# Kinds of what can fall due: to the strategy (START, TIMER, the reports, MARKET: market
# data reaching it after the feed latency; INSTRUMENT_START: in a replay of several, one
# instrument's first events are in) and at the venue (ARRIVAL, CANCEL, AMEND).
(
    START,
    TIMER,
    ARRIVAL,
    CANCEL,
    FILL_REPORT,
    DONE_REPORT,
    AMEND,
    AMEND_REPORT,
    QUEUE_REPORT,
    MARKET,
    INSTRUMENT_START,
) = range(11)


class Schedule:
    """A priority queue of (due time, kind, payload), earliest first, ties in order."""

    def __init__(self) -> None:
        self._due: list[tuple[int, int, int, Any]] = []
        self._seq = 0

    def __bool__(self) -> bool:
        return bool(self._due)

    def add(self, when: int, kind: int, payload: Any) -> None:
        self._seq += 1
        heapq.heappush(self._due, (when, self._seq, kind, payload))

    def next_due(self) -> int | None:
        """The earliest due time, or None when nothing is scheduled."""
        return self._due[0][0] if self._due else None

    def next_due_of(self, owner: object) -> int | None:
        """The earliest due time of the entries whose payload belongs to ``owner`` (its
        first item), or None. (A scan: the queue holds the messages in flight, a few.)"""
        times = [entry[0] for entry in self._due if entry[3][0] is owner]
        return min(times) if times else None

    def pop(self) -> tuple[int, int, Any]:
        """Remove and return the earliest entry as (due time, kind, payload).
        REQUIRES: something is scheduled."""
        when, _, kind, payload = heapq.heappop(self._due)
        return when, kind, payload
