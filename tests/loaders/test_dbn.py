"""DBN MBO loading: decoding, the conversion of the venue's records, and bad input."""

from __future__ import annotations

import struct
from decimal import Decimal
from pathlib import Path

import numpy as np
import pytest
import zstandard
from public_book import compare_dbn, replayed_depth

from fixtures.fixture_files import (
    ES_FILE,
    INSTRUMENT,
    SYMBOL,
    Row,
    as_rows,
    dbn_bytes,
    mbo,
    needs_shared_data,
    records,
    write_dbn,
)
from mbo_replay import DataFormatError, load_dbn
from mbo_replay.loaders.dbn import load_dbn_python
from mbo_replay.loaders.dbn_format import iter_dbn_records, read_dbn


def converted(path: Path, **options: object) -> list[Row]:
    return as_rows(load_dbn(path, tick_size="0.25", **options))  # type: ignore[arg-type]


# Each case: records of one instrument (price text, flags 0x80 unless given), the rows they
# must become, and the public book's depth after them.
CONVERSION_CASES = {
    "adds cancels modifies pass through": (
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("A", "A", "100.25", 4, 2),
            mbo("C", "B", "100.00", 2, 1),
            mbo("M", "A", "100.50", 4, 2),
            mbo("C", "A", "100.50", 1, 2),
        ],
        [
            ("A", "B", 400, 5, 1, 0),
            ("A", "A", 401, 4, 2, 1),
            ("C", "B", 400, 2, 1, 2),
            ("M", "A", 402, 4, 2, 3),
            ("C", "A", 402, 1, 2, 4),
        ],
        ([(400, 3)], [(402, 3)]),
    ),
    "full fill behind the queue front: an execute at the cancel, cancel not applied again": (
        [
            mbo("A", "A", "100.25", 3, 1),
            mbo("A", "A", "100.25", 5, 2),
            mbo("T", "B", "100.25", 5, 99, flags=0),
            mbo("F", "A", "100.25", 5, 2, flags=0),
            mbo("C", "A", "100.25", 5, 2),
        ],
        [("A", "A", 401, 3, 1, 0), ("A", "A", 401, 5, 2, 1), ("E", "A", 401, 5, 2, 4)],
        ([], [(401, 3)]),
    ),
    "partial fill: an execute at the modify, modify not applied again": (
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("T", "A", "100.00", 2, 99, flags=0),
            mbo("F", "B", "100.00", 2, 1, flags=0),
            mbo("M", "B", "100.00", 3, 1),
        ],
        [("A", "B", 400, 5, 1, 0), ("E", "B", 400, 2, 1, 3)],
        ([(400, 3)], []),
    ),
    "trade without aggressor side: the execute takes the side of the filled order": (
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("T", "N", "100.00", 5, 0, flags=0),
            mbo("F", "N", "100.00", 5, 1, flags=0),
            mbo("C", "N", "100.00", 5, 1),
        ],
        [("A", "B", 400, 5, 1, 0), ("E", "B", 400, 5, 1, 3)],
        ([], []),
    ),
    "another order's cancel between a fill and its modify passes through": (
        # As CME Globex reports it: the fill of order 2 comes first, then the cancel of order
        # 1 ahead of it, then the modify of the partly filled order 2.
        [
            mbo("A", "A", "100.25", 1, 1),
            mbo("A", "A", "100.25", 10, 2),
            mbo("T", "B", "100.25", 1, 99, flags=0),
            mbo("F", "A", "100.25", 1, 2, flags=0),
            mbo("C", "A", "100.25", 1, 1, flags=0),
            mbo("M", "A", "100.25", 9, 2),
        ],
        [
            ("A", "A", 401, 1, 1, 0),
            ("A", "A", 401, 10, 2, 1),
            ("C", "A", 401, 1, 1, 4),
            ("E", "A", 401, 1, 2, 5),
        ],
        ([], [(401, 9)]),
    ),
    "fill and cancel of the rest in one cancel": (
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("F", "B", "100.00", 2, 1, flags=0),
            mbo("C", "B", "100.00", 5, 1),
        ],
        [("A", "B", 400, 5, 1, 0), ("E", "B", 400, 2, 1, 2), ("C", "B", 400, 3, 1, 2)],
        ([], []),
    ),
    "a fill without a price is at the order's; one at another price is the aggressor's own": (
        [
            mbo("A", "A", "100.25", 5, 1),
            mbo("F", "A", None, 2, 1, flags=0),
            mbo("F", "A", "100.50", 1, 1, flags=0),
            mbo("M", "A", "100.25", 2, 1),
        ],
        [("A", "A", 401, 5, 1, 0), ("E", "A", 401, 2, 1, 3), ("X", "A", 402, 1, 1, 3)],
        ([], [(401, 2)]),
    ),
    "partial fill whose modify also moves the order: execute, then the move": (
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("F", "B", "100.00", 2, 1, flags=0),
            mbo("M", "B", "99.75", 3, 1),
        ],
        [("A", "B", 400, 5, 1, 0), ("E", "B", 400, 2, 1, 2), ("M", "B", 399, 3, 1, 2)],
        ([(399, 3)], []),
    ),
    "full fill whose modify gives a new size: execute, then an add": (
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("F", "B", "100.00", 5, 1, flags=0),
            mbo("M", "B", "100.00", 3, 1),
        ],
        [("A", "B", 400, 5, 1, 0), ("E", "B", 400, 5, 1, 2), ("A", "B", 400, 3, 1, 2)],
        ([(400, 3)], []),
    ),
    "clear is one clear row": (
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("A", "A", "100.25", 4, 2),
            mbo("R", "N", None, 0, 0),
            mbo("A", "B", "99.75", 1, 3),
        ],
        [
            ("A", "B", 400, 5, 1, 0),
            ("A", "A", 401, 4, 2, 1),
            ("R", "N", 0, 0, 0, 2),
            ("A", "B", 399, 1, 3, 3),
        ],
        ([(399, 1)], []),
    ),
    "size increase goes to the back of the queue": (
        [
            mbo("A", "B", "100.00", 2, 1),
            mbo("A", "B", "100.00", 2, 2),
            mbo("M", "B", "100.00", 5, 1),
        ],
        [
            ("A", "B", 400, 2, 1, 0),
            ("A", "B", 400, 2, 2, 1),
            ("C", "B", 400, 2, 1, 2),
            ("A", "B", 400, 5, 1, 2),
        ],
        ([(400, 7)], []),
    ),
    "size decrease keeps its place": (
        [mbo("A", "B", "100.00", 5, 1), mbo("M", "B", "100.00", 2, 1)],
        [("A", "B", 400, 5, 1, 0), ("M", "B", 400, 2, 1, 1)],
        ([(400, 2)], []),
    ),
    "modify of an unknown order adds it": (
        [mbo("M", "A", "100.25", 3, 7)],
        [("M", "A", 401, 3, 7, 0)],
        ([], [(401, 3)]),
    ),
    "cancel of an unknown order is dropped, its fill is still an execute": (
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("C", "B", "100.00", 5, 8),
            mbo("F", "B", "100.00", 1, 9, flags=0),
            mbo("C", "B", "100.00", 1, 9),
            mbo("F", "N", "100.00", 1, 10, flags=0),
            mbo("F", "B", None, 1, 11),
        ],
        [("A", "B", 400, 5, 1, 0), ("E", "B", 400, 1, 9, 2)],
        ([(400, 5)], []),
    ),
    "id reused while live replaces the order": (
        [mbo("A", "B", "100.00", 5, 1), mbo("A", "B", "99.75", 2, 1)],
        [("A", "B", 400, 5, 1, 0), ("A", "B", 399, 2, 1, 1)],
        ([(399, 2)], []),
    ),
    "orders without a price are skipped, a cancel without one uses the order's level": (
        [mbo("A", "B", None, 5, 1), mbo("A", "B", "100.00", 5, 2), mbo("C", "B", None, 1, 2)],
        [("A", "B", 400, 5, 2, 1), ("C", "B", 400, 1, 2, 2)],
        ([(400, 4)], []),
    ),
}


