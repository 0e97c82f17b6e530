"""The native DBN, ITCH and LOBSTER readers against the Python conversions they replace:
identical columns, counts, tick and symbol on the shared samples and on generated files
(whole and in chunks), the same errors, and the bounds only a streaming reader can keep."""

from __future__ import annotations

import struct
import tempfile
import warnings
from pathlib import Path

import numpy as np
import pytest
import zstandard
from hypothesis import given
from hypothesis import strategies as st
from test_dbn_random import OPS, venue_session

from fixtures.fixture_files import (
    LOBSTER_STEM,
    SHARED_DATA,
    dbn_bytes,
    mbo,
    needs_shared_data,
    records,
    write_dbn,
    write_lobster,
    write_lobster_levels,
)
from fixtures.fixture_files import itch_message as msg
from mbo_replay import DataFormatError
from mbo_replay.loaders.dbn import MOST_HELD_ROWS, iter_dbn, load_dbn, load_dbn_python
from mbo_replay.loaders.events import EventColumns
from mbo_replay.loaders.itch import iter_itch, load_itch, load_itch_python, load_itch_stocks
from mbo_replay.loaders.lobster import iter_lobster, load_lobster, load_lobster_python

_COLUMNS = ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index")


def assert_same(native: EventColumns, python: EventColumns) -> None:
    for name in _COLUMNS:
        np.testing.assert_array_equal(getattr(native, name), getattr(python, name), err_msg=name)
    described = ("tick_size", "source", "instrument_id", "symbol", "timezone", "session_start_ns")
    assert [getattr(native, n) for n in described] == [getattr(python, n) for n in described]
    assert dict(native.counts) == dict(python.counts)
    assert native.warnings == python.warnings


def outcome(load, path: Path, **options):
    """The columns a loader returns, or the text of the DataFormatError it raises."""
    try:
        with warnings.catch_warnings():  # numpy's on an empty orderbook file, read by the oracle
            warnings.filterwarnings("ignore", "loadtxt: input contained no data")
            return load(path, **options)
    except DataFormatError as error:
        return str(error)


def assert_same_outcome(native, python) -> None:
    assert type(native) is type(python), (native, python)
    if isinstance(native, str):
        assert native == python
    else:
        assert_same(native, python)


def joined(chunks: list[EventColumns]) -> dict[str, np.ndarray]:
    return {n: np.concatenate([getattr(c, n) for c in chunks]) for n in _COLUMNS}


@needs_shared_data
@pytest.mark.parametrize("time_field", ["ts_recv", "ts_event"])
@pytest.mark.parametrize("path", sorted((SHARED_DATA / "dbn").glob("*.dbn*")), ids=lambda p: p.name)
def test_shared_dbn_samples_convert_as_the_python_conversion(path: Path, time_field: str) -> None:
    native = load_dbn(path, time_field=time_field)
    assert_same(native, load_dbn_python(path, time_field=time_field))
    chunks = list(iter_dbn(path, time_field=time_field, chunk_rows=997))
    whole = joined(chunks) if chunks else {n: getattr(native, n)[:0] for n in _COLUMNS}
    for name in _COLUMNS:
        np.testing.assert_array_equal(whole[name], getattr(native, name))
    if chunks:
        assert dict(chunks[-1].counts) == dict(native.counts)


PRICES = [None, "100.00", "100.25", "100.50"]
# Records no venue would send in this order: every action on a few ids, sizes from 0,
# prices missing, venue events ending anywhere. They reach the conversion's odd paths.
RAW_RECORDS = st.lists(
    st.tuples(
        st.sampled_from("AAACCMMFFTRN"),
        st.sampled_from("ABN"),
        st.sampled_from(PRICES),
        st.integers(0, 5),
        st.integers(1, 4),
        st.booleans(),
    ),
    max_size=40,
)


@given(OPS, RAW_RECORDS, st.booleans(), st.integers(1, 9))
def test_generated_dbn_files_convert_as_the_python_conversion(
    ops, raw, keeps_priority: bool, chunk_rows: int
) -> None:
    rows = venue_session(ops) + [
        mbo(a, "B" if a in "AM" and s == "N" else s, p, z, i, flags=0x80 if last else 0)
        for a, s, p, z, i, last in raw
    ]
    options = {"tick_size": "0.25", "size_increase_keeps_priority": keeps_priority}
    with tempfile.TemporaryDirectory() as folder:
        path = write_dbn(Path(folder) / "generated.dbn.zst", rows)
        inferred = {**options, "tick_size": None}
        assert_same_outcome(
            outcome(load_dbn, path, **inferred), outcome(load_dbn_python, path, **inferred)
        )
        native = outcome(load_dbn, path, **options)
        assert_same_outcome(native, outcome(load_dbn_python, path, **options))
        if isinstance(native, EventColumns) and len(native):
            chunks = list(iter_dbn(path, chunk_rows=chunk_rows, **options))
            assert all(len(c) >= chunk_rows for c in chunks[:-1])
            for name, column in joined(chunks).items():
                np.testing.assert_array_equal(column, getattr(native, name))


