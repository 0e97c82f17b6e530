"""The rows a replay of several instruments walks: the current merged chunk, the next one
read ahead, and where the current one starts in the whole merged stream."""

from __future__ import annotations

from mbo_replay.driver.merge import MergedChunk, MergedChunks
from mbo_replay.loaders.instrument_streams import InstrumentStreams


class MergedStream:
    """Merged chunks (``driver.merge``) read one ahead, as ``EventStream`` reads one
    instrument's chunks.

    Row numbers of the stream (``offset`` + a merged row of the current chunk) count the
    merged rows of every chunk. ``first`` holds each instrument's first chunk as read (None
    for one without rows); ``latest`` each one's last chunk read so far.
    """

    def __init__(self, streams: InstrumentStreams, *, chunk_rows: int) -> None:
        self._chunks = MergedChunks(streams, chunk_rows=chunk_rows)
        self.current: MergedChunk | None = next(self._chunks, None)
        self.first = self._chunks.first
        self.upcoming: MergedChunk | None = next(self._chunks, None) if self.current else None
        self.offset = 0  # merged rows before the current chunk
        # The last row's time, once the chunk that holds it is the current one.
        self.last_ts: int | None = None
        self._note_last()

    @property
    def latest(self) -> tuple[object | None, ...]:
        return self._chunks.latest

    @property
    def rows(self) -> int:
        """Merged rows of the current chunk."""
        return self.current.rows if self.current is not None else 0

    def advance(self) -> None:
        """Make the next chunk the current one and read the one after it.
        REQUIRES: ``upcoming``."""
        assert self.upcoming is not None
        self.offset += self.rows
        self.current = self.upcoming
        self.upcoming = next(self._chunks, None)
        self._note_last()

    def _note_last(self) -> None:
        if self.upcoming is None:
            self.last_ts = last_time(self.current) if self.current is not None else 0

    def may_read(self, index: int) -> bool:
        """Whether instrument ``index`` can have rows beyond the chunk read ahead."""
        return self._chunks.may_read(index)

    def rows_known(self) -> int:
        """Merged rows read so far: through the chunk read ahead."""
        return self.offset + self.rows + (self.upcoming.rows if self.upcoming else 0)

    def before_end(self, when: int) -> bool:
        """Whether ``when`` can still fall due: not after the last event (while the last
        chunk is still ahead, anything can)."""
        return self.last_ts is None or when <= self.last_ts

    def upcoming_first_ts(self) -> int | None:
        """The first time of the chunk read ahead, if any."""
        return first_time(self.upcoming) if self.upcoming is not None else None


def first_time(chunk: MergedChunk) -> int | None:
    """The time of a merged chunk's first row."""
    firsts = [int(part[0][0]) for part in chunk.parts if len(part[0])]
    return min(firsts) if firsts else None


def last_time(chunk: MergedChunk) -> int:
    """The time of a merged chunk's last row (0 for none)."""
    lasts = [int(part[0][-1]) for part in chunk.parts if len(part[0])]
    return max(lasts) if lasts else 0
