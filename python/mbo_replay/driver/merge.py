"""Several instruments' rows in one replay order, a stretch of time at a time.

``MergedChunks(streams, chunk_rows)`` yields ``MergedChunk`` objects: every instrument's rows
of one stretch of time, as checked arrays for its venue model, and the runs in which the venue
models replay them (``mbo_replay._venue.merge_runs``: by time; at equal times by feed, then by
the feed's record order; an instrument's own rows never change their order). Rows of one time
always fall in one chunk, so that no venue event of any instrument is split between two.

Each instrument's chunks are read as the merge needs them, the one whose rows end earliest
first: memory is the rows read and not yet replayed (about a chunk per instrument) and one
merged chunk, whatever the length of the day.
"""

from __future__ import annotations

from collections import deque
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from mbo_replay._venue import merge_runs
from mbo_replay.driver.columns import EventArrays, empty_arrays, event_arrays, is_whole
from mbo_replay.errors import DataFormatError
from mbo_replay.loaders.instrument_streams import InstrumentStreams

# Merged rows a chunk holds by default (more where one time holds more rows).
DEFAULT_MERGED_ROWS = 1 << 20


@dataclass(frozen=True, eq=False)
class MergedChunk:
    """Every instrument's rows of one stretch of time and the order to replay them in.

    ``parts[i]`` are instrument i's rows (six arrays, possibly empty); run r replays those of
    instrument ``run_lanes[r]`` up to its row ``run_ends[r]``, ``run_merged_ends[r]`` rows
    being merged through run r. ``latest[i]`` is the last chunk read of instrument i as its
    reader gave it (a reader's chunk carries its counts so far), None before any.
    """

    parts: tuple[EventArrays, ...]
    latest: tuple[object | None, ...]
    run_lanes: np.ndarray
    run_ends: np.ndarray
    run_merged_ends: np.ndarray

    @property
    def rows(self) -> int:
        return int(self.run_merged_ends[-1]) if len(self.run_merged_ends) else 0


class _Lane:
    """One instrument's rows read and not yet merged, and its reader."""

    def __init__(self, name: str, source: str, events: Any) -> None:
        self.name = name
        self.source = source
        self._chunks: Iterator[Any] = iter((events,)) if is_whole(events) else iter(events)
        self._pieces: deque[tuple[EventArrays, np.ndarray | None]] = deque()
        self._start = 0  # rows of the first piece already merged
        self.done = False  # the reader is exhausted
        self.first: object | None = None  # the first chunk read
        self.latest: object | None = None  # the last chunk read
        self._rows_read = 0
        self._rows_before = 0  # rows of the chunks read before this one
        self._last_ts: int | None = None  # of the last row read

    @property
    def pending(self) -> int:
        return sum(len(cols[0]) for cols, _ in self._pieces) - self._start

    @property
    def tail_ts(self) -> int | None:
        """The time of the last row read and not yet merged."""
        return int(self._pieces[-1][0][0][-1]) if self._pieces else None

    def read(self) -> None:
        """Read the next chunk that has rows (or find the reader exhausted)."""
        for chunk in self._chunks:
            self.latest = chunk
            arrays = self._checked(chunk)
            if self.first is None or (not self._rows_before and len(arrays[0])):
                self.first = chunk  # the first with rows, where one has
            self._rows_before += len(arrays[0])
            if len(arrays[0]):
                raw = getattr(chunk, "record_index", None)
                tie = None if raw is None else np.ascontiguousarray(raw, dtype=np.int64)
                self._pieces.append((arrays, tie))
                return
        self.done = True

    def _checked(self, chunk: Any) -> EventArrays:
        """The chunk's six arrays; its times must not go back, within it or from the chunk
        before (DataFormatError naming the instrument's file and the instrument)."""
        ts = np.asarray(chunk[0] if isinstance(chunk, tuple) else chunk.ts_ns, dtype=np.int64)
        previous = self._last_ts
        back = np.flatnonzero(ts[1:] < ts[:-1])
        if previous is not None and len(ts) and int(ts[0]) < previous:
            row, before = 0, previous
        elif back.size:
            row = int(back[0]) + 1
            before = int(ts[row - 1])
        else:
            row = -1
        if row >= 0:
            raise DataFormatError(
                self.source,
                f"instrument {self.name}, row {self._rows_read + row}",
                f"time {int(ts[row])} ns is before the time of the row before ({before} ns): "
                "an instrument's events must be in time order to be merged with others",
            )
        arrays = event_arrays(chunk)
        self._rows_read += len(ts)
        if len(ts):
            self._last_ts = int(ts[-1])
        return arrays

    def count_before(self, bound: int | None) -> int:
        """Rows not yet merged stamped before ``bound`` (None: all of them)."""
        if bound is None:
            return self.pending
        count = 0
        for i, (cols, _) in enumerate(self._pieces):
            ts = cols[0]
            start = self._start if i == 0 else 0
            below = int(np.searchsorted(ts, bound, "left"))
            count += max(below - start, 0)
            if below < len(ts):
                break
        return count

    def take_before(self, bound: int | None) -> tuple[EventArrays, np.ndarray | None]:
        """Remove and return the rows not yet merged stamped before ``bound`` (None: all)."""
        taken: list[tuple[EventArrays, np.ndarray | None]] = []
        while self._pieces:
            cols, tie = self._pieces[0]
            start = self._start
            end = len(cols[0]) if bound is None else int(np.searchsorted(cols[0], bound, "left"))
            end = max(end, start)
            if end > start:
                taken.append(
                    (
                        tuple(c[start:end] for c in cols),
                        None if tie is None else tie[start:end],
                    )
                )
            if end < len(cols[0]):
                self._start = end
                break
            self._pieces.popleft()
            self._start = 0
        if not taken:
            return empty_arrays(), None
        if len(taken) == 1:
            return taken[0]
        arrays = tuple(np.concatenate([cols[i] for cols, _ in taken]) for i in range(6))
        ties = [tie for _, tie in taken]
        if all(tie is None for tie in ties):
            return arrays, None
        joined = np.concatenate(
            [np.zeros(len(cols[0]), np.int64) if tie is None else tie for cols, tie in taken]
        )
        return arrays, joined