STOCKS = (13, 14)
ITCH_OPS = st.lists(
    st.tuples(
        st.sampled_from("AAAFEECXXDUUPSH"),
        st.sampled_from(STOCKS),
        st.integers(1, 12),  # order reference: repeats, and some never added
        st.integers(0, 300),  # shares
        st.sampled_from([1_000_000, 1_000_100, 1_000_200, 1_000_050]),
    ),
    max_size=60,
)


def itch_session(ops) -> bytes:
    out = [msg("R", 13, 0, "AAPL"), msg("R", 14, 0, "MSFT")]
    for t, (kind, locate, ref, shares, price) in enumerate(ops, start=1):
        if kind in "AF":  # F carries the attribution after the fields A has
            body = msg("A", locate, t, ref, "B" if shares % 2 else "S", shares, "AAPL", price)
            if kind == "F":
                body = struct.pack(">H", 40) + b"F" + body[3:] + b"MPID"
            out.append(body)
        elif kind == "E":
            out.append(msg("E", locate, t, ref, shares, t))
        elif kind == "C":
            out.append(msg("C", locate, t, ref, shares, t, "Y", price))
        elif kind == "X":
            out.append(msg("X", locate, t, ref, shares))
        elif kind == "D":
            out.append(msg("D", locate, t, ref))
        elif kind == "U":
            out.append(msg("U", locate, t, ref, ref + 100, shares, price))
        elif kind == "S":  # a system event (locate 0), now and then an unknown code
            out.append(msg("S", 0, t, "OSQMECOSQMEZ"[ref - 1]))
        elif kind == "H":  # a trading action, now and then an unknown state
            out.append(msg("H", locate, t, "AAPL", "HPQTTTTQHPTZ"[ref - 1]))
        else:
            out.append(msg("P", locate, t, ref, "B", shares, "AAPL", price, t))
    return b"".join(out)


@given(ITCH_OPS, st.sampled_from([{"stock": "AAPL"}, {"locate": 14}, {}]), st.integers(1, 9))
def test_generated_itch_files_convert_as_the_python_conversion(ops, choice, chunk_rows) -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "generated.itch"
        path.write_bytes(itch_session(ops))
        for tick in (None, "0.01"):
            native = outcome(load_itch, path, tick_size=tick, **choice)
            assert_same_outcome(native, outcome(load_itch_python, path, tick_size=tick, **choice))
        if isinstance(native, EventColumns) and len(native):
            chunks = list(iter_itch(path, tick_size="0.01", chunk_rows=chunk_rows, **choice))
            for name, column in joined(chunks).items():
                np.testing.assert_array_equal(column, getattr(native, name))
            assert chunks[-1].symbol == native.symbol


@pytest.mark.parametrize("seed", range(12))
def test_inferred_tick_passes_over_the_same_few_outliers(tmp_path: Path, seed: int) -> None:
    """Prices on one of several grids with 0 to 4 strays among 2,000 to 4,000 order records
    (1 in 1,000 may stray): the tick, or the stray refused, is the Python conversion's."""
    rng = np.random.default_rng(seed)
    count = int(rng.integers(2_000, 4_000))
    tick = int(rng.choice([1, 5, 25, 100, 250])) * 10**7
    recs = records([mbo("A", "B", "100.00", 1, i + 1) for i in range(count)])
    recs["price"] = rng.integers(9_000, 9_050, count) * tick
    strays = rng.choice(count, int(rng.integers(0, 5)), replace=False)
    recs["price"][strays] += rng.integers(1, tick, len(strays))
    path = tmp_path / "strays.dbn"
    path.write_bytes(dbn_bytes(recs))
    assert_same_outcome(outcome(load_dbn, path), outcome(load_dbn_python, path))


