"""A replay of several instruments: rows merged by venue time (ties by feed, then by the
feed's record order) from columns, several files, one multi-instrument DBN file or an ITCH
day's stocks; the context naming the instrument; a one-instrument strategy unchanged;
streamed memory bounded by the chunks; and bad input refused in one line naming it."""

from __future__ import annotations

import dataclasses
import pickle
import struct
import tracemalloc
from collections.abc import Callable, Iterator
from decimal import Decimal
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import zstandard

from fixtures.fixture_files import dbn_bytes, itch_message, mbo, records, write_dbn, write_lobster
from mbo_replay.driver import (
    InstrumentStreams,
    OrderTicket,
    Strategy,
    StrategyContext,
    replay,
)
from mbo_replay.driver.market import BookUpdate, Trade
from mbo_replay.errors import DataFormatError
from mbo_replay.loaders.events import EventColumns, make_columns
from mbo_replay.loaders.instrument_files import open_files
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid

TICK = Decimal("0.25")


def book_rows(times: list[int], first_id: int, *, record_index: list[int] | None = None):
    """Adds at the given times: bids at 100, 99, ... and one ask at 110 first, so that each
    row is a valid event of a two-sided book."""
    n = len(times)
    return make_columns(
        {
            "ts_ns": times,
            "action": [ord("A")] * n,
            "side": [ord("A")] + [ord("B")] * (n - 1),
            "price_ticks": [110] + [100 - i for i in range(n - 1)],
            "size": [1] * n,
            "order_id": list(range(first_id, first_id + n)),
            "record_index": record_index if record_index is not None else list(range(n)),
        },
        tick_size=TICK,
        source="test",
    )


class _Order:
    """Checkpoints at every row of one instrument, noting (instrument, row) as they come."""

    def __init__(self, name: str, rows: int, seen: list[tuple[str, int]]) -> None:
        self.name, self.rows, self.seen = name, np.arange(rows, dtype=np.int64), seen

    def check(self, row: int, venue: Any) -> None:
        self.seen.append((self.name, row))


def merged_order(streams: InstrumentStreams, rows: dict[str, int]) -> list[tuple[str, int]]:
    """The order in which the replay applies the instruments' rows."""
    seen: list[tuple[str, int]] = []
    checks = {name: _Order(name, n, seen) for name, n in rows.items()}
    replay(streams, Strategy(), checkpoints=checks)
    return seen


# ----- merge order


@pytest.mark.parametrize(
    ("feeds", "expected"),
    [
        # Two feeds: at t=20, every row of feed 0 before those of feed 1.
        (
            {"ES": 0, "NQ": 1},
            [
                ("NQ", 0),
                ("ES", 0),
                ("ES", 1),
                ("ES", 2),
                ("NQ", 1),
                ("NQ", 2),
                ("ES", 3),
                ("NQ", 3),
            ],
        ),
        # One feed (one file): at t=20, the file's record order, which interleaves them.
        (
            {"ES": 0, "NQ": 0},
            [
                ("NQ", 0),
                ("ES", 0),
                ("ES", 1),
                ("NQ", 1),
                ("ES", 2),
                ("NQ", 2),
                ("ES", 3),
                ("NQ", 3),
            ],
        ),
    ],
    ids=["ties-by-feed", "ties-by-record-order"],
)
def test_rows_merge_by_time_then_feed_then_record_order(feeds, expected):
    es = book_rows([10, 20, 20, 30], 1, record_index=[1, 3, 5, 7])
    nq = book_rows([5, 20, 20, 40], 100, record_index=[0, 4, 6, 8])
    for chunk_rows in (None, 2):
        streams = InstrumentStreams({"ES": es, "NQ": nq}, feeds=feeds, chunk_rows=chunk_rows)
        assert merged_order(streams, {"ES": 4, "NQ": 4}) == expected