class MergedChunks:
    """The merged chunks of several instruments' streams, read as they are taken; see the
    module text. ``first`` holds each instrument's first chunk as read (None for one
    without rows), once the first merged chunk has been taken."""

    def __init__(self, streams: InstrumentStreams, *, chunk_rows: int = DEFAULT_MERGED_ROWS):
        if chunk_rows < 1:
            raise ValueError(f"chunk_rows must be at least 1, got {chunk_rows}")
        self._lanes = [
            _Lane(name, streams.sources[name], events) for name, events in streams.streams.items()
        ]
        self._ranks = [streams.feeds[name] for name in streams.streams]
        self._chunk_rows = chunk_rows
        self._started = False

    @property
    def first(self) -> tuple[object | None, ...]:
        return tuple(lane.first for lane in self._lanes)

    @property
    def latest(self) -> tuple[object | None, ...]:
        """Each instrument's last chunk read so far (its counts speak for all before it)."""
        return tuple(lane.latest for lane in self._lanes)

    def may_read(self, index: int) -> bool:
        """Whether instrument ``index`` can still have rows not yet in a merged chunk."""
        lane = self._lanes[index]
        return not lane.done or lane.pending > 0

    def __iter__(self) -> Iterator[MergedChunk]:
        return self

    def __next__(self) -> MergedChunk:
        lanes = self._lanes
        if not self._started:
            self._started = True
            for lane in lanes:
                lane.read()
        while True:
            for lane in lanes:
                if not lane.done and not lane.pending:
                    lane.read()
            live = [lane for lane in lanes if not lane.done]
            # Rows before the earliest tail of a lane still reading can be merged: every row
            # read later, of any lane, comes at that time or after.
            tails = [lane.tail_ts for lane in live]
            bound = min(t for t in tails if t is not None) if live else None
            total = sum(lane.count_before(bound) for lane in lanes)
            if live and total < self._chunk_rows:
                behind = min(live, key=lambda lane: lane.tail_ts or 0)
                behind.read()
                continue
            if not total:
                raise StopIteration
            return self._emit(self._tighter(bound, total))

    def _tighter(self, bound: int | None, total: int) -> int | None:
        """A bound before which about ``chunk_rows`` rows wait, when ``bound`` lets far more
        through (whole columns): a smaller merged chunk, the same order."""
        if total <= 2 * self._chunk_rows:
            return bound
        low = min(int(p[0][0][0]) for lane in self._lanes for p in list(lane._pieces)[:1])
        high = bound if bound is not None else max(lane.tail_ts or low for lane in self._lanes) + 1
        # The smallest time before which at least chunk_rows rows wait.
        while low < high:
            middle = low + (high - low) // 2
            if sum(lane.count_before(middle) for lane in self._lanes) >= self._chunk_rows:
                high = middle
            else:
                low = middle + 1
        return high if sum(lane.count_before(high) for lane in self._lanes) else bound

    def _emit(self, bound: int | None) -> MergedChunk:
        taken = [lane.take_before(bound) for lane in self._lanes]
        parts = tuple(arrays for arrays, _ in taken)
        lanes, ends, merged_ends = merge_runs(
            [arrays[0] for arrays in parts], self._ranks, [tie for _, tie in taken]
        )
        return MergedChunk(
            parts=parts,
            latest=tuple(lane.latest for lane in self._lanes),
            run_lanes=lanes,
            run_ends=ends,
            run_merged_ends=merged_ends,
        )