@given(ITCH_OPS, st.sampled_from([None, "0.01"]))
def test_all_stocks_in_one_pass_convert_as_each_stock_alone(ops, tick) -> None:
    """Each stock of the one pass is what the Python conversion gives for it alone; an error
    is the one some stock alone raises."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "generated.itch"
        path.write_bytes(itch_session(ops))
        alone = {n: outcome(load_itch_python, path, locate=n, tick_size=tick) for n in STOCKS}
        together = outcome(load_itch_stocks, path, tick_size=tick)
        if isinstance(together, str):
            assert together in alone.values()
            return
        assert set(together) == {
            n for n in STOCKS if any(o[1] == n and o[0] in "AFECXDUP" for o in ops)
        }
        for locate, columns in together.items():
            assert_same_outcome(columns, alone[locate])


def _long_itch_session(damage: str) -> bytes:
    """About 45,000 messages of both stocks (some 1.4 MB: the native reader's 1 MiB buffer is
    refilled and its blocks of messages end everywhere), damaged past the first MiB."""
    rng = np.random.default_rng(3)
    count = 45_000
    ops = list(
        zip(
            rng.choice(list("AAAAFEECXXDDUP"), count).tolist(),
            rng.choice(STOCKS, count, p=[0.9, 0.1]).tolist(),
            rng.integers(1, 3_000, count).tolist(),
            rng.integers(0, 300, count).tolist(),
            (rng.integers(9_000, 9_050, count) * 100).tolist(),
            strict=True,
        )
    )
    late = count * 4 // 5
    if damage in ("price off the tick", "unknown side"):
        ops[late] = ("A", 13, 99_999, 10, 1_000_001 if damage == "price off the tick" else 900_000)
    data = itch_session(ops)
    offsets = []  # of each message
    at = 0
    while at < len(data):
        offsets.append(at)
        at += 2 + int.from_bytes(data[at : at + 2], "big")
    cut = offsets[late]
    if damage == "unknown type":
        return data[:cut] + b"\x00\x0cZ" + bytes(11) + data[cut:]
    if damage == "time going backwards":
        return data[:cut] + msg("D", 13, 5, ops[late - 1][2]) + data[cut:]
    if damage == "truncated":
        return data[:-3]
    if damage == "unknown side":  # of the add made above (the session opens with 2 messages)
        side = offsets[late + 2] + 2 + 19
        return data[:side] + b"Q" + data[side + 1 :]
    return data


@pytest.mark.parametrize(
    "damage",
    [
        "none",
        "unknown type",
        "unknown side",
        "time going backwards",
        "price off the tick",
        "truncated",
    ],
)
def test_long_itch_files_convert_as_the_python_conversion(tmp_path: Path, damage: str) -> None:
    path = tmp_path / "long.itch"
    path.write_bytes(_long_itch_session(damage))
    for tick in (None, "0.01"):
        native = outcome(load_itch, path, locate=13, tick_size=tick)
        assert_same_outcome(native, outcome(load_itch_python, path, locate=13, tick_size=tick))
    together = outcome(load_itch_stocks, path)
    alone = {n: outcome(load_itch_python, path, locate=n) for n in STOCKS}
    if isinstance(together, str):
        assert together in alone.values()
    else:
        for locate, columns in together.items():
            assert_same_outcome(columns, alone[locate])
    if isinstance(native, EventColumns):
        chunks = list(iter_itch(path, locate=13, tick_size="0.01", chunk_rows=1_001))
        assert all(1_001 <= len(c) <= 1_003 for c in chunks[:-1])  # a message gives 1 to 3 rows
        for name, column in joined(chunks).items():
            np.testing.assert_array_equal(column, getattr(native, name))
        # The tick inferred from the first chunk, then applied to the rest, as if given.
        inferred = list(iter_itch(path, locate=13, chunk_rows=1_001))
        given = list(iter_itch(path, locate=13, tick_size=inferred[0].tick_size, chunk_rows=1_001))
        for name, column in joined(inferred).items():
            np.testing.assert_array_equal(column, joined(given)[name])


def test_fill_of_an_order_of_size_zero_then_its_cancel(tmp_path: Path) -> None:
    """Once a crash of the Python conversion: the fill's execute empties the order first."""
    rows = [
        mbo("A", "B", "100.00", 0, 1),
        mbo("F", "B", "100.00", 2, 1, flags=0),
        mbo("C", "B", "100.00", 2, 1),
    ]
    path = write_dbn(tmp_path / "zero.dbn.zst", rows)
    native = load_dbn(path, tick_size="0.25")
    assert_same(native, load_dbn_python(path, tick_size="0.25"))
    assert [chr(a) for a in native.action] == ["A", "C"]


MANY_FILLS = [mbo("A", "B", "100.00", 40, 1)] + [
    mbo("F", "B", "100.00", 1, 1, flags=0) for _ in range(12)
]


