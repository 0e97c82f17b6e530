"""How trustworthy a loaded file is: what the loader dropped, corrected or inferred, the
trading phases the feed went through, how long the public book was crossed or locked (while
the venue matched, and apart from that while it did not), gaps in time, how much of the book
is synthetic (LOBSTER: size the file never showed as orders), the shadow-order check of the
fill model, and warnings when a figure points at a wrong input (a missing orderbook file,
many unknown ids, a book often crossed while the venue matches, shadow orders filled early).

``assess(columns)`` replays the public book once (no strategy) to measure it and runs the
shadow check on a sample; a replay's result carries the same report, measured on its own
run (``ReplayResult.quality``), without the shadow check unless it was handed one. The
command line takes the report from the backtest's own replay, with the shadow check riding
on it in windows (``with_shadow``; ``mbo_replay.checks.shadow_windows``).
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field, replace
from types import MappingProxyType
from typing import Any

import numpy as np

from mbo_replay import _venue
from mbo_replay.driver.timefmt import format_ts
from mbo_replay.loaders.events import ADD, CANCEL, CLEAR, EXECUTE, MODIFY, PHASE_NAMES, TRADE
from mbo_replay.venue import FillModel, replay_public
from mbo_replay.wording import counted

# A pause between two events this long or longer is listed as a gap in time (counted by
# the venue model as it replays).
GAP_NS: int = _venue.GAP_NS
# Above these shares the report warns that the input is probably wrong.
UNKNOWN_SHARE_WARNING = 0.01
CROSSED_SHARE_WARNING = 0.01
# Shadow orders the report's check places at most (``check shadow`` places more).
SHADOW_SAMPLE = 200
# Phase spans the report lists at most.
PHASE_SPANS_SHOWN = 6


@dataclass(frozen=True)
class ShadowSummary:
    """The shadow-order check's figures (``mbo_replay.checks.shadow``) for the report."""

    checked: int
    early: int
    late: int
    candidates: int
    fill_model: str
    # Sampled in windows (``mbo_replay.checks.shadow_windows``): how many, of how many rows
    # at most, and their share of the rows; 0 windows: checked over the whole day.
    windows: int = 0
    window_rows: int = 0
    share: float = 1.0

    def line(self) -> str:
        where = (
            f" in {counted(self.windows, 'window')} of {self.window_rows:,} rows "
            f"({self.share:.1%} of the rows; check shadow checks the whole day)"
            if self.windows
            else ""
        )
        if not self.checked:
            return (
                f"no real order was executed without a change in between{where}: nothing to check"
            )
        return (
            f"{self.early:,} of {self.checked:,} filled early (must be 0), {self.late:,} late, "
            f"behind real orders executed without change{where}; fill model: {self.fill_model}"
        )


