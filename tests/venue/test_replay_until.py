"""replay(stop, until_ns=...): the native call ends before the first row stamped after
until_ns, never past stop."""

from __future__ import annotations

import numpy as np
import pytest

from mbo_replay.venue import new_venue

TS = [1, 2, 2, 3, 5]


def venue_at(cursor):
    venue = new_venue()
    n = len(TS)
    venue.set_events(
        np.array(TS, np.int64),
        np.full(n, ord("A"), np.uint8),
        np.full(n, ord("B"), np.uint8),
        np.arange(100, 100 + n, dtype=np.int64),
        np.ones(n, np.int32),
        np.arange(1, n + 1, dtype=np.int64),
    )
    venue.replay(cursor)
    return venue


@pytest.mark.parametrize(
    ("cursor", "stop", "until_ns", "end"),
    [
        (0, 5, 2, 3),  # both rows at 2 go
        (0, 5, 0, 0),  # nothing that early
        (0, 2, 10, 2),  # stop still bounds it
        (0, 5, 5, 5),
        (3, 5, 2, 3),  # the cursor is past until_ns already
        (1, 5, 4, 4),
        (5, 5, 9, 5),
    ],
)
def test_replay_until_stops_after_the_last_row_at_or_before_until(cursor, stop, until_ns, end):
    venue = venue_at(cursor)
    assert venue.replay(stop, False, until_ns) == end
    assert venue.public_order_count == end