@pytest.mark.parametrize(
    "closing",
    [mbo("C", "B", "100.00", 40, 1), mbo("M", "B", "100.25", 30, 1)],
    ids=["cancel", "modify"],
)
@pytest.mark.parametrize("chunk_rows", [1, 3, 1 << 20], ids=["1 row", "3 rows", "whole"])
def test_one_record_of_many_rows_converts_as_the_python_conversion(
    tmp_path: Path, closing: dict[str, object], chunk_rows: int
) -> None:
    """A cancel or modify closing twelve fills gives thirteen or more rows at once."""
    path = write_dbn(tmp_path / "fills.dbn.zst", [*MANY_FILLS, closing])
    python = load_dbn_python(path, tick_size="0.25")
    assert len(python) > 13
    chunks = list(iter_dbn(path, tick_size="0.25", chunk_rows=chunk_rows))
    for name, column in joined(chunks).items():
        np.testing.assert_array_equal(column, getattr(python, name), err_msg=name)


def order_lives(orders: int) -> list[dict[str, object]]:
    """Each order added, part filled and cancelled in one event, moved, then cancelled."""
    rows = []
    for i in range(1, orders + 1):
        side, price = ("B", "100.00") if i % 2 else ("A", "100.25")
        rows += [
            mbo("A", side, price, 9, i),
            mbo("F", side, price, 2, i, flags=0),
            mbo("C", side, price, 2, i),
            mbo("M", side, "100.50" if i % 3 else price, 7, i),
            mbo("C", side, None, 7, i),
        ]
    return rows


@pytest.mark.parametrize("zstd", [True, False], ids=["zstd", "plain"])
def test_file_of_many_read_blocks_converts_as_the_python_conversion(
    tmp_path: Path, zstd: bool
) -> None:
    """Over 5 MB of records: records cut by the reader's blocks, chunks ending mid-block."""
    path = write_dbn(tmp_path / "long.dbn", order_lives(20_000), zstd=zstd)
    assert path.stat().st_size > (5 << 20) or zstd
    native = load_dbn(path)
    assert_same(native, load_dbn_python(path))
    for name, column in joined(list(iter_dbn(path, chunk_rows=4099))).items():
        np.testing.assert_array_equal(column, getattr(native, name), err_msg=name)


def _zstd(data: bytes) -> bytes:
    return zstandard.ZstdCompressor().compress(data)


GOOD = [mbo("A", "B", "100.00", 5, 1), mbo("A", "A", "100.25", 5, 2)]


def test_foreign_record_is_named_where_it_stands(tmp_path: Path) -> None:
    body = records(GOOD * 5_000).tobytes()
    spoilt = body[: 56 * 7_000] + bytes([16, 0x15]) + body[56 * 7_000 + 2 :]
    path = tmp_path / "foreign.dbn.zst"
    path.write_bytes(_zstd(dbn_bytes(spoilt)))
    with pytest.raises(DataFormatError, match=r"record 7000: record type 0x15 of 64 bytes"):
        load_dbn(path)


@pytest.mark.parametrize(
    ("content", "where", "problem"),
    [
        (  # a valid header, then a run of zeros: refused at the first record
            lambda: dbn_bytes(b"") + bytes(100 << 20),
            "record 0",
            "record type 0x00 of 0 bytes where an MBO record",
        ),
        (  # valid, identical records beyond any real file's compression ratio
            lambda: dbn_bytes(records([mbo("A", "B", "100.00", 5, 1)]).tobytes() * 1_300_000),
            "zstd frame 0",
            "times its compressed size",
        ),
        (  # a metadata length that asks for 4 GiB
            lambda: b"DBN\x01" + struct.pack("<I", 2**32 - 1) + bytes(200),
            "header",
            "metadata of 4294967295 bytes is beyond the 256 MiB this reader accepts",
        ),
    ],
    ids=["zeros after the header", "ratio beyond 1000", "huge metadata length"],
)
@pytest.mark.parametrize("load", [load_dbn, load_dbn_python], ids=["native", "python"])
def test_hostile_input_is_refused_early(
    tmp_path: Path, load, content, where: str, problem: str
) -> None:
    path = tmp_path / "bomb.dbn.zst"
    path.write_bytes(_zstd(content()))
    if load is load_dbn_python:
        # The Python conversion decompresses the whole file before it decodes a record, and
        # reads the metadata it holds.
        where, problem = {
            "record 0": ("zstd frame 0", "times its compressed size"),
            "header": ("header", "truncated metadata (200 of 4294967295 bytes)"),
        }.get(where, (where, problem))
    with pytest.raises(DataFormatError) as caught:
        load(path)
    assert caught.value.where == where and problem in caught.value.problem


