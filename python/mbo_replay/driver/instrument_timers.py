"""A timer of each instrument's own, in a replay of several, for strategies that define
``on_instrument_timer``.

Each instrument's timer ticks every ``timer_ns`` from that instrument's first events and
passes over the ticks in which nothing of that instrument falls due (none of its rows, none
of its orders' messages or reports), as the one timer of a replay of that instrument alone
does: the ticks an instrument gets are the same whichever instruments replay beside it.

A tick is computed when the one before it fires, from the instrument's next row and the
next thing due about it then. Where the instrument's next row is not read yet (it has no row
in the merged chunk read ahead), the tick is held at the earliest it can be (the first tick
after that chunk) and computed again, from what was due when the last one fired, once that
time comes.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from mbo_replay.driver.merged_stream import MergedStream, last_time
from mbo_replay.driver.schedule import TIMER, Schedule

if TYPE_CHECKING:
    from mbo_replay.driver.instrument_replay import InstrumentReplay


class InstrumentTimers:
    """The instruments' timers of one replay, scheduled as TIMER entries whose payload is
    (instrument, None) for a tick, or (instrument, (fired, due, applied)) for a tick to
    compute again (``fired``: the tick before it; ``due``: the instrument's next due time
    then; ``applied``: its rows applied when the tick was held)."""

    def __init__(self, period_ns: int, schedule: Schedule, merged: MergedStream) -> None:
        self._period = period_ns
        self._due = schedule
        self._merged = merged

    def start(self, lane: InstrumentReplay, now_ns: int) -> None:
        """The instrument's events have started: its first tick, one period on."""
        self._due.add(now_ns + self._period, TIMER, (lane, None))

    def falls_due(
        self, lane: InstrumentReplay, held: tuple[int, int | None, int] | None, now_ns: int
    ) -> bool:
        """Whether the tick of ``lane`` due now is one to call: False when it comes after
        the instrument's last event, or when it was held (``held``) and turns out to fall
        later (it is then scheduled again)."""
        row_ts, known = self._next_row(lane)
        if known and row_ts is None and now_ns > (lane.last_ts or 0):
            return False  # after its last event: a replay of it alone has ended
        if held is None:
            return True
        fired, due, applied = held
        if _applied(lane) > applied:
            # A row of it came since the tick was held, after the chunk then read ahead and
            # so in the last period: this is the tick after it.
            return True
        following = self._following(lane, fired, due)
        if following == now_ns:
            return True
        self._schedule(lane, fired, due, following)
        return False

    def fired(self, lane: InstrumentReplay, now_ns: int) -> None:
        """Schedule the tick after the one that fired now."""
        due = self._due.next_due_of(lane)
        self._schedule(lane, now_ns, due, self._following(lane, now_ns, due))

    def _schedule(
        self, lane: InstrumentReplay, fired: int, due: int | None, following: int | None
    ) -> None:
        if following is not None:
            self._due.add(following, TIMER, (lane, None))
            return
        # Its next row is beyond the chunk read ahead: hold the tick at the first one after
        # that chunk's last time, where the row can be at the earliest.
        upcoming = self._merged.upcoming
        assert upcoming is not None
        held = (fired, due, _applied(lane))
        self._due.add(self._tick_at(fired, last_time(upcoming) + 1), TIMER, (lane, held))

    def _following(self, lane: InstrumentReplay, fired: int, due: int | None) -> int | None:
        """The tick after ``fired``: the next one, or where nothing falls due before it, the
        first at or after what does. None while the instrument's next row is not known and
        nothing known due comes before it."""
        row_ts, known = self._next_row(lane)
        if not known:
            upcoming = self._merged.upcoming
            assert upcoming is not None
            if due is None or due > last_time(upcoming):
                return None
            row_ts = None  # its next row comes after `due`
        upcoming_ts = [t for t in (row_ts, due) if t is not None]
        following = fired + self._period
        if upcoming_ts and min(upcoming_ts) > following:
            following = self._tick_at(fired, min(upcoming_ts))
        return following

    def _tick_at(self, fired: int, at_ns: int) -> int:
        """The first tick after ``fired`` at or after ``at_ns``."""
        period = self._period
        return fired + max(1, -(-(at_ns - fired) // period)) * period

    def _next_row(self, lane: InstrumentReplay) -> tuple[int | None, bool]:
        """(The time of the instrument's next row not applied, whether it is known): None
        and known when it has no more rows."""
        cursor = lane.venue.row
        if lane.cols and cursor < len(lane.cols[0]):
            return int(lane.cols[0][cursor]), True
        upcoming = self._merged.upcoming
        if upcoming is None:
            return None, True
        part = upcoming.parts[lane.index]
        if len(part[0]):
            return int(part[0][0]), True
        if not self._merged.may_read(lane.index):
            return None, True
        return None, False


def _applied(lane: InstrumentReplay) -> int:
    """The instrument's rows applied so far."""
    return lane.offset + lane.venue.row