def _dbn_file(path: Path, rows: list[tuple[int, int, dict[str, object]]], mapping) -> Path:
    """A DBN file of (time, instrument id, record) rows, in the order given."""
    recs = records([r for _, _, r in rows])
    for i, (ts, instrument_id, _) in enumerate(rows):
        recs[i]["ts_recv"], recs[i]["ts_event"] = ts, ts
        recs[i]["instrument_id"] = instrument_id
    compressor = zstandard.ZstdCompressor()
    data = dbn_bytes(recs, version=2, mapping=mapping)
    cut = 8 + struct.unpack_from("<I", data, 4)[0]
    path.write_bytes(compressor.compress(data[:cut]) + compressor.compress(data[cut:]))
    return path


MULTI = [  # (time, instrument id, record): ESM4 is 1, NQM4 is 2
    (100, 2, mbo("A", "A", "18010", 1, 20)),
    (100, 1, mbo("A", "A", "5010", 1, 10)),
    (200, 1, mbo("A", "B", "5000", 1, 11)),
    (200, 2, mbo("A", "B", "18000", 1, 21)),
    (200, 1, mbo("A", "B", "4999.75", 1, 12)),
    (300, 2, mbo("A", "B", "17999.75", 1, 22)),
]


@pytest.mark.parametrize("chunk_rows", [None, 1], ids=["whole", "streamed"])
def test_one_multi_instrument_dbn_file_replays_in_its_record_order(tmp_path, chunk_rows):
    path = _dbn_file(tmp_path / "day.dbn.zst", MULTI, {"ESM4": "1", "NQM4": "2"})
    names, streams = open_files(
        [path], ["dbn"], instruments=["ESM4", "NQM4"], chunk_rows=chunk_rows
    )
    assert names == ["ESM4", "NQM4"]
    expected = [("NQM4", 0), ("ESM4", 0), ("ESM4", 1), ("NQM4", 1), ("ESM4", 2), ("NQM4", 2)]
    assert merged_order(streams, {"ESM4": 3, "NQM4": 3}) == expected
    # Chosen by instrument id too; one instrument alone is its plain columns.
    names, only = open_files([path], ["dbn"], instruments=["2"])
    assert names == ["NQM4"] and isinstance(only, EventColumns) and len(only) == 3


def test_several_files_merge_ties_in_the_order_the_files_are_given(tmp_path):
    es = tmp_path / "es.dbn.zst"
    _dbn_file(es, [(r[0], 1, r[2]) for r in MULTI if r[1] == 1], {"ESM4": "1"})
    nq = tmp_path / "nq.dbn.zst"
    _dbn_file(nq, [(r[0], 2, r[2]) for r in MULTI if r[1] == 2], {"NQM4": "2"})
    names, streams = open_files([nq, es], ["dbn", "dbn"])
    assert names == ["NQM4", "ESM4"]
    expected = [("NQM4", 0), ("ESM4", 0), ("NQM4", 1), ("ESM4", 1), ("ESM4", 2), ("NQM4", 2)]
    assert merged_order(streams, {"ESM4": 3, "NQM4": 3}) == expected
    assert dict(streams.sources) == {"NQM4": str(nq), "ESM4": str(es)}


def test_an_itch_days_chosen_stocks_replay_side_by_side(tmp_path):
    day = tmp_path / "day.itch"
    day.write_bytes(
        itch_message("R", 7, 1, "AAA")
        + itch_message("R", 9, 2, "BBB")
        + itch_message("R", 5, 3, "CCC")
        + itch_message("A", 9, 1_000, 1, "S", 5, "BBB", 200_000)
        + itch_message("A", 7, 1_000, 2, "S", 5, "AAA", 100_000)
        + itch_message("A", 5, 1_500, 3, "S", 5, "CCC", 300_000)
        + itch_message("A", 7, 2_000, 4, "B", 5, "AAA", 99_000)
        + itch_message("A", 9, 2_000, 5, "B", 5, "BBB", 199_000)
    )
    names, streams = open_files([day], ["itch"], instruments=["AAA", "9"])
    assert names == ["AAA", "BBB"]  # CCC, not chosen, is left out
    expected = [("BBB", 0), ("AAA", 0), ("AAA", 1), ("BBB", 1)]
    assert merged_order(streams, {"AAA": 2, "BBB": 2}) == expected


# ----- the context names the instrument