def test_chunks_refuse_a_price_off_the_tick_of_the_first_chunk(tmp_path: Path) -> None:
    # A trade first: the venue matches from the start, so no opening stretch is held back
    # and the first chunk's records are the first four.
    rows = [
        mbo("T", "N", "100.00", 1, 0),
        *(mbo("A", "B", "100.00", 1, i) for i in range(1, 5)),
        mbo("A", "A", "100.25", 1, 9),
    ]
    path = write_dbn(tmp_path / "late.dbn.zst", rows)
    assert str(load_dbn(path).tick_size) == "0.25"
    chunks = iter_dbn(path, chunk_rows=4)
    assert str(next(chunks).tick_size) == "100"
    with pytest.raises(DataFormatError, match="record 5: price 100.25 is not a multiple of"):
        next(chunks)


def test_chunks_meet_a_second_instrument_when_the_file_ends(tmp_path: Path) -> None:
    rows = [*GOOD, mbo("A", "B", "100.00", 1, 3, instrument_id=9)]
    path = write_dbn(tmp_path / "two.dbn.zst", rows)
    with pytest.raises(DataFormatError, match=r"holds 2 instruments \(ids 9, 5602\)"):
        list(iter_dbn(path, chunk_rows=1))


@needs_shared_data
@pytest.mark.parametrize("levels", [1, 2, 5, 10, None], ids=["1", "2", "5", "10", "no orderbook"])
def test_shared_lobster_sample_converts_as_the_python_conversion(tmp_path: Path, levels) -> None:
    if levels is None:
        messages, book = Path(LOBSTER_STEM + "message_10.csv"), None
    elif levels == 10:
        messages, book = (
            Path(LOBSTER_STEM + "message_10.csv"),
            Path(LOBSTER_STEM + "orderbook_10.csv"),
        )
    else:
        messages, book = write_lobster_levels(tmp_path, levels)
    assert_same(load_lobster(messages, book), load_lobster_python(messages, book))


LOBSTER_PRICES = [1_000_000, 1_000_100, 1_000_200, 1_000_300]
LOBSTER_ROWS = st.lists(
    st.tuples(
        st.sampled_from([1, 1, 1, 2, 3, 3, 4, 4, 5, 6, 7]),
        st.integers(1, 6),  # order id: repeats, and some never added
        st.integers(0, 4),  # size
        st.sampled_from(LOBSTER_PRICES),
        st.sampled_from([1, -1]),
        # the orderbook row after it: per level, ask and bid price and size (0: empty)
        st.lists(
            # now and then a price off the 0.01 tick, counted in the error with every repeat
            st.tuples(st.sampled_from([*LOBSTER_PRICES * 4, 1_000_050]), st.integers(0, 6)),
            min_size=4,
            max_size=4,
        ),
    ),
    max_size=30,
)


def streamed(messages: Path, orderbook: Path | None, chunk_rows: int, **options):
    """What the chunks of ``iter_lobster`` join to, as ``outcome`` gives a whole load: the
    columns (with the last chunk's tick, counts and warnings), or the error's text."""
    try:
        chunks = list(iter_lobster(messages, orderbook, chunk_rows=chunk_rows, **options))
    except DataFormatError as error:
        return str(error)
    if not chunks:
        return None
    last = chunks[-1]
    return EventColumns(
        **joined(chunks),
        tick_size=last.tick_size,
        source=last.source,
        counts=last.counts,
        warnings=last.warnings,
        timezone=last.timezone,
    )


@needs_shared_data
@pytest.mark.parametrize("levels", [1, 5, 10, None], ids=["1", "5", "10", "no orderbook"])
def test_shared_lobster_sample_in_chunks_joins_to_the_whole_file(tmp_path: Path, levels) -> None:
    messages = Path(LOBSTER_STEM + "message_10.csv")
    book = None if levels is None else Path(LOBSTER_STEM + "orderbook_10.csv")
    if levels is not None and levels < 10:
        messages, book = write_lobster_levels(tmp_path, levels)
    whole = load_lobster(messages, book)
    for chunk_rows in (1, 3, 64):  # the tick given: a row or two cannot show it
        assert_same(streamed(messages, book, chunk_rows, tick_size="0.01"), whole)
    assert_same(streamed(messages, book, 1 << 20), whole)  # inferred from the one chunk


