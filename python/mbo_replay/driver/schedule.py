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
        # With track_owners: each owner's (due time, sequence) entries, earliest first.
        self._by_owner: dict[int, list[tuple[int, int]]] | None = None

    def __bool__(self) -> bool:
        return bool(self._due)

    def track_owners(self) -> None:
        """Keep each owner's entries apart too, for ``next_due_of``. REQUIRES: nothing
        scheduled yet."""
        assert not self._due
        self._by_owner = {}

    def add(self, when: int, kind: int, payload: Any) -> None:
        self._seq += 1
        heapq.heappush(self._due, (when, self._seq, kind, payload))
        if self._by_owner is not None and payload[0] is not None:
            heapq.heappush(self._by_owner.setdefault(id(payload[0]), []), (when, self._seq))

    def next_due(self) -> int | None:
        """The earliest due time, or None when nothing is scheduled."""
        return self._due[0][0] if self._due else None

    def next_due_of(self, owner: object) -> int | None:
        """The earliest due time of the entries whose payload belongs to ``owner`` (its
        first item), or None. REQUIRES: ``track_owners``."""
        assert self._by_owner is not None
        own = self._by_owner.get(id(owner))
        return own[0][0] if own else None

    def pop(self) -> tuple[int, int, Any]:
        """Remove and return the earliest entry as (due time, kind, payload).
        REQUIRES: something is scheduled."""
        when, _, kind, payload = heapq.heappop(self._due)
        if self._by_owner is not None and payload[0] is not None:
            # The earliest of all is the earliest of its owner's too.
            heapq.heappop(self._by_owner[id(payload[0])])
        return when, kind, payload