class TwoBooks(Strategy):
    """Buys one NQ at its ask and rests a bid in ES (the default); watches NQ trades only;
    notes what each callback names."""

    def __init__(self) -> None:
        self.seen: dict[str, object] = {}
        self.trades: list[str | None] = []
        self.fills: list[tuple[str | None, int]] = []
        self.started: list[str] = []

    def on_start(self, ctx: StrategyContext) -> None:
        self.seen["instruments"] = ctx.instruments
        ctx.subscribe("trade", instrument="NQ")

    def on_instrument_start(self, ctx: StrategyContext, instrument: str) -> None:
        self.started.append(instrument)
        if len(self.started) < 2:
            return
        nq = ctx.book("NQ")
        self.seen["nq"] = (nq.instrument, nq.tick_size, nq.best_bid, nq.best_ask)
        self.seen["es"] = (ctx.book().instrument, ctx.best_bid, ctx.best_ask)
        ctx.place_limit("NQ", "B", nq.best_ask, 1, "IOC")
        ctx.place_limit("B", 100, 2)  # the default instrument: ES

    def on_trade(self, ctx: StrategyContext, trade: Trade) -> None:
        self.trades.append(trade.instrument)

    def on_fill(self, ctx: StrategyContext, ticket: OrderTicket, fill: Any) -> None:
        self.fills.append((ticket.instrument, fill.size))
        self.seen["positions"] = dict(ctx.positions)


def test_the_context_names_the_instrument_in_queries_orders_and_callbacks():
    es = book_rows([10, 20, 30], 1)
    nq = make_columns(
        {
            "ts_ns": [15, 16, 25, 40],
            "action": [ord(a) for a in "AAAT"],
            "side": [ord(s) for s in "ABAB"],
            "price_ticks": [205, 200, 206, 200],
            "size": [3, 1, 1, 1],
            "order_id": [50, 51, 52, 0],
            "record_index": [0, 1, 2, 3],
        },
        tick_size=Decimal("0.5"),
        source="nq",
    )
    # A trade in ES takes our resting bid at 100 (behind the public 1 there).
    es_trade = make_columns(
        {
            "ts_ns": [*es.ts_ns.tolist(), 50],
            "action": [*es.action.tolist(), ord("T")],
            "side": [*es.side.tolist(), ord("B")],
            "price_ticks": [*es.price_ticks.tolist(), 100],
            "size": [*es.size.tolist(), 3],
            "order_id": [*es.order_id.tolist(), 0],
            "record_index": [0, 1, 2, 3],
        },
        tick_size=TICK,
        source="es",
    )
    strategy = TwoBooks()
    result = replay({"ES": es_trade, "NQ": nq}, strategy)
    assert strategy.seen["instruments"] == ("ES", "NQ")
    assert strategy.started == ["ES", "NQ"]
    # NQ starts after its first event (an ask alone); ES then holds its ask alone too.
    assert strategy.seen["nq"] == ("NQ", 0.5, None, 205)
    assert strategy.seen["es"] == ("ES", None, 110)
    assert strategy.trades == ["NQ"]  # ES traded too, but only NQ was watched
    filled: dict[str | None, int] = {}
    for instrument, size in strategy.fills:
        filled[instrument] = filled.get(instrument, 0) + size
    assert filled == {"ES": 2, "NQ": 1}
    assert strategy.seen["positions"] == {"ES": 2, "NQ": 1}
    assert result["NQ"].fills[0].price_ticks == 205 and result["NQ"].tick_size == 0.5
    assert result.positions() == {"ES": 2, "NQ": 1}
    assert [f.instrument for f in result.fills] == ["NQ", "ES", "ES"]  # in time order


class JoinBid(Strategy):
    """A bid at the best bid once the book is two-sided, re-sent once done."""

    subscriptions = ("top",)

    def __init__(self) -> None:
        self.order: OrderTicket | None = None

    def on_book(self, ctx: StrategyContext, update: BookUpdate) -> None:
        if self.order is not None and not self.order.is_open:
            self.order = None
        if self.order is None and update.bid_ticks is not None and update.ask_ticks is not None:
            self.order = ctx.book(update.instrument).place_limit("B", update.bid_ticks, 1)