@given(
    LOBSTER_ROWS,
    st.sampled_from([1, 2]),
    st.booleans(),
    st.sampled_from([None, "0.01"]),
    st.integers(1, 9),
)
def test_generated_lobster_files_convert_as_the_python_conversion(
    rows, levels: int, with_book: bool, tick, chunk_rows: int
) -> None:
    """Messages on a few ids and orderbook rows that agree with them or not: every path of
    the seeding and of the corrections, or the same error; in chunks (the tick given), the
    same rows or the same error."""
    # A halt's price is its phase (-1, 0, 1); now and then one that is not, refused.
    lines = [
        f"{34200 + t}.5,{k},{i},{z},{[-1, 0, 1, 1, 2][i % 5] if k == 7 else p},{d}"
        for t, (k, i, z, p, d, _) in enumerate(rows)
    ]
    book = [[v for level in shown[: 2 * levels] for v in level] for *_, shown in rows]
    with tempfile.TemporaryDirectory() as folder:
        messages, book_path = write_lobster(
            Path(folder), lines, book if with_book else None, levels=levels
        )
        orderbook = book_path if with_book else None
        native = outcome(load_lobster, messages, orderbook_path=orderbook, tick_size=tick)
        assert_same_outcome(
            native, outcome(load_lobster_python, messages, orderbook_path=orderbook, tick_size=tick)
        )
        if tick is not None:
            chunked = streamed(messages, orderbook, chunk_rows, tick_size=tick)
            if chunked is None:  # no chunk at all: no rows and nothing counted
                assert isinstance(native, EventColumns) and not len(native) and not native.counts
            else:
                assert_same_outcome(chunked, native)


@pytest.mark.parametrize(
    ("text", "book"),
    [
        ("34200.5,1,1,5,1000000,1\n\n\n  \n", None),  # blank lines at the end
        ("34200.5,1,1,5,1000000,1\r\n34201,3,1,5,1000000,1\r\n", None),
        ("34200.5,1,1,5,1000000,1\n \n34201,3,1,5,1000000,1", None),  # a blank row inside
        ("34200.5,1, 1_0 ,5,1000000,1", None),
        ("34200.5,1,x'y,5,1000000,1", None),
        ("34200.5,1,\x01\xff,5,1000000,1", None),
        ("34200.5,1,99999999999999999999,5,1000000,1", None),
        ("9999999999.5,1,1,5,1000000,1", None),
        (" 34200.5 ,1,1,5,1000000,1,extra", None),
        ("34200.,1,1,5,1000000,1", None),
        # Either side of the lengths a line is read in one pass at: whole seconds, decimals,
        # digits of an integer; signs, a seventh and an eighth column.
        ("999999999.123456789,1,1,5,1000000,1\n1000000000.5,1,2,5,1000000,1", None),
        ("34200.1234567891,1,1,5,1000000,1", None),
        (".5,1,1,5,1000000,1", None),
        ("34200,1,123456789012345678,5,1000000,1\n34201,1,1234567890123456789,5,1000000,1", None),
        ("34200.5,1,9223372036854775808,5,1000000,1", None),
        ("34200.5,1,1,5,-9223372036854775808,1", None),
        ("34200.5,+1,1,5,1000000,1\n34200.5,1,-0,5,1000000,-1,x", None),
        ("34200.5,1,1,5,1000000,-0", None),
        ("34200.5,1,1,5,1000000,1,x,y", None),
        ("34200.5,1,1,5,1000000,1", "1000100,5,1000000,5\n\n# note\n"),
        ("34200.5,1,1,5,1000000,1", "1000100,5,1000000,5\n1000100,5,1000000,5"),
        ("34200.5,1,1,5,1000000,1\n34201,3,1,5,1000000,1", "1000100,5,1000000,5"),
        ("34200.5,1,1,5,1000000,1", ""),
        ("34200.5,1,1,5,1000000,1", "1000100,5,1000000"),
        ("34200.5,1,1,5,1000000,1", "1000100,5,x,5"),
        # Orderbook rows read only where they differ from the row before: fields that grow,
        # shrink or shift, long and signed ones, a row that goes wrong after the first.
        (
            "34200.5,1,1,5,1000000,1\n34201,1,2,10,1000000,1\n34202,3,2,10,1000000,1\n"
            "34203,1,3,1,1000200,-1\n34204,3,3,1,1000200,-1",
            "1000100,5,1000000,5,1000200,10,999900,10\n1000100,5,1000000,15,1000200,10,999900,10\n"
            "1000100,5,1000000,5,1000200,1,999900,10\n1000100,5,1000000,5,1000200,11,999900,1\n"
            "1000100,5,1000000,5,9999999999,0,-9999999999,0",
        ),
        (
            "34200.5,1,1,5,1000000,1\n34201,3,1,5,1000000,1",
            "1000100,5,1000000,5\n1000100,5,1000000",
        ),
        (
            "34200.5,1,1,5,1000000,1\n34201,3,1,5,1000000,1",
            "1000100,5,1000000,5\n1000100,5,1000000,5,7",
        ),
        (
            "34200.5,1,1,5,1000000,1\n34201,3,1,5,1000000,1",
            "1000100,5,1000000,5\n1000100,-5,1000000,0",
        ),
        (
            "34200.5,1,1,5,1000000,1\n34201,3,1,5,1000000,1",
            "1000100,5,1000000,5\n1000100,5,1000000,2147483648",
        ),
        (
            "34200.5,1,1,5,1000000,1\n34201,3,1,5,1000000,1",
            "1000100,5,1000000,5\n# note\n1000100,6,1000000,0",
        ),
        (
            "34200.5,1,1,5,1000000,1\n34201,3,1,5,1000000,1",
            "1000100,5,1000000,5\n1000100,5x,1000000,5",
        ),
    ],
)
def test_lobster_text_edges_read_as_the_python_conversion(tmp_path: Path, text: str, book) -> None:
    messages = tmp_path / "T_2024-01-02_1_2_message_1.csv"
    messages.write_bytes(text.encode("latin-1"))
    orderbook = None
    if book is not None:
        orderbook = tmp_path / "T_2024-01-02_1_2_orderbook_1.csv"
        orderbook.write_text(book)
    native = outcome(load_lobster, messages, orderbook_path=orderbook)
    python = outcome(load_lobster_python, messages, orderbook_path=orderbook)
    if isinstance(python, str) and "not an orderbook file (" in python:  # numpy's own words
        assert isinstance(native, str) and native.split("(")[0] == python.split("(")[0]
    else:
        assert_same_outcome(native, python)