@pytest.mark.parametrize(
    ("rows", "expected", "depth"), CONVERSION_CASES.values(), ids=CONVERSION_CASES.keys()
)
def test_conversion(tmp_path: Path, rows: list, expected: list[Row], depth: tuple) -> None:
    path = write_dbn(tmp_path / "case.mbo.dbn.zst", rows)
    assert converted(path) == expected
    assert replayed_depth(load_dbn(path, tick_size="0.25")) == depth


@pytest.mark.parametrize("loader", [load_dbn, load_dbn_python], ids=["native", "python"])
def test_an_execution_takes_its_fill_records_time_never_going_back(tmp_path: Path, loader) -> None:
    # Record i is received at 1000 + i. The fill at 1001 becomes an execute at the Modify
    # (1003); the add of another order came between them, at 1002, so the execute takes that.
    path = write_dbn(
        tmp_path / "stamps.dbn",
        [
            mbo("A", "B", "100.00", 5, 1),
            mbo("F", "B", "100.00", 2, 1, flags=0),
            mbo("A", "A", "101.00", 1, 2, flags=0),
            mbo("M", "B", "100.00", 3, 1),
            # An ask moved down to 100 trades as the aggressor; its fill (1006) comes out at
            # its cancel, after the execute of the bid (stamped 1007): it takes 1007.
            mbo("A", "A", "101.00", 4, 1_000),
            mbo("T", "A", "100.00", 1, 1_000, flags=0),
            mbo("F", "A", "100.00", 1, 1_000, flags=0),
            mbo("F", "B", "100.00", 1, 1, flags=0),
            mbo("C", "B", "100.00", 1, 1, flags=0),
            mbo("C", "A", "101.00", 1, 1_000),
        ],
        zstd=False,
    )
    cols = loader(path, tick_size="0.25")
    assert [(chr(a), int(t)) for a, t in zip(cols.action, cols.ts_ns, strict=True)] == [
        ("A", 1000),
        ("A", 1002),
        ("E", 1002),
        ("A", 1004),
        ("E", 1007),
        ("X", 1007),
    ]