@pytest.mark.parametrize("strategy", [JoinBestBid, QuoteAroundMid])
def test_a_one_instrument_strategy_trades_the_default_instrument_unchanged(strategy):
    # ES, the default, starts first, so that the start and the timer fall where they do
    # in a replay of ES alone.
    es = synthetic_day(3, 4_000, duration_s=30.0)
    nq = synthetic_day(4, 4_000, start_ns=es.ts_ns[0] + 10**9, duration_s=30.0)
    settings = {"entry_latency": 40_000, "report_latency": 10_000, "feed_latency": 5_000}
    alone = replay(es, strategy(timer_ns=50_000_000), **settings)
    beside = replay({"ES": es, "NQ": nq}, strategy(timer_ns=50_000_000), **settings)
    assert alone.summary.fills > 3
    # The same fills and orders as a replay of ES alone, now naming their instrument; the
    # other instrument is only replayed beside it.
    plain_fills = [dataclasses.replace(f, instrument=None) for f in beside["ES"].fills]
    assert plain_fills == list(alone.fills)
    plain_orders = [dataclasses.replace(o, instrument=None) for o in beside["ES"].orders]
    assert plain_orders == list(alone.orders)
    assert beside["ES"].summary == alone.summary
    assert beside["NQ"].fills == ()


def test_a_portfolio_with_an_instrument_never_valued_sums_pickles_and_writes(tmp_path):
    # NQ's book never has two sides and nothing trades there: its PnL curve is empty.
    one_sided = make_columns(
        {
            "ts_ns": [12, 22],
            "action": [ord("A")] * 2,
            "side": [ord("B")] * 2,
            "price_ticks": [50, 49],
            "size": [1, 1],
            "order_id": [7, 8],
            "record_index": [0, 1],
        },
        tick_size=TICK,
        source="nq",
    )
    strategy = _Elsewhere(lambda ctx: ctx.place_market("B", 1))  # buys ES's ask at 110
    result = replay({"ES": book_rows([10, 20, 30], 1), "NQ": one_sided}, strategy)
    assert len(result["NQ"].pnl_curve().ts_ns) == 0
    curve = result.pnl()
    assert curve.by_instrument["NQ"].tolist() == [0.0] * len(curve.ts_ns)
    np.testing.assert_array_equal(curve.pnl, curve.by_instrument["ES"])
    assert result.summary.fills == 1
    # The summary travels between processes (from a sweep's workers) whole.
    assert pickle.loads(pickle.dumps(result.summary)) == result.summary
    result.write_fills_csv(tmp_path / "fills.csv")
    header, line = (tmp_path / "fills.csv").read_text().splitlines()
    assert header.startswith("instrument,ts_ns,time_local,client_id,side,price_ticks,price,")
    assert line.startswith("ES,10,") and ",110,27.5,1," in line  # 110 ticks of 0.25


# ----- memory


def _chunks(seed: int, rows: int, chunk_rows: int) -> Iterator[tuple[np.ndarray, ...]]:
    """A long day made a chunk at a time: each order added and cancelled in its chunk, so
    that the book stays small whatever the day's length."""
    rng = np.random.default_rng(seed)
    start = 0
    for first in range(0, rows, chunk_rows):
        half = chunk_rows // 2
        ts = start + np.sort(rng.integers(0, 10**6, chunk_rows)).astype(np.int64)
        start = int(ts[-1]) + 1
        ids = np.arange(first, first + half, dtype=np.uint64) + 1
        side = np.where(rng.integers(0, 2, half) == 0, ord("B"), ord("A")).astype(np.uint8)
        price = np.where(
            side == ord("B"), 100 - rng.integers(0, 5, half), 101 + rng.integers(0, 5, half)
        )
        action = np.repeat(np.array([ord("A"), ord("C")], np.uint8), half)
        yield (
            ts,
            action,
            np.concatenate([side, side]),
            np.concatenate([price, price]).astype(np.int64),
            np.ones(chunk_rows, np.uint32),
            np.concatenate([ids, ids]),
        )


def _peak_bytes(rows: int) -> int:
    streams = InstrumentStreams(
        {name: _chunks(seed, rows, 2_000) for seed, name in enumerate(("ES", "NQ", "CL"))},
        chunk_rows=2_000,
    )
    tracemalloc.start()
    try:
        result = replay(streams, JoinBid(), sample_queue=False, record_marks=False)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert result.events == 3 * rows
    return peak


