"""The rows a replay walks: one set of event columns, or chunks of them read one ahead."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

from mbo_replay.driver.columns import (
    ColumnsLike,
    EventArrays,
    empty_arrays,
    event_arrays,
    is_whole,
    next_chunk_arrays,
)


class EventStream:
    """The current chunk of a stream as checked arrays, the next chunk read ahead, and
    where the current chunk starts in the whole stream.

    Whole columns are a stream of one chunk. ``read_ahead`` starts the stream (then an
    empty first chunk is passed over); until then only ``source`` and the first chunk are
    known. Row numbers of the stream (``offset`` + a row of the chunk) count over every
    chunk.
    """

    def __init__(
        self, columns: ColumnsLike | tuple[Any, ...] | Iterable[ColumnsLike | tuple[Any, ...]]
    ) -> None:
        if is_whole(columns):
            self._chunks: Iterator[Any] = iter(())
            self.cols = event_arrays(columns)  # type: ignore[arg-type]
            # What the columns say about themselves (tick size, session start).
            self.source: object = columns
        else:
            peek = iter(columns)  # type: ignore[arg-type]
            first = next(peek, None)
            self.source = first
            self._chunks = self._remembering(peek)
            self.cols = event_arrays(first) if first is not None else empty_arrays()
        # The last chunk read, as the reader gave it: a reader's chunk carries its counts so
        # far and its input rows through it, so the last one read speaks for all before it.
        self.latest: object = self.source
        self.upcoming: EventArrays = ()
        self.ts = self.cols[0]
        self.n = len(self.ts)  # rows of the current chunk
        self.offset = 0  # rows of the stream before the current chunk
        # The last event's time, once the chunk that holds it is the current one.
        self.last_ts: int | None = None

    def _remembering(self, chunks: Iterator[Any]) -> Iterator[Any]:
        for chunk in chunks:
            self.latest = chunk
            yield chunk

    def read_ahead(self) -> None:
        """Read the chunk after the first (passing over an empty first chunk). REQUIRES:
        called once, before anything else but ``source`` is used."""
        self.upcoming = next_chunk_arrays(self._chunks)
        if not len(self.cols[0]) and self.upcoming:
            self.cols, self.upcoming = self.upcoming, next_chunk_arrays(self._chunks)
        self.ts = self.cols[0]
        self.n = len(self.ts)
        if not self.upcoming:
            self.last_ts = int(self.ts[-1]) if self.n else 0

    def advance(self) -> None:
        """Make the next chunk the current one and read the one after it.
        REQUIRES: ``upcoming``. Raises ValueError when the chunk starts before the current
        one ended."""
        previous_last = int(self.ts[-1]) if self.n else None
        self.offset += self.n
        self.cols = self.upcoming
        self.ts, self.n = self.cols[0], len(self.cols[0])
        if previous_last is not None and int(self.ts[0]) < previous_last:
            raise ValueError(
                f"ts_ns must be non-decreasing for a replay with latency: row {self.offset} "
                f"has {int(self.ts[0])} after {previous_last}"
            )
        self.upcoming = next_chunk_arrays(self._chunks)
        if not self.upcoming:
            self.last_ts = int(self.ts[-1])

    def continues(self) -> bool:
        """Whether the chunk read ahead carries on the current chunk's last venue event
        (starts at its last row's time)."""
        return bool(self.upcoming) and self.n > 0 and int(self.upcoming[0][0]) == int(self.ts[-1])

    def rows_known(self) -> int:
        """Rows of the stream read so far: through the chunk read ahead."""
        return self.offset + self.n + (len(self.upcoming[0]) if self.upcoming else 0)

    def before_end(self, when: int) -> bool:
        """Whether ``when`` can still fall due: not after the last event (while the last
        chunk is still ahead, anything can)."""
        return self.last_ts is None or when <= self.last_ts

    def next_ts(self, row: int, now_ns: int) -> int | None:
        """The time of the first row after ``now_ns``, from ``row`` of the current chunk on
        (the venue model's cursor, past every row stamped ``now_ns`` or earlier)."""
        if row < self.n:
            return int(self.ts[row])
        if self.upcoming:  # every chunk starts at or after the current one's end
            ahead = self.upcoming[0]
            row = int(ahead.searchsorted(now_ns, "right"))
            return int(ahead[row]) if row < len(ahead) else None
        return None
