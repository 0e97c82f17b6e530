"""How trustworthy a loaded file is: what the loader dropped, corrected or inferred, how
long the public book was crossed or locked, gaps in time, and warnings when a figure points
at a wrong input (a missing orderbook file, many unknown ids, a book often crossed).

``assess(columns)`` replays the public book once (no strategy) to measure it; a replay's
result carries the same report, measured on its own run (``ReplayResult.quality``).
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, replace
from types import MappingProxyType
from typing import Any

import numpy as np

from mbo_replay import _venue
from mbo_replay.driver.timefmt import format_ts
from mbo_replay.venue import replay_public
from mbo_replay.wording import counted

# A pause between two events this long or longer is listed as a gap in time (counted by
# the venue model as it replays).
GAP_NS: int = _venue.GAP_NS
# Above these shares the report warns that the input is probably wrong.
UNKNOWN_SHARE_WARNING = 0.01
CROSSED_SHARE_WARNING = 0.01


@dataclass(frozen=True)
class DataQuality:
    """The data-quality report of one file's venue events (see the module text).

    ``loader_counts`` are the loader's tallies by name, ``venue_counts`` what the venue
    model could not apply as given; the ``*_events`` figures count events after which the
    public book was locked (best bid equal to best ask) or crossed (above), ``*_ns`` the
    time until the next event. ``gaps`` are (start ns, length ns) of the longest pauses of
    at least ``GAP_NS``, longest first (at most 3); ``gap_count`` counts all of them.
    ``backward_steps`` counts events stamped earlier than the one before.
    """

    source: str
    events: int
    first_ts_ns: int
    last_ts_ns: int
    timezone: str | None
    loader_counts: Mapping[str, int]
    venue_counts: Mapping[str, int]
    locked_events: int
    crossed_events: int
    locked_ns: int
    crossed_ns: int
    first_crossed_ns: int | None
    gaps: tuple[tuple[int, int], ...]
    gap_count: int
    backward_steps: int
    warnings: tuple[str, ...]

    @property
    def crossed_share(self) -> float:
        return self.crossed_events / self.events if self.events else 0.0

    @property
    def locked_share(self) -> float:
        return self.locked_events / self.events if self.events else 0.0

    def format(self) -> str:
        """A few lines for a terminal, the warnings last."""
        tz = self.timezone
        span = (self.last_ts_ns - self.first_ts_ns) / 1e9
        lines = [
            f"data quality      {counted(self.events, 'venue event')}, "
            + (
                f"{format_ts(self.first_ts_ns, tz)} to {format_ts(self.last_ts_ns, tz)} "
                f"({_seconds(span)})"
                if self.events
                else "no events"
            ),
            f"  loader          {_tally(self.loader_counts)}",
            f"  venue model     {_tally(self.venue_counts)}",
            f"  public book     crossed after {_share(self.crossed_events, self.events, self.crossed_ns)}"
            f", locked after {_share(self.locked_events, self.events, self.locked_ns)}"
            + (
                f"; first crossed at {format_ts(self.first_crossed_ns, tz)}"
                if self.first_crossed_ns is not None
                else ""
            ),
        ]
        gaps = f"{counted(self.gap_count, 'gap')} of {GAP_NS // 1_000_000_000} s or more"
        if self.gaps:
            gaps += ", longest " + ", ".join(
                f"{_seconds(length / 1e9)} from {format_ts(start, tz)}"
                for start, length in self.gaps
            )
        if self.backward_steps:
            gaps += f"; {counted(self.backward_steps, 'step')} back in time"
        lines.append(f"  time            {gaps}")
        lines += [f"warning           {text}" for text in self.warnings]
        return "\n".join(lines)


def assess(columns: Any) -> DataQuality:
    """Replay the public book of ``columns`` (an ``EventColumns``) and report on it."""
    venue = replay_public(columns)
    return assess_replayed(columns, venue.book_states(), venue.counts())


def assess_replayed(
    columns: Any, book_states: Mapping[str, Any], venue_counts: Mapping[str, int]
) -> DataQuality:
    """The report from a replay's own measures (``book_states()`` and ``counts()`` of the
    venue model that replayed every row of ``columns``, also when they came in chunks):
    the book states, the event times and the gaps are the model's tally; ``columns``
    gives the source, the time zone and the loader's counts and warnings."""
    loader_counts = dict(getattr(columns, "counts", {}) or {})
    venue = {name: int(n) for name, n in venue_counts.items() if n}
    events = int(book_states.get("events", 0))
    first_crossed = int(book_states.get("first_crossed_event", -1))
    quality = DataQuality(
        source=str(getattr(columns, "source", "columns")),
        events=events,
        first_ts_ns=int(book_states.get("first_ns", 0)),
        last_ts_ns=int(book_states.get("last_ns", 0)),
        timezone=getattr(columns, "timezone", None),
        loader_counts=MappingProxyType(loader_counts),
        venue_counts=MappingProxyType(venue),
        locked_events=int(book_states.get("locked_events", 0)),
        crossed_events=int(book_states.get("crossed_events", 0)),
        locked_ns=int(book_states.get("locked_ns", 0)),
        crossed_ns=int(book_states.get("crossed_ns", 0)),
        first_crossed_ns=int(book_states["first_crossed_ns"]) if first_crossed >= 0 else None,
        gaps=tuple((int(start), int(length)) for start, length in book_states.get("gaps", ())),
        gap_count=int(book_states.get("gap_count", 0)),
        backward_steps=int(book_states.get("backward_steps", 0)),
        warnings=(),
    )
    warnings = [*getattr(columns, "warnings", ()), *_warnings(quality, columns)]
    return _with_warnings(quality, tuple(warnings))


