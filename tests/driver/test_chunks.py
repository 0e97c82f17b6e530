"""A replay fed in chunks is the replay of the whole columns: the same fills, orders, marks
and summary, wherever the chunks are cut. (Samples taken where a native call ends, the
queue ahead and the marks without record_marks, gain the points at chunk ends.)"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from mbo_replay.driver import ReplayConfig, replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import QuoteAroundMid

ES = Path("/work/shared/data/dbn/esm4-glbx-mdp3-20240508T000000-000002.mbo.dbn.zst")
LOBSTER = Path("/work/shared/data/lobster")
LOBSTER_STEM = "AAPL_2012-06-21_34200000_57600000_"


def cut(cols, sizes: list[int]):
    """The six columns cut into chunks of the given sizes (the rest in the last), with an
    empty chunk among them."""
    arrays = cols.columns()
    edges = np.cumsum(sizes)
    starts = [0, *edges.tolist()]
    ends = [*edges.tolist(), len(cols)]
    chunks = [tuple(a[s:e] for a in arrays) for s, e in zip(starts, ends, strict=True)]
    return [chunks[0], tuple(a[:0] for a in arrays), *chunks[1:]]


def rows(*columns: np.ndarray) -> set[tuple[int, ...]]:
    return set(zip(*(c.tolist() for c in columns), strict=True))


def same_result(whole, chunked, *, every_mark: bool = True, plain_tuples: bool = False) -> None:
    assert chunked.fills == whole.fills
    assert chunked.orders == whole.orders
    if every_mark:
        np.testing.assert_array_equal(chunked.mark_ts_ns, whole.mark_ts_ns)
        np.testing.assert_array_equal(chunked.mark_sum_ticks, whole.mark_sum_ticks)
    else:
        assert rows(whole.mark_ts_ns, whole.mark_sum_ticks) <= rows(
            chunked.mark_ts_ns, chunked.mark_sum_ticks
        )
    queue = ("queue_ts_ns", "queue_client_id", "queue_ahead")
    assert rows(*(getattr(whole, n) for n in queue)) <= rows(*(getattr(chunked, n) for n in queue))
    assert (chunked.events, chunked.first_ts_ns, chunked.last_ts_ns) == (
        whole.events,
        whole.first_ts_ns,
        whole.last_ts_ns,
    )
    if not plain_tuples:  # a reader's chunks carry the venue's clock, as its whole columns do
        assert (chunked.timezone, chunked.session_start_ns) == (
            whole.timezone,
            whole.session_start_ns,
        )
    if every_mark:
        assert chunked.summary == whole.summary


@pytest.mark.parametrize("record_marks", [True, False])
@pytest.mark.parametrize(
    "sizes", [[1, 1, 2], [997, 3000, 5], [20_000]], ids=["tiny first", "uneven", "one cut"]
)
def test_synthetic_day_in_chunks_replays_as_a_whole(sizes: list[int], record_marks: bool) -> None:
    cols = synthetic_day(3, 30_000)
    config = ReplayConfig(
        entry_latency=50_000,
        report_latency=20_000,
        record_marks=record_marks,
        tick_size=cols.tick_size,  # plain tuples of arrays carry no tick of their own
    )
    whole = replay(cols, QuoteAroundMid(timer_ns=50_000_000), config)
    assert whole.fills
    chunked = replay(iter(cut(cols, sizes)), QuoteAroundMid(timer_ns=50_000_000), config)
    same_result(whole, chunked, every_mark=record_marks, plain_tuples=True)


@pytest.mark.skipif(not ES.is_file(), reason=f"shared sample not found at {ES}")
def test_dbn_chunks_from_the_reader_replay_as_the_whole_file() -> None:
    from mbo_replay.loaders.dbn import iter_dbn, load_dbn

    config = ReplayConfig(entry_latency=10_000)
    whole = replay(load_dbn(ES), QuoteAroundMid(timer_ns=1_000_000), config)
    chunked = replay(iter_dbn(ES, chunk_rows=500), QuoteAroundMid(timer_ns=1_000_000), config)
    assert whole.orders  # quotes resting while the chunks change
    same_result(whole, chunked)


@pytest.mark.skipif(not LOBSTER.is_dir(), reason=f"shared sample not found at {LOBSTER}")
def test_lobster_chunks_from_the_reader_replay_as_the_whole_file() -> None:
    from mbo_replay.driver import Replay
    from mbo_replay.loaders.lobster import iter_lobster, load_lobster

    files = [LOBSTER / f"{LOBSTER_STEM}{kind}_10.csv" for kind in ("message", "orderbook")]
    config = ReplayConfig(entry_latency=50_000)
    runs = []
    for columns in (load_lobster(*files), iter_lobster(*files, tick_size="0.01", chunk_rows=7)):
        run = Replay(columns, QuoteAroundMid(timer_ns=10_000_000), config)
        runs.append((run.run(), run.venue.depth(10, False)))
    (whole, whole_book), (chunked, chunked_book) = runs
    assert whole.fills and whole_book[0] and whole_book[1]
    same_result(whole, chunked)
    assert chunked_book == whole_book


def test_chunks_going_back_in_time_are_refused() -> None:
    cols = synthetic_day(3, 1_000)
    first, _, second = cut(cols, [600])
    with pytest.raises(ValueError, match="row 400 has .* after"):
        replay(iter([second, first]), QuoteAroundMid(), ReplayConfig(entry_latency=1))


class WatchingQuoter(QuoteAroundMid):
    """quote-mid that also records every market event it is told of."""

    subscriptions = ("top", "depth", "trade", "queue")

    def __init__(self) -> None:
        super().__init__(timer_ns=250_000_000)
        self.told: list[tuple[object, ...]] = []

    def on_book(self, ctx, update) -> None:
        self.told.append(("book", ctx.now_ns, *update))

    def on_trade(self, ctx, trade) -> None:
        self.told.append(("trade", ctx.now_ns, *trade))

    def on_queue(self, ctx, ticket) -> None:
        self.told.append(("queue", ctx.now_ns, ticket.client_id, ticket.ahead, ticket.queue_ts_ns))


@pytest.mark.parametrize("feed_ns", [0, 40_000_000], ids=["no-feed-latency", "feed-latency"])
def test_market_events_are_the_same_in_chunks_cut_inside_venue_events(feed_ns):
    day = synthetic_day(seed=4, n_events=30_000)
    ts = day.ts_ns
    # Cuts right after the first row of venue events of several rows, and elsewhere.
    shared = np.flatnonzero(ts[1:] == ts[:-1])
    edges = sorted({int(e) + 1 for e in shared[::7][:6]} | {4_000, 17_777})
    sizes = np.diff([0, *edges]).tolist()
    config = ReplayConfig(
        entry_latency=30_000, report_latency=20_000, feed_latency=feed_ns, tick_size="0.25"
    )
    whole_strategy, chunked_strategy = WatchingQuoter(), WatchingQuoter()
    whole = replay(day, whole_strategy, config)
    chunked = replay(cut(day, sizes), chunked_strategy, config)
    assert len(whole_strategy.told) > 1_000
    assert chunked_strategy.told == whole_strategy.told
    same_result(whole, chunked, every_mark=True, plain_tuples=True)