@pytest.mark.parametrize("bad_row", [1, 9, 20])
def test_lobster_reader_reports_the_first_bad_row_though_it_parses_ahead(
    tmp_path: Path, bad_row: int
) -> None:
    # The native reader parses a few lines ahead of the one it converts: a line it cannot
    # parse must not be reported before a fault of an earlier row (the Python conversion,
    # parsing the whole file first, names the unparseable line instead).
    lines = [f"{34200 + i},1,{i + 1},5,1000000,1" for i in range(30)]
    lines[bad_row - 1] = f"{34200 + bad_row - 1},9,{bad_row},5,1000000,1"  # unknown type
    lines[bad_row + 2] = "not,a,message"
    messages = tmp_path / "T_2024-01-02_1_2_message_1.csv"
    messages.write_text("\n".join(lines))
    assert outcome(load_lobster, messages).endswith(f"row {bad_row - 1}: unknown message type 9")


def _adds(count: int) -> tuple[list[str], list[list[int]]]:
    """``count`` adds of 5 at one bid price, and the 1-level orderbook rows after each."""
    lines = [f"{34200 + i},1,{i + 1},5,1000000,1" for i in range(count)]
    book = [[9_999_999_999, 0, 1_000_000, 5 * (i + 1)] for i in range(count)]
    return lines, book


def _fault(kind: str, lines: list[str], book: list[list[int]]) -> None:
    if kind == "unparseable":
        lines[12] = "34212,1,x,5,1000000,1"
    elif kind == "unknown type":
        lines[12] = "34212,9,13,5,1000000,1"
    elif kind == "time backwards":
        lines[12] = "34100,1,13,5,1000000,1"
    elif kind == "orderbook size":
        book[12][3] = -1
    elif kind == "price off the tick":
        lines[12] = "34212,1,13,5,1000050,1"
    elif kind == "orderbook rows missing":
        del book[25:]
    else:  # orderbook row 0 shows less than message 0 added
        book[0][3] = 4


@pytest.mark.parametrize("chunk_rows", [1, 5])
@pytest.mark.parametrize(
    ("kind", "row"),
    [
        ("unparseable", 12),
        ("unknown type", 12),
        ("time backwards", 12),
        ("orderbook size", 12),
        ("price off the tick", 12),
        ("orderbook rows missing", 25),  # where the orderbook file ends
        ("seed", 0),
    ],
)
def test_lobster_chunks_raise_the_whole_files_error_at_its_chunk(
    tmp_path: Path, kind: str, row: int, chunk_rows: int
) -> None:
    """The chunks before the one holding the fault come out whole; that one raises what
    load_lobster raises (a price off the tick once the files are read: the error counts
    them all; the seed, before any chunk)."""
    lines, book = _adds(30)
    good = load_lobster(*write_lobster(tmp_path, lines, book, levels=1), tick_size="0.01")
    _fault(kind, lines, book)
    messages, orderbook = write_lobster(tmp_path, lines, book, levels=1)
    expected = outcome(load_lobster, messages, orderbook_path=orderbook, tick_size="0.01")
    assert isinstance(expected, str)
    taken: list[EventColumns] = []
    with pytest.raises(DataFormatError) as caught:
        for chunk in iter_lobster(messages, orderbook, tick_size="0.01", chunk_rows=chunk_rows):
            taken.append(chunk)
    assert str(caught.value) == expected
    assert len(taken) == row // chunk_rows
    before = good.record_index < row // chunk_rows * chunk_rows  # one row per message here
    got = joined(taken) if taken else {name: getattr(good, name)[:0] for name in _COLUMNS}
    for name in _COLUMNS:
        np.testing.assert_array_equal(got[name], getattr(good, name)[before], err_msg=name)