@pytest.mark.slow
def test_streamed_memory_is_bounded_by_the_chunks_not_the_day():
    short, long = _peak_bytes(40_000), _peak_bytes(400_000)
    # Ten times the rows: about the same peak (the chunks in flight, the small book).
    assert long < 1.5 * short + (1 << 20), (short, long)


# ----- bad input: refused in one line naming the file (or instrument) and the value


def _ticks_that_share_no_grid(tmp_path: Path, chunk_rows: int | None = None) -> None:
    """Two files of ESM4 (the fixture's symbol), on ticks of 0.25 and of 0.1."""
    first = write_dbn(
        tmp_path / "a.dbn.zst", [mbo("A", "B", "5000.25", 1, 1), mbo("A", "B", "5000.50", 1, 2)]
    )
    second = write_dbn(
        tmp_path / "b.dbn.zst", [mbo("A", "B", "5100.1", 1, 3), mbo("A", "B", "5100.2", 1, 4)]
    )
    files = [first, _later(second, 10**6)]
    _, events = open_files(files, ["dbn", "dbn"], instruments=["ESM4"], chunk_rows=chunk_rows)
    if chunk_rows is not None:  # read with the first file's tick: the second's is off it
        replay(events, Strategy())


def _later(path: Path, by_ns: int) -> Path:
    """The DBN file written by ``write_dbn`` again, its records ``by_ns`` later."""
    reader = zstandard.ZstdDecompressor().stream_reader(path.read_bytes(), read_across_frames=True)
    data = reader.read()
    cut = 8 + struct.unpack_from("<I", data, 4)[0]
    from mbo_replay.loaders.dbn_format import MBO_DTYPE

    recs = np.frombuffer(data[cut:], dtype=MBO_DTYPE).copy()
    recs["ts_recv"] += by_ns
    recs["ts_event"] += by_ns
    out = path.with_name("later-" + path.name)
    out.write_bytes(zstandard.ZstdCompressor().compress(data[:cut] + recs.tobytes()))
    return out


def _backwards(tmp_path: Path) -> None:
    nq = book_rows([5, 20, 15], 100)
    replay(
        InstrumentStreams({"ES": book_rows([10], 1), "NQ": nq}, sources={"NQ": "nq.dbn"}),
        Strategy(),
    )


def _backwards_streamed(tmp_path: Path) -> None:
    chunks = [book_rows([5, 20], 100).columns(), book_rows([15], 200).columns()]
    streams = InstrumentStreams(
        {"ES": book_rows([10], 1), "NQ": iter(chunks)}, sources={"NQ": "nq.dbn"}
    )
    replay(streams, Strategy())


def _not_held(tmp_path: Path) -> None:
    path = _dbn_file(tmp_path / "day.dbn.zst", MULTI, {"ESM4": "1", "NQM4": "2"})
    open_files([path], ["dbn"], instruments=["ESM4", "CLN4"])


def _several_unchosen(tmp_path: Path) -> None:
    path = _dbn_file(tmp_path / "day.dbn.zst", MULTI, {"ESM4": "1", "NQM4": "2"})
    open_files([path], ["dbn"])


def _undated_beside_dated(tmp_path: Path) -> None:
    dbn = _dbn_file(tmp_path / "es.dbn.zst", MULTI[1:3], {"ESM4": "1"})
    itch = tmp_path / "day.itch"
    itch.write_bytes(
        itch_message("R", 7, 1, "AAA") + itch_message("A", 7, 10, 1, "B", 5, "AAA", 100)
    )
    open_files([dbn, itch], ["dbn", "itch"])


def _one_instrument_two_formats(tmp_path: Path) -> None:
    dbn = _dbn_file(tmp_path / "es.dbn.zst", MULTI[1:3], {"AAA": "1"})
    messages, _ = write_lobster(
        tmp_path, ["34200.1,1,1,5,1000000,1"], name="AAA_2024-05-08_34200000_57600000"
    )
    open_files([dbn, messages], ["dbn", "lobster"], instruments=["AAA"])