def test_size_increase_can_keep_priority(tmp_path: Path) -> None:
    rows = [
        mbo("A", "B", "100.00", 2, 1),
        mbo("A", "B", "100.00", 2, 2),
        mbo("M", "B", "100.00", 5, 1),
    ]
    path = write_dbn(tmp_path / "keep.dbn", rows, zstd=False)
    assert converted(path, size_increase_keeps_priority=True)[-1] == ("M", "B", 400, 5, 1, 2)


def test_counts_name_what_was_converted_and_what_was_dropped(tmp_path: Path) -> None:
    rows = [
        mbo("A", "B", "100.00", 5, 1),
        mbo("A", "B", None, 5, 2),  # no price
        mbo("A", "B", "100.00", 4, 1),  # replaces order 1
        mbo("M", "B", "100.00", 6, 1),  # grows: requeued
        mbo("T", "A", "100.00", 2, 0, flags=0),
        mbo("F", "B", "100.00", 2, 1),  # its Modify never comes
        mbo("C", "B", "100.00", 1, 3),  # unknown order
        mbo("R", "N", None, 0, 0),  # order 1 is still live
    ]
    cols = load_dbn(write_dbn(tmp_path / "counts.dbn.zst", rows), tick_size="0.25")
    assert dict(cols.counts) == {
        "undefined_price_orders": 1,
        "replaced_orders": 1,
        "size_increases_requeued": 1,
        "trades": 1,
        "fills": 1,
        "unmatched_fills": 1,
        "unknown_order_events": 1,
        "clears": 1,
        "cleared_orders": 1,
    }
    assert "E" not in {chr(a) for a in cols.action.tolist()}


