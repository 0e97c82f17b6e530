"""One instrument's part of a replay: its venue model, its market data, its own orders, its
samples and its contract terms."""

from __future__ import annotations

import hashlib
from typing import TYPE_CHECKING

import numpy as np

from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.market import MarketData
from mbo_replay.driver.samples import Samples
from mbo_replay.driver.schedule import Schedule
from mbo_replay.driver.venue_side import OwnOrders
from mbo_replay.instruments import Instrument
from mbo_replay.venue import venue_for

if TYPE_CHECKING:
    from mbo_replay.driver.columns import EventArrays
    from mbo_replay.driver.context import InstrumentContext
    from mbo_replay.driver.loop import Checkpoints


class InstrumentReplay:
    """The parts of a replay that belong to one instrument.

    Nothing here depends on another instrument replayed beside it: the venue model replays
    this instrument's rows only, the latency draws come from generators of its own, the
    orders are numbered on their own, and what falls due about them is scheduled as
    (this, payload), for the replay to hand back here. ``name`` is the instrument's name in
    a replay of several, None in a replay of one; ``cols`` are the venue model's current
    rows and ``offset`` the instrument's rows before them.
    """

    def __init__(
        self,
        *,
        name: str | None,
        index: int,
        config: ReplayConfig,
        schedule: Schedule,
        source: object,
        tick_size: float,
        terms: Instrument,
        rngs: tuple[np.random.Generator, np.random.Generator, np.random.Generator],
    ) -> None:
        self.name = name
        self.index = index
        self.source = source  # the first chunk read (or the whole columns)
        self.latest: object = source  # the last chunk read: its counts speak for all before
        self.tick_size = tick_size
        self.instrument = terms
        self.tick_value = terms.tick_value(tick_size)
        self.timezone: str | None = getattr(source, "timezone", None)
        # Order-level columns go to the venue model, price levels to the level venue model.
        self.venue = venue_for(
            source,
            config.fill_model,
            queue_model=config.queue_model,
            record_marks=config.record_marks,
        )
        orders_rng, feed_rng, extra_rng = rngs
        self.market = MarketData(self.venue, config, instrument=name, feed_rng=feed_rng)
        self.orders = OwnOrders(
            self.venue,
            config,
            orders_rng,
            schedule,
            tick_value=self.tick_value,
            extra_rng=extra_rng,
            instrument=name,
            owner=self,
        )
        self.samples = Samples(config)
        self.cols: EventArrays = ()
        self.offset = 0
        self.first_ts: int | None = None  # of its first row, once known
        self.last_ts: int | None = None  # of the last row handed to the venue model
        # A replay of several: its data-quality report if measured beforehand, its
        # checkpoints (its own row numbers) and its runs of the current merged chunk.
        self.quality: object = None
        self.checkpoints: Checkpoints | None = None
        self.runs: tuple[np.ndarray, np.ndarray] = (np.zeros(0, np.int64), np.zeros(0, np.int64))
        self._checkpoint_rows: list[int] = []
        self._next_checkpoint = 0
        self.ctx: InstrumentContext | None = None

    @property
    def label(self) -> str:
        """The instrument as messages name it."""
        return self.name or str(getattr(self.source, "symbol", None) or "the instrument")

    def set_rows(self, cols: EventArrays, *, continues: bool = False) -> None:
        """Give the venue model (and the feed) the instrument's next rows."""
        self.offset += len(self.cols[0]) if self.cols else 0
        self.cols = cols
        self.venue.set_events(*cols, continues=continues)
        self.market.start_chunk(cols)
        if len(cols[0]):
            if self.first_ts is None:
                self.first_ts = int(cols[0][0])
            self.last_ts = int(cols[0][-1])

    # ----- checkpoints in a replay of several (rows of this instrument)

    def take_runs(self, lanes: np.ndarray, ends: np.ndarray, merged_ends: np.ndarray) -> None:
        """Keep this instrument's runs of the current merged chunk: (its end rows, the merged
        rows through each)."""
        mine = lanes == self.index
        self.runs = (ends[mine], merged_ends[mine])

    def read_checkpoints(self) -> None:
        """Take the checkpoint rows from the current rows on (see ``loop.Checkpoints``)."""
        if self.checkpoints is None:
            return
        rows = np.asarray(self.checkpoints.rows, dtype=np.int64)
        start = int(np.searchsorted(rows, self.offset))
        self._checkpoint_rows = rows[start:].tolist()
        self._next_checkpoint = 0

    def next_checkpoint_row(self) -> int | None:
        """The row of the current rows after which the next checkpoint falls (None: none
        among them), passing over any the venue model is already beyond."""
        rows, cursor = self._checkpoint_rows, self.venue.row
        while (
            self._next_checkpoint < len(rows)
            and rows[self._next_checkpoint] - self.offset + 1 < cursor
        ):
            self._next_checkpoint += 1
        if self._next_checkpoint == len(rows):
            return None
        row = rows[self._next_checkpoint] - self.offset
        return row if row < len(self.cols[0]) else None

    def check_reached(self) -> None:
        """Hand the venue model to the checkpoint when the row just applied is the next one."""
        row = self.next_checkpoint_row()
        if row is not None and row + 1 == self.venue.row:
            assert self.checkpoints is not None
            self.checkpoints.check(self.offset + row, self.venue)
            self._next_checkpoint += 1


def single_rngs(seed: int) -> tuple[np.random.Generator, np.random.Generator, np.random.Generator]:
    """The generators of a replay of one instrument: orders, cancels and fill reports; the
    feed; amends and queue reports (seeded as they always were)."""
    return (
        np.random.default_rng(seed),
        np.random.default_rng([seed, 1]),
        np.random.default_rng([seed, 2]),
    )


def instrument_rngs(
    seed: int, name: str
) -> tuple[np.random.Generator, np.random.Generator, np.random.Generator]:
    """The generators of instrument ``name`` in a replay of several: seeded by the replay's
    seed and the name alone, so that its draws are the same whichever instruments replay
    beside it."""
    key = int.from_bytes(hashlib.blake2b(name.encode(), digest_size=8).digest(), "little")
    return (
        np.random.default_rng([seed, key, 0]),
        np.random.default_rng([seed, key, 1]),
        np.random.default_rng([seed, key, 2]),
    )