class _Elsewhere(Strategy):
    """Calls ``call(ctx)`` at the start and keeps what it raised."""

    def __init__(self, call: Callable[[StrategyContext], object]) -> None:
        self.call = call
        self.raised: Exception | None = None

    def on_start(self, ctx: StrategyContext) -> None:
        try:
            self.call(ctx)
        except Exception as exc:
            self.raised = exc


def _raised_in_replay(call: Callable[[StrategyContext], object], names: tuple[str, ...]) -> None:
    strategy = _Elsewhere(call)
    result = replay({name: book_rows([10 + i, 20], 1) for i, name in enumerate(names)}, strategy)
    assert all(not result[name].orders for name in names)  # nothing was sent
    if strategy.raised is not None:
        raise strategy.raised


def _order_not_replayed(tmp_path: Path) -> None:
    _raised_in_replay(lambda ctx: ctx.place_limit("CLN4", "B", 100, 1), ("ESM4", "NQM4"))


def _market_order_not_replayed(tmp_path: Path) -> None:
    _raised_in_replay(lambda ctx: ctx.place_market("CLN4", "B", 1), ("ESM4", "NQM4"))


def _book_not_replayed(tmp_path: Path) -> None:
    _raised_in_replay(lambda ctx: ctx.book("CLN4"), ("ESM4",))


BAD_INPUT: dict[str, tuple[Callable[[Path], None], type[Exception], str]] = {
    "instrument-no-file-holds": (
        _not_held,
        DataFormatError,
        r"day\.dbn\.zst.*no file holds instrument 'CLN4' \(.*holds ESM4, NQM4\)",
    ),
    "several-instruments-none-chosen": (
        _several_unchosen,
        DataFormatError,
        r"day\.dbn\.zst.*holds 2 instruments \(ESM4, NQM4\); choose by --instrument",
    ),
    "ticks-that-share-no-grid": (
        _ticks_that_share_no_grid,
        DataFormatError,
        r"b\.dbn\.zst: instrument ESM4, prices: lie on a tick of 0\.1, .* tick 0\.25 of .*a\.dbn",
    ),
    "ticks-that-share-no-grid-streamed": (
        lambda tmp_path: _ticks_that_share_no_grid(tmp_path, chunk_rows=1),
        DataFormatError,
        r"b\.dbn\.zst: instrument ESM4, record 0: price 5100\.1 is not a multiple of the tick size 0\.25",
    ),
    "time-going-back": (
        _backwards,
        DataFormatError,
        r"nq\.dbn.*instrument NQ, row 2.*time 15 ns is before the time of the row before \(20 ns\)",
    ),
    "time-going-back-between-chunks": (
        _backwards_streamed,
        DataFormatError,
        r"nq\.dbn.*instrument NQ, row 2.*time 15 ns is before",
    ),
    "undated-beside-dated": (
        _undated_beside_dated,
        DataFormatError,
        r"day\.itch.*counts time from midnight.*es\.dbn\.zst counts it from a date",
    ),
    "one-instrument-two-formats": (
        _one_instrument_two_formats,
        ValueError,
        r"instrument AAA is also in .*es\.dbn\.zst, a dbn file",
    ),
    "order-for-an-instrument-not-replayed": (
        _order_not_replayed,
        ValueError,
        r"instrument 'CLN4' is not replayed \(replayed: ESM4, NQM4\)",
    ),
    "market-order-for-an-instrument-not-replayed": (
        _market_order_not_replayed,
        ValueError,
        r"instrument 'CLN4' is not replayed \(replayed: ESM4, NQM4\)",
    ),
    "book-of-an-instrument-not-replayed": (
        _book_not_replayed,
        ValueError,
        r"instrument 'CLN4' is not replayed \(replayed: ESM4\)",
    ),
}


@pytest.mark.parametrize(
    ("make", "error", "message"), list(BAD_INPUT.values()), ids=list(BAD_INPUT)
)
def test_bad_input_is_refused_naming_it(tmp_path, make, error, message):
    with pytest.raises(error, match=message) as caught:
        make(tmp_path)
    assert "\n" not in str(caught.value)