@needs_shared_data
@pytest.mark.parametrize("time_field", ["ts_recv", "ts_event"], ids=["ts_recv", "ts_event"])
def test_shared_sample_replays_to_the_venue_book_at_every_event_end(time_field: str) -> None:
    result = compare_dbn(ES_FILE, time_field=time_field)
    assert (result.checked, result.mismatches, result.unknown_rows) == (185, 0, 0)
    cols = result.columns
    assert (cols.instrument_id, cols.symbol, str(cols.tick_size)) == (5602, "ESM4", "0.25")
    assert (cols.counts["fills"], cols.counts["clears"]) == (5, 1)
    assert "unmatched_fills" not in cols.counts
    # Records 13724-13727: the fill of order 6413245567872 (second in its queue) is reported
    # before the cancel of the order ahead of it, 6413245567573, in the same venue event;
    # the execute lands after that cancel, at the modify.
    at = {
        r: (chr(a), o)
        for r, a, o in zip(
            cols.record_index.tolist(), cols.action.tolist(), cols.order_id.tolist(), strict=True
        )
        if r in (13726, 13727)
    }
    assert at == {13726: ("C", 6413245567573), 13727: ("E", 6413245567872)}


@pytest.mark.parametrize("version", [1, 2, 3], ids=["v1", "v2", "v3"])
@pytest.mark.parametrize("zstd", [True, False], ids=["zst", "raw"])
def test_versions_and_compression_decode_alike(tmp_path: Path, version: int, zstd: bool) -> None:
    rows = [mbo("A", "B", "100.00", 5, 1), mbo("A", "A", "100.25", 4, 2)]
    cols = load_dbn(write_dbn(tmp_path / "v.dbn", rows, version=version, zstd=zstd))
    assert (cols.instrument_id, cols.symbol, cols.tick_size) == (
        INSTRUMENT,
        SYMBOL,
        Decimal("0.25"),
    )
    assert cols.price_ticks.tolist() == [400, 401]
    assert cols.ts_ns.tolist() == [1000, 1001]


def test_ts_out_records_are_read(tmp_path: Path) -> None:
    dtype = np.dtype([*records([]).dtype.descr, ("ts_out", "<u8")])
    recs = records([mbo("A", "B", "100.00", 5, 1)], dtype=dtype)
    recs["length"] = 16
    path = tmp_path / "live.dbn"
    path.write_bytes(dbn_bytes(recs, version=2, ts_out=True))
    assert load_dbn(path, tick_size="0.25").price_ticks.tolist() == [400]


def test_time_field_chooses_the_engine_clock(tmp_path: Path) -> None:
    path = write_dbn(tmp_path / "t.dbn.zst", [mbo("A", "B", "100.00", 5, 1)])
    assert load_dbn(path).ts_ns.tolist() == [1000]
    assert load_dbn(path, time_field="ts_event").ts_ns.tolist() == [500]


def test_columns_have_the_engine_dtypes_and_are_read_only(tmp_path: Path) -> None:
    cols = load_dbn(write_dbn(tmp_path / "d.dbn.zst", [mbo("A", "B", "100.00", 5, 1)]))
    formats = [memoryview(c).format for c in cols.columns()]
    assert formats == ["q", "B", "B", "q", "i", "q"]
    assert not any(c.flags.writeable for c in (*cols.columns(), cols.record_index))
    assert len(cols) == 1


def test_tick_size_is_inferred_from_the_book_prices(tmp_path: Path) -> None:
    rows = [
        mbo("A", "B", "100.00", 1, 1),
        mbo("A", "B", "100.50", 1, 2),
        mbo("A", "B", "101.25", 1, 3),
        mbo("T", "A", "100.10", 1, 0),
    ]
    cols = load_dbn(write_dbn(tmp_path / "tick.dbn.zst", rows))
    assert cols.tick_size == Decimal("0.25")
    assert cols.price_ticks.tolist() == [400, 402, 405]