def test_lobster_chunks_refuse_a_price_off_the_tick_of_the_first_chunk(tmp_path: Path) -> None:
    lines = [f"{34200 + i},1,{i + 1},5,1000000,1" for i in range(4)] + ["34204,1,9,5,1000100,1"]
    messages, _ = write_lobster(tmp_path, lines)
    assert str(load_lobster(messages).tick_size) == "0.01"
    chunks = iter_lobster(messages, chunk_rows=4)
    assert str(next(chunks).tick_size) == "100"
    with pytest.raises(DataFormatError, match="row 4: price 100.01 is not a multiple of"):
        next(chunks)


def test_lobster_chunks_count_the_messages_after_the_last_row(tmp_path: Path) -> None:
    lines = ["34200,1,1,5,1000000,1", "34201,5,0,3,1000000,1", "34202,6,0,2,1000000,1"]
    messages, _ = write_lobster(tmp_path, lines)
    chunks = list(iter_lobster(messages, chunk_rows=1))
    assert [len(c) for c in chunks] == [1, 0]
    assert dict(chunks[-1].counts) == dict(load_lobster(messages).counts)
    assert chunks[-1].counts["cross_trades"] == 1


def test_dbn_and_itch_chunks_count_the_records_after_the_last_row(tmp_path: Path) -> None:
    """A cancel and an execution of orders never added, after the last row: the stream's last
    chunk (without rows) counts them, as the whole-file loaders do."""
    itch = tmp_path / "tail.itch"
    itch.write_bytes(
        msg("A", 1, 5_000, 1, "B", 3, "X", 100) + msg("D", 1, 6_000, 99) + msg("X", 1, 7_000, 98, 1)
    )
    dbn = write_dbn(  # a trade first: no opening stretch held back
        tmp_path / "tail.dbn.zst",
        [
            mbo("T", "N", "100.25", 1, 0),
            mbo("A", "B", "100.25", 1, 1),
            mbo("C", "B", "100.25", 1, 55),
        ],
    )
    for chunks, whole, unknown in (
        (list(iter_itch(itch, locate=1, chunk_rows=1)), load_itch(itch, locate=1), 2),
        (list(iter_dbn(dbn, chunk_rows=1)), load_dbn(dbn), 1),
    ):
        assert [len(c) for c in chunks] == [1, 0]
        assert dict(chunks[-1].counts) == dict(whole.counts)
        assert chunks[-1].counts["unknown_order_events"] == unknown


def test_an_opening_stretch_is_held_back_no_longer_than_its_bound(tmp_path: Path) -> None:
    """A day whose first trade comes after more rows than the reader holds back: the stretch
    is taken to be open (no phase row) once it has held MOST_HELD_ROWS rows, and its rows
    still come out in the chunks asked for. A crossed book after that is not a pre-open."""
    count = MOST_HELD_ROWS + 10
    one = records([mbo("A", "B", "100.00", 1, 1)])
    recs = np.zeros(count + 1, dtype=one.dtype)
    for name in one.dtype.names:
        recs[name] = one[name][0]
    recs["order_id"] = np.arange(1, count + 2)
    recs["ts_recv"] = 1_000 + np.arange(count + 1)
    recs["side"][-1] = ord("A")  # at the bid's price: locked, once the stretch was decided
    path = tmp_path / "long.dbn"
    path.write_bytes(dbn_bytes(recs))
    whole = load_dbn(path, tick_size="0.25")
    assert len(whole) == count + 1 and not (whole.action == ord("P")).any()
    assert "inferred_pre_opens" not in whole.counts
    sizes = [len(c) for c in iter_dbn(path, tick_size="0.25", chunk_rows=300_000)]
    assert sizes == [300_000, 300_000, 300_000, count + 1 - 900_000]