@dataclass(frozen=True)
class DataQuality:
    """The data-quality report of one file's venue events (see the module text).

    ``loader_counts`` are the loader's tallies by name, ``venue_counts`` what the venue
    model could not apply as given; the ``*_events`` figures count events after which the
    public book was locked (best bid equal to best ask) or crossed (above), ``*_ns`` the
    time until the next event. ``gaps`` are (start ns, length ns) of the longest pauses of
    at least ``GAP_NS``, longest first (at most 3); ``gap_count`` counts all of them.
    ``backward_steps`` counts events stamped earlier than the one before. The
    ``*_not_matching`` figures are the part of the locked and crossed ones while the venue
    was not matching (pre-open, auction call, halt), where a crossed book is the venue's.

    ``phase_spans`` are (phase code, start ns, first event) of the phases the replay went
    through, the first of them kept (``phase_changes`` counts the changes; none: open
    throughout); ``phase_ns`` the time in each phase, by code. ``synthetic_share`` is the
    (mean over events, largest) share of the book's size held by synthetic orders (LOBSTER:
    size the file never showed as orders, whose queue places are guesses), None where the
    input has none; ``orderbook`` the LOBSTER orderbook file the conversion followed.
    ``shadow`` holds the shadow-order check's figures when it was run (``assess``).
    ``level_depth`` is the depth of a price-level feed (None: order-level data).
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
    locked_events_not_matching: int = 0
    crossed_events_not_matching: int = 0
    locked_ns_not_matching: int = 0
    crossed_ns_not_matching: int = 0
    phase_spans: tuple[tuple[str, int, int], ...] = ()
    phase_changes: int = 0
    phase_ns: Mapping[str, int] = field(default_factory=dict)
    orderbook: str | None = None
    level_depth: int | None = None
    # Measured on whole columns only (``assess``): not part of a replay's own measure.
    synthetic_share: tuple[float, float] | None = field(default=None, compare=False)
    shadow: ShadowSummary | None = field(default=None, compare=False)

    @property
    def crossed_share(self) -> float:
        return self.crossed_events / self.events if self.events else 0.0

    @property
    def crossed_share_matching(self) -> float:
        """The share of events after which the book was crossed while the venue matched."""
        crossed = self.crossed_events - self.crossed_events_not_matching
        return crossed / self.events if self.events else 0.0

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
            f"  phases          {self._phases()}",
            f"  public book     crossed after {_share(self.crossed_events, self.events, self.crossed_ns)}"
            f", locked after {_share(self.locked_events, self.events, self.locked_ns)}"
            + (
                f"; first crossed at {format_ts(self.first_crossed_ns, tz)}"
                if self.first_crossed_ns is not None
                else ""
            )
            + (
                f"; of them while not matching: crossed after "
                f"{_share(self.crossed_events_not_matching, self.events, self.crossed_ns_not_matching)}"
                f", locked after "
                f"{_share(self.locked_events_not_matching, self.events, self.locked_ns_not_matching)}"
                if self.crossed_events_not_matching or self.locked_events_not_matching
                else ""
            ),
        ]
        if self.synthetic_share is not None or self.orderbook is not None:
            lines.append(f"  LOBSTER book    {self._lobster_book()}")
        if self.level_depth is not None:
            lines.append(f"  price levels    {self._levels()}")
            lines.append(
                "  shadow orders   not for price-level data (no orders to stand behind); "
                "python -m mbo_replay check queue-model measures a queue model on an "
                "order-level day"
            )
        else:
            lines.append(
                "  shadow orders   "
                + (
                    self.shadow.line()
                    if self.shadow is not None
                    else "not checked here (python -m mbo_replay check shadow FILE --format ...)"
                )
            )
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

    def _phases(self) -> str:
        """The phases and their spans, or that the replay stayed open."""
        if not self.phase_changes:
            return "open throughout (no phase in the feed, none inferred from its book)"
        tz = self.timezone
        spans = list(self.phase_spans)
        parts = []
        for i, (code, start, _) in enumerate(spans[:PHASE_SPANS_SHOWN]):
            end = spans[i + 1][1] if i + 1 < len(spans) else self.last_ts_ns
            parts.append(
                f"{PHASE_NAMES.get(code, code)} {format_ts(start, tz)} to {format_ts(end, tz)} "
                f"({_seconds((end - start) / 1e9)})"
            )
        if len(spans) > PHASE_SPANS_SHOWN:
            parts.append(f"and {len(spans) - PHASE_SPANS_SHOWN:,} more")
        totals = ", ".join(
            f"{PHASE_NAMES.get(code, code)} {_seconds(ns / 1e9)}"
            for code, ns in self.phase_ns.items()
            if ns
        )
        return (
            f"{counted(self.phase_changes, 'change')}: "
            + "; ".join(parts)
            + (f" (in all: {totals})" if totals else "")
        )

    def _levels(self) -> str:
        depth = self.level_depth
        shown = "every level" if not depth else f"{depth} level{'s' if depth > 1 else ''} a side"
        text = f"the feed shows {shown}: own orders' queue places are estimated (queue model)"
        hidden = self.loader_counts.get("levels_out_of_view", 0)
        if hidden:
            text += f"; {counted(hidden, 'level')} went out of view (size no longer shown)"
        return text

    def _lobster_book(self) -> str:
        parts = []
        if self.orderbook is not None:
            parts.append(f"orderbook file {self.orderbook}")
        if self.synthetic_share is not None:
            mean, most = self.synthetic_share
            parts.append(
                f"synthetic orders (size the file never showed as orders) hold {mean:.1%} of "
                f"the book's size on average over the events, at most {most:.1%}: queue places "
                "behind them are guesses"
            )
        return "; ".join(parts)


def assess(
    columns: Any, *, fill_model: FillModel | None = None, shadow_sample: int = SHADOW_SAMPLE
) -> DataQuality:
    """Replay the public book of ``columns`` (an ``EventColumns``) and report on it, with the
    shadow-order check of ``fill_model`` (default: all rules) on ``shadow_sample`` orders."""
    from mbo_replay.checks.shadow import describe_fill_model, shadow_check

    venue = replay_public(columns)
    quality = assess_replayed(columns, venue.book_states(), venue.counts())
    if quality.level_depth is not None:
        return quality  # no orders to place shadows behind
    check = shadow_check(columns, fill_model, sample=shadow_sample)
    shadow = ShadowSummary(
        checked=check.checked,
        early=len(check.early),
        late=len(check.late),
        candidates=check.candidates,
        fill_model=describe_fill_model(check.fill_model),
    )
    return with_shadow(quality, columns, shadow)


def with_shadow(quality: DataQuality, columns: Any, shadow: ShadowSummary) -> DataQuality:
    """``quality`` of the whole ``columns`` with the shadow check's figures ``shadow``, the
    synthetic share and a warning when a shadow filled early."""
    warnings = list(quality.warnings)
    if shadow.early:
        warnings.append(
            f"{counted(shadow.early, 'shadow order')} filled before the real order ahead of "
            "them: the fill model hands out fills the venue could not have made here (python "
            "-m mbo_replay check shadow names the rows)"
        )
    return replace(
        quality, shadow=shadow, synthetic_share=synthetic_share(columns), warnings=tuple(warnings)
    )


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
        locked_events_not_matching=int(book_states.get("locked_events_not_matching", 0)),
        crossed_events_not_matching=int(book_states.get("crossed_events_not_matching", 0)),
        locked_ns_not_matching=int(book_states.get("locked_ns_not_matching", 0)),
        crossed_ns_not_matching=int(book_states.get("crossed_ns_not_matching", 0)),
        phase_spans=tuple(
            (str(code), int(start), int(first))
            for code, start, first in book_states.get("phase_spans", ())
        ),
        phase_changes=int(book_states.get("phase_changes", 0)),
        phase_ns=MappingProxyType(_phase_times(book_states)),
        orderbook=getattr(columns, "orderbook", None),
        level_depth=getattr(columns, "level_depth", None),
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
    if quality.crossed_share_matching > CROSSED_SHARE_WARNING:
        found.append(
            f"the public book is crossed after {quality.crossed_share_matching:.1%} of the "
            "events while the venue matches: a matching venue's book never is (pre-opens and "
            "auctions are apart), so the input or its conversion is probably wrong, or its "
            "phases unknown; fills there are not prices a real order would get"
        )
    if quality.level_depth is not None:
        found += _level_warnings(quality, columns)
    if quality.backward_steps:
        found.append(
            f"{counted(quality.backward_steps, 'event')} stamped earlier than the event "
            "before: the file is out of order or mixes time fields"
        )
    return found


def _level_warnings(quality: DataQuality, columns: Any) -> list[str]:
    """What points at a price-level feed that cannot drive its queue models."""
    found = []
    loader = quality.loader_counts
    trades = loader.get("trades", loader.get("trade_rows"))
    if trades is None:  # a feed derived from order-level data: its own rows tell
        action = getattr(columns, "action", None)
        trades = int(np.count_nonzero(np.asarray(action) == TRADE)) if action is not None else 0
    if not trades and quality.events:
        found.append(
            "the feed holds no trades: own orders advance in their queues by cancels only and "
            "fill only by crossing (a levels CSV takes its trades file by --trades)"
        )
    unsided = loader.get("unsided_trades", 0)
    if unsided and unsided > UNKNOWN_SHARE_WARNING * max(trades, 1):
        found.append(
            f"{counted(unsided, 'trade')} had no aggressor side and fell inside the spread: "
            "they were passed over"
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


def _phase_times(book_states: Mapping[str, Any]) -> dict[str, int]:
    """Time in each phase: the spans that ended, and the current one to the last event."""
    times = {code: int(ns) for code, ns in book_states.get("phase_ns", {}).items()}
    if int(book_states.get("phase_changes", 0)):
        current = str(book_states.get("phase", "O"))
        since = int(book_states.get("phase_since_ns", 0))
        times[current] = times.get(current, 0) + max(int(book_states.get("last_ns", 0)) - since, 0)
    return {code: ns for code, ns in times.items() if ns}


def synthetic_share(columns: Any) -> tuple[float, float] | None:
    """(mean over events, largest) share of the book's size held by synthetic orders (ids
    below 0: LOBSTER's seed and unseen size), after each event; None without any."""
    order_id = getattr(columns, "order_id", None)
    if order_id is None or not len(order_id) or int(np.min(order_id)) >= 0:
        return None
    action, size = np.asarray(columns.action), np.asarray(columns.size, dtype=np.int64)
    change = np.where(action == ADD, size, 0) - np.where(
        np.isin(action, (CANCEL, EXECUTE)), size, 0
    )
    if np.any(action == MODIFY):
        return None  # LOBSTER never modifies: another loader's ids, not synthetic orders
    synthetic = np.asarray(order_id) < 0
    total = _live(change, action)
    unseen = _live(np.where(synthetic, change, 0), action)
    held = total > 0
    if not held.any():
        return None
    share = unseen[held] / total[held]
    return float(share.mean()), float(share.max())


def _live(change: np.ndarray, action: np.ndarray) -> np.ndarray:
    """Size in the book after each row, from the changes each row makes; a clear empties it."""
    level = np.cumsum(change)
    if np.any(action == CLEAR):
        # The level at the last clear at or before each row is what that clear emptied.
        last_clear = np.maximum.accumulate(np.where(action == CLEAR, np.arange(len(change)), -1))
        level = level - np.where(last_clear >= 0, level[np.maximum(last_clear, 0)], 0)
    return level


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
