"""The shadow-order check riding on a backtest's own replay: a few short windows spread
over the day, each replayed from a copy of the replay's market where it starts.

``shadow_check`` replays the day from its first row once for every shadow that rests
while another does (about a dozen passes for 200 shadows): many times the backtest's own
replay. Here the backtest's replay hands its venue model over at the start of each window
(``Checkpoints``); the window's shadows run on a copy of its public book, phase and queue
sequence (``VenueModel.copy_market``, none of the strategy's orders), one at a time, so
that each rests alone in the venue's book exactly as in a pass of ``shadow_check``. The
cost is the windows' rows (at most 1.6% of the day's) and a copy of the book per window.

Only shadows whose whole life falls inside their window are checked: the real order's add,
its first execution and the row where the venue's priority reached the shadow (its due
row). That leaves out the real orders that rest for long before they are executed; the
report's line says that the check sampled windows, and ``check shadow`` checks the whole
day. A day of at most two windows' rows costs little to check whole: there the outcome is
``shadow_check``'s own, on up to ``whole_sample`` shadows.
"""

from __future__ import annotations

import bisect
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

from mbo_replay.checks.shadow import (
    CheckColumns,
    ShadowOrder,
    describe_fill_model,
    run_shadows,
    shadow_check,
    split_offenders,
)
from mbo_replay.quality import ShadowSummary
from mbo_replay.venue import FillModel, new_venue

# Rows a window spans.
WINDOW_ROWS = 8_192
# One window for every so many rows of the day (1.6% of the rows), at most MOST_WINDOWS:
# each window costs about 1.5 ms of Python besides its rows, and 8 of them (256 shadows at
# most, more than the whole-day sample's 200) cost a few percent of an idle replay of a
# 10 M-record day.
ROWS_PER_WINDOW = 64 * WINDOW_ROWS
MOST_WINDOWS = 8
# Shadows checked at most in one window.
SHADOWS_PER_WINDOW = 32
# Shadows checked at most on a day short enough to be checked whole.
WHOLE_SAMPLE = 200


@dataclass(frozen=True)
class WindowedCheck:
    """The outcome: the ``shadows`` checked (rows of the day, with their fills) of
    ``candidates`` (real orders executed without change in the windows), the ``early`` and
    ``late`` ones as in ``shadow_check``; ``windows`` windows of ``window_rows`` rows at
    most, ``rows_checked`` rows in all of the day's ``rows``."""

    shadows: tuple[ShadowOrder, ...]
    early: tuple[ShadowOrder, ...]
    late: tuple[ShadowOrder, ...]
    candidates: int
    windows: int
    window_rows: int
    rows_checked: int
    rows: int

    @property
    def checked(self) -> int:
        return len(self.shadows)

    @property
    def share(self) -> float:
        """The share of the day's rows the windows replayed."""
        return self.rows_checked / self.rows if self.rows else 0.0