def test_one_instrument_is_chosen_by_id(tmp_path: Path) -> None:
    rows = [
        mbo("A", "B", "100.00", 5, 1, instrument_id=7),
        mbo("A", "B", "100.25", 4, 2),
        mbo("A", "A", "101.00", 3, 3, instrument_id=7),
    ]
    path = write_dbn(tmp_path / "two.dbn.zst", rows)
    cols = load_dbn(path, instrument_id=7, tick_size="0.25")
    assert cols.record_index.tolist() == [0, 2]
    assert cols.order_id.tolist() == [1, 3]


def _truncated_zstd(path: Path) -> None:
    data = path.read_bytes()
    path.write_bytes(data[:-7])


def _corrupt_zstd(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def _raw(data: bytes):
    return lambda path: path.write_bytes(data)


_GOOD = [
    mbo("A", "B", "100.00", 5, 1),
    mbo("A", "B", "100.25", 5, 2),
    mbo("C", "B", "100.00", 5, 1),
]

# Each case: how to spoil a good file, the error text after "<path>: ".
ERROR_CASES = {
    "truncated record": (
        _raw(dbn_bytes(records(_GOOD))[:-10]),
        "record 2: truncated: the last record has 46 of 56 bytes",
    ),
    "truncated zstd stream": (_truncated_zstd, "zstd frame 1: truncated compressed stream"),
    "corrupt zstd stream": (_corrupt_zstd, "zstd frame 1: corrupt data (zstd decompressor error: "),
    "not DBN": (_raw(b"PK\x03\x04 zip"), "header: not a DBN file (no 'DBN' signature)"),
    "unknown version": (
        _raw(b"DBN\x04" + dbn_bytes(records(_GOOD))[4:]),
        "header: unsupported DBN version 4 (supported: 1, 2, 3)",
    ),
    "unknown schema": (
        _raw(dbn_bytes(records(_GOOD), schema=1)),
        "header: unsupported schema 1 (only MBO, schema 0)",
    ),
    "truncated metadata": (
        _raw(dbn_bytes(records(_GOOD))[:60]),
        "header: truncated metadata (52 of 198 bytes)",
    ),
    "other record type": (
        _raw(dbn_bytes(records(_GOOD[:1]).tobytes() + bytes([14, 0x17]) + bytes(54))),
        "record 1: record type 0x17 of 56 bytes where an MBO record (type 0xA0, 56 bytes) "
        "was expected",
    ),
    "symbol length 0 (the symbol lists would cost no bytes)": (
        _raw((lambda d: d[:53] + b"\0\0" + d[55:])(dbn_bytes(records(_GOOD), version=2))),
        "header: symbol length of 0 in the metadata",
    ),
    "several instruments": (
        _raw(dbn_bytes(records([*_GOOD, mbo("A", "B", "1", 1, 9, instrument_id=11)]))),
        "records: the file holds 2 instruments (ids 11, 5602); choose one by instrument_id",
    ),
    "price off the tick grid": (
        _raw(dbn_bytes(records([*_GOOD, mbo("A", "A", "100.30", 1, 9)]))),
        "record 3: price 100.3 is not a multiple of the tick size 0.25 "
        "(1 price(s) off the grid in all)",
    ),
    "fill price off the tick grid": (
        _raw(dbn_bytes(records([*_GOOD, mbo("F", "B", "100.10", 1, 2)]))),
        "record 3: price 100.1 is not a multiple of the tick size 0.25 "
        "(1 price(s) off the grid in all)",
    ),
    "unknown action": (
        _raw(dbn_bytes(records([*_GOOD, mbo("X", "B", "100.00", 1, 9)]))),
        "record 3: unknown action byte 88 (expected one of A C M R T F N)",
    ),
    "add without a side": (
        _raw(dbn_bytes(records([mbo("A", "N", "100.00", 1, 9)]))),
        "record 0: an Add or Modify with side N cannot be placed on the book",
    ),
    "size beyond 32 bits": (
        _raw(dbn_bytes(records([mbo("A", "B", "100.00", 2**31, 9)]))),
        "record 0: size does not fit the engine's 32-bit size (at most 2147483647)",
    ),
}


@pytest.mark.parametrize("loader", [load_dbn, load_dbn_python], ids=["native", "python"])
@pytest.mark.parametrize(("spoil", "message"), ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_bad_input_is_refused_naming_file_place_and_problem(
    tmp_path: Path, loader, spoil, message: str
) -> None:
    path = write_dbn(tmp_path / "bad.mbo.dbn.zst", _GOOD)
    spoil(path)
    with pytest.raises(DataFormatError) as caught:
        loader(path, tick_size="0.25")
    # The decompressor's own words about a corrupt stream vary with the damage.
    assert str(caught.value) == f"{path}: {message}" or (
        message.endswith(": ") and str(caught.value).startswith(f"{path}: {message}")
    )


@pytest.mark.parametrize(("block", "zstd"), [(1, True), (2, False), (5, True)])
def test_records_read_in_blocks_join_to_the_file(tmp_path: Path, block: int, zstd: bool) -> None:
    path = write_dbn(tmp_path / "good.mbo.dbn", _GOOD, zstd=zstd)
    blocks = list(iter_dbn_records(path, block))
    assert [len(b) for b in blocks] == [min(block, 3 - i) for i in range(0, 3, block)]
    np.testing.assert_array_equal(np.concatenate(blocks), read_dbn(path).records)


_FRAMING_FAULTS = [
    "truncated record",
    "truncated zstd stream",
    "corrupt zstd stream",
    "not DBN",
    "unknown version",
    "unknown schema",
    "truncated metadata",
    "other record type",
]


@pytest.mark.parametrize("case", _FRAMING_FAULTS)
def test_records_read_in_blocks_are_refused_as_the_whole_file(tmp_path: Path, case: str) -> None:
    spoil, message = ERROR_CASES[case]
    path = write_dbn(tmp_path / "bad.mbo.dbn.zst", _GOOD)
    spoil(path)
    with pytest.raises(DataFormatError) as caught:
        list(iter_dbn_records(path, 1))  # a record a block: the file's record numbers
    assert str(caught.value) == f"{path}: {message}" or (
        message.endswith(": ") and str(caught.value).startswith(f"{path}: {message}")
    )


@pytest.mark.parametrize(
    ("instrument", "message"),
    [
        (None, "the file holds 2 instruments (ids 7, 5602); choose one by instrument_id"),
        (8, "no records of instrument 8 (ids 7, 5602)"),
    ],
    ids=["no choice", "absent id"],
)
def test_instrument_choice_errors_list_the_ids(tmp_path: Path, instrument, message: str) -> None:
    rows = [mbo("A", "B", "100.00", 5, 1, instrument_id=7), mbo("A", "B", "100.25", 4, 2)]
    path = write_dbn(tmp_path / "two.dbn.zst", rows)
    with pytest.raises(DataFormatError, match=message.replace("(", r"\(").replace(")", r"\)")):
        load_dbn(path, instrument_id=instrument)


@pytest.mark.parametrize(
    ("tick", "message"),
    [
        ("0", "tick size '0' must be positive and a multiple of 1/1000000000"),
        ("1e-10", "tick size '1e-10' must be positive and a multiple of 1/1000000000"),
        ("abc", "tick size 'abc' is not a number"),
    ],
    ids=["zero", "finer than the price unit", "not a number"],
)
def test_bad_tick_size_is_refused(tmp_path: Path, tick: str, message: str) -> None:
    path = write_dbn(tmp_path / "t.dbn.zst", _GOOD)
    with pytest.raises(ValueError) as caught:
        load_dbn(path, tick_size=tick)
    assert str(caught.value) == message


def test_metadata_frame_and_records_frame_may_also_be_one_frame(tmp_path: Path) -> None:
    path = tmp_path / "one-frame.dbn.zst"
    path.write_bytes(zstandard.ZstdCompressor().compress(dbn_bytes(records(_GOOD))))
    assert len(load_dbn(path)) == 3
    assert struct.unpack_from("<I", dbn_bytes(records([])), 4) == (198,)