def _warnings(quality: DataQuality, columns: Any) -> list[str]:
    found = []
    # The loader counts the unknown ids it dropped and those it passed on; the venue model
    # counts the ones passed on again, so the larger of the two is the total.
    unknown = max(
        quality.loader_counts.get("unknown_order_events", 0),
        quality.venue_counts.get("unknown_order_events", 0),
    )
    kept = _input_rows_kept(getattr(columns, "record_index", None))
    # Input rows after the last one kept were dropped, each an event on an unknown order at
    # most: so the input held at least this many rows.
    inputs = max(kept, unknown)
    if unknown and unknown > UNKNOWN_SHARE_WARNING * max(inputs, quality.events):
        found.append(
            f"{unknown:,} events name orders never added ({unknown / max(inputs, 1):.1%} of "
            f"{counted(inputs, 'input row')}): the file probably starts mid-session or lacks "
            "its book (an orderbook file, a snapshot)"
        )
    if quality.crossed_share > CROSSED_SHARE_WARNING:
        found.append(
            f"the public book is crossed after {quality.crossed_share:.1%} of the events: "
            "outside auctions a venue's book never is, so the input or its conversion is "
            "probably wrong; fills there are not prices a real order would get"
        )
    if quality.backward_steps:
        found.append(
            f"{counted(quality.backward_steps, 'event')} stamped earlier than the event "
            "before: the file is out of order or mixes time fields"
        )
    return found


def _input_rows_kept(record_index: Any) -> int:
    """The input rows up to the last one kept: one more than the last record index of each
    file. Joined files each number their rows from 0 again (a day's clear row between them
    is -1), so each run of non-decreasing indices is a file of its own."""
    if record_index is None or not len(record_index):
        return 0
    index = np.asarray(record_index, dtype=np.int64)
    ends = np.append(np.flatnonzero(index[1:] < index[:-1]), len(index) - 1)
    return int(np.maximum(index[ends] + 1, 0).sum())


def _with_warnings(quality: DataQuality, warnings: tuple[str, ...]) -> DataQuality:
    return replace(quality, warnings=warnings)


def _share(count: int, total: int, ns: int) -> str:
    share = f"{count / total:.2%}" if total else "0%"
    return f"{counted(count, 'event')} ({share}, {_seconds(ns / 1e9)})"


def _seconds(value: float) -> str:
    if value >= 3600:
        return f"{value / 3600:.2f} h"
    if value >= 60:
        return f"{value / 60:.1f} min"
    return f"{value:.3g} s"


def _tally(counts: Mapping[str, int]) -> str:
    shown = [
        f"{name.replace('_', ' ')} {count:,}" for name, count in sorted(counts.items()) if count
    ]
    return ", ".join(shown) if shown else "nothing to report"