class ShadowWindows:
    """The windows of one set of whole event columns, and their shadows' outcomes.

    Hand it to a replay of those columns as its ``checkpoints`` (any strategy: its own
    orders stay out of the windows), then read ``outcome()``. Windows are spread evenly
    over the rows; a day of at most two windows' rows is checked whole once the replay is
    done (``shadow_check``), and needs no checkpoint.
    """

    def __init__(
        self,
        columns: Any,
        fill_model: FillModel | None = None,
        *,
        seed: int = 0,
        window_rows: int = WINDOW_ROWS,
        rows_per_window: int = ROWS_PER_WINDOW,
        most_windows: int = MOST_WINDOWS,
        shadows_per_window: int = SHADOWS_PER_WINDOW,
        whole_sample: int = WHOLE_SAMPLE,
    ) -> None:
        if window_rows < 1 or rows_per_window < window_rows or most_windows < 1:
            raise ValueError(
                f"windows of {window_rows} rows, one per {rows_per_window} rows, at most "
                f"{most_windows}: expected at least 1 row, no more rows than a window's "
                "share, and at least 1 window"
            )
        self._columns = columns
        arrays = columns.columns() if hasattr(columns, "columns") else tuple(columns)
        self._arrays = tuple(np.asarray(a) for a in arrays)
        n = len(self._arrays[0])
        self._n = n
        self._rules = fill_model or FillModel()
        self._seed = seed
        self._quota = shadows_per_window
        self._whole_sample = whole_sample
        self._whole = n <= 2 * window_rows
        self._windows: list[tuple[int, int]] = []
        if not self._whole:
            count = min(max(n // rows_per_window, 1), most_windows)
            centres = ((np.arange(count) + 0.5) * (n / count)).astype(np.int64)
            # From row 1 on: each window starts after the checkpoint row before it.
            starts = np.clip(centres - window_rows // 2, 1, n - window_rows)
            self._windows = [(int(s), int(s) + window_rows) for s in starts]
        self.rows = np.array([s - 1 for s, _ in self._windows], dtype=np.int64)
        # Window start -> its shadows (with their fills) and its candidates.
        self._done: dict[int, tuple[list[ShadowOrder], int]] = {}
        self._scratch = new_venue(self._rules)

    def check(self, row: int, venue: Any) -> None:
        """The replay's venue model after ``row``: run the window starting after it."""
        start = row + 1
        for index, (first, end) in enumerate(self._windows):
            if first == start and first not in self._done:
                self._scratch.copy_market(venue)
                self._done[first] = self._run(index, first, end)
                return

    def outcome(self) -> WindowedCheck:
        """The figures of every window run, or of the whole day's check (run now)."""
        if self._whole:
            return self._whole_day()
        shadows = tuple(s for chosen, _ in self._done.values() for s in chosen)
        ts = self._arrays[0]
        early, late = split_offenders(ts, shadows)
        return WindowedCheck(
            shadows=shadows,
            early=early,
            late=late,
            candidates=sum(count for _, count in self._done.values()),
            windows=len(self._done),
            window_rows=max((end - first for first, end in self._windows), default=0),
            rows_checked=sum(end - first for first, end in self._windows if first in self._done),
            rows=self._n,
        )

    def summary(self) -> ShadowSummary:
        """The outcome as the data-quality report's figures."""
        found = self.outcome()
        return ShadowSummary(
            checked=found.checked,
            early=len(found.early),
            late=len(found.late),
            candidates=found.candidates,
            fill_model=describe_fill_model(self._rules),
            windows=0 if self._whole else found.windows,
            window_rows=found.window_rows,
            share=found.share,
        )

    def _whole_day(self) -> WindowedCheck:
        check = shadow_check(self._columns, self._rules, sample=self._whole_sample, seed=self._seed)
        return WindowedCheck(
            shadows=check.shadows,
            early=check.early,
            late=check.late,
            candidates=check.candidates,
            windows=1 if self._n else 0,
            window_rows=self._n,
            rows_checked=self._n,
            rows=self._n,
        )

    def _run(self, index: int, first: int, end: int) -> tuple[list[ShadowOrder], int]:
        """Choose the window's shadows and replay them on the scratch model, whose cursor
        stands at ``first``; returns the shadows (rows of the day, with their fills) and the
        window's candidates."""
        cols = CheckColumns.of(tuple(a[first:end] for a in self._arrays))
        candidates = cols.candidates()
        rng = np.random.default_rng([self._seed, index])
        chosen = [_shifted(s, first) for s in self._choose(cols, candidates, rng)]
        filled: dict[int, tuple[int, int, str]] = {}
        run_shadows(self._scratch, self._arrays[0], list(enumerate(chosen)), filled)
        for k, (row, ts, rule) in filled.items():
            chosen[k] = replace(chosen[k], filled_row=row, filled_ts_ns=ts, rule=rule)
        return chosen, len(candidates)

    def _choose(
        self, cols: CheckColumns, candidates: np.ndarray, rng: np.random.Generator
    ) -> list[ShadowOrder]:
        """Up to the quota of shadows drawn at random among the candidates whose due row
        lies inside the window, no two resting at once; in row order."""
        taken: list[ShadowOrder] = []
        placed: list[int] = []  # placed rows of those taken, in order
        ends: list[int] = []  # their end rows
        for pick in rng.permutation(len(candidates)).tolist():
            if len(taken) >= self._quota:
                break
            added, executed = (int(v) for v in candidates[pick])
            # A shadow rests at least from its add to the execution ahead of it: most
            # draws that meet one taken already are refused before their due row is sought.
            at = bisect.bisect_right(placed, added)
            if (at and ends[at - 1] > added) or (at < len(placed) and placed[at] < executed):
                continue
            shadow = cols.shadow(added, executed)
            if shadow.due_row is None:
                continue  # its priority reached it after the window, if at all
            if at < len(placed) and placed[at] < shadow.end_row:
                continue
            placed.insert(at, added)
            ends.insert(at, shadow.end_row)
            taken.insert(at, shadow)
        return taken


def _shifted(shadow: ShadowOrder, by: int) -> ShadowOrder:
    return replace(
        shadow,
        placed_row=shadow.placed_row + by,
        executed_row=shadow.executed_row + by,
        due_row=None if shadow.due_row is None else shadow.due_row + by,
    )
