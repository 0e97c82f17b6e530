"""Hostile input to every loader: each damaged file is refused with a DataFormatError that
names the file, the place and the problem, at once and without the memory a damaged count
asks for; a few corrupt prices do not move the inferred tick; nothing survives a reused
reference as ghost size."""

from __future__ import annotations

import pickle
import struct
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from public_book import replayed_depth

from fixtures.fixture_files import as_rows, dbn_bytes, mbo, records, write_lobster
from fixtures.fixture_files import itch_message as msg
from mbo_replay import DataFormatError, load_dbn, load_itch, load_lobster
from mbo_replay.loaders.dbn import load_dbn_python
from mbo_replay.loaders.itch import load_itch_python
from mbo_replay.loaders.lobster import load_lobster_python

INT64_MIN, INT64_MAX = np.iinfo(np.int64).min, np.iinfo(np.int64).max


def _dbn_header_count(version: int, cstr_len: int, count: int) -> bytes:
    """A v2/v3 DBN stream whose header states ``cstr_len`` and a symbol count of ``count``."""
    data = bytearray(dbn_bytes(records([mbo("A", "B", "100.00", 1, 1)]), version=version))
    struct.pack_into("<H", data, 8 + 45, cstr_len)
    struct.pack_into("<I", data, 8 + 104, count)  # after the schema-definition count
    return bytes(data)


def _many_adds(prices: list[int]) -> bytes:
    """2,000 adds on a 0.25 grid, then one add at each raw price (1e-9 units) in ``prices``."""
    rows = [mbo("A", "B", f"{100 + (i % 40) / 4:.2f}", 1, i + 1) for i in range(2000)]
    recs = records(rows + [mbo("A", "A", "1", 1, 9000 + i) for i in range(len(prices))])
    recs["price"][2000:] = prices
    return dbn_bytes(recs)


def _dbn_time_back() -> bytes:
    recs = records([mbo("A", "B", "100.00", 1, 1), mbo("A", "B", "100.25", 1, 2)])
    recs["ts_recv"][1] = 10
    return dbn_bytes(recs)


def _dbn_time_beyond_int64() -> bytes:
    recs = records([mbo("A", "B", "100.00", 1, 1), mbo("A", "B", "100.25", 1, 2)])
    recs["ts_recv"][1] = 2**63
    return dbn_bytes(recs)


def _itch(*messages: bytes) -> bytes:
    return b"".join(messages)


_ADD = msg("A", 13, 10, 1, "B", 100, "AAPL", 1_000_000)


def _itch_add(**change: object) -> bytes:
    """An add with one field replaced: ref, side or shares."""
    fields = {"ref": 1, "side": "B", "shares": 100, **change}
    return msg("A", 13, 10, fields["ref"], fields["side"], fields["shares"], "AAPL", 1_000_000)


def _lobster_many(extra: list[str]) -> list[str]:
    adds = [f"34200.{i:04d},1,{i + 1},1,{1_000_000 + (i % 30) * 100},1" for i in range(2000)]
    return adds + extra


# Each case: format, file contents (LOBSTER: message lines, orderbook rows or None, the file
# the error names), the error text after "<path>: ".
CASES: dict[str, tuple[str, object, str]] = {
    "dbn v2 symbol_cstr_len 0 with a huge count": (
        "dbn",
        _dbn_header_count(2, 0, 826_000_000),
        "header: symbol length of 0 in the metadata",
    ),
    "dbn v3 symbol count near 2^32": (
        "dbn",
        _dbn_header_count(3, 71, 2**32 - 1),
        "header: symbol count 4294967295 does not fit the 244 bytes of metadata left "
        "(at least 71 bytes each)",
    ),
    "dbn price INT64_MIN": (
        "dbn",
        _many_adds([INT64_MIN]),
        "record 2000: price -9223372036.854775808 is not a multiple of the tick size 0.25 "
        "(1 price(s) off the grid in all)",
    ),
    "dbn price INT64_MAX-1": (
        "dbn",
        _many_adds([INT64_MAX - 1]),
        "record 2000: price 9223372036.854775806 is not a multiple of the tick size 0.25 "
        "(1 price(s) off the grid in all)",
    ),
    "dbn price of 1 nano": (
        "dbn",
        _many_adds([1]),
        "record 2000: price 1E-9 is not a multiple of the tick size 0.25 "
        "(1 price(s) off the grid in all)",
    ),
    "dbn one price off the grid twice": (
        "dbn",
        _many_adds([1, 1]),
        "record 2000: price 1E-9 is not a multiple of the tick size 0.25 "
        "(2 price(s) off the grid in all)",
    ),
    "dbn ts_recv going backwards": (
        "dbn",
        _dbn_time_back(),
        "record 1: time 10 ns is before the time of the row before (1000 ns)",
    ),
    "dbn ts_recv of 2^63": (
        "dbn",
        _dbn_time_beyond_int64(),
        "record 1: ts_recv does not fit a signed 64-bit time in ns",
    ),
    "itch empty message": ("itch", b"\x00\x00", "message 0 (byte 0): empty message (length 0)"),
    "itch shares of 2^31": (
        "itch",
        _itch_add(shares=2**31),
        "message 0 (byte 0): shares 2147483648 do not fit the engine's 32-bit size "
        "(at most 2147483647)",
    ),
    "itch order reference of 2^63": (
        "itch",
        _itch_add(ref=2**63),
        "message 0 (byte 0): order reference 9223372036854775808 does not fit the engine's "
        "signed 64-bit id",
    ),
    "itch unknown side byte": (
        "itch",
        _itch_add(side="Z"),
        "message 0 (byte 0): unknown side byte b'Z' (expected b'B' or b'S')",
    ),
    "itch time going backwards": (
        "itch",
        _itch(_ADD, msg("A", 13, 5, 2, "B", 1, "AAPL", 1_000_000)),
        "message 1: time 5 ns is before the time of the row before (10 ns)",
    ),
    "lobster orderbook size of 2^31": (
        "lobster",
        (["34200.0,1,1,5,1000000,1"], [[1000100, 2**31, 1000000, 5]], "orderbook"),
        "row 0: size 2147483648 is outside 0 .. 2^31-1",
    ),
    "lobster orderbook value beyond int64": (
        "lobster",
        (["34200.0,1,1,5,1000000,1"], [[1000100, 2**64, 1000000, 5]], "orderbook"),
        "rows: not an orderbook file (",
    ),
    "lobster empty-level price on an add": (
        "lobster",
        (_lobster_many(["34201.0,1,9999,1,9999999999,-1"]), None, "messages"),
        "row 2000: price 999999.9999 is not a multiple of the tick size 0.01 "
        "(1 price(s) off the grid in all)",
    ),
    "lobster negative order id (the seed orders' ids)": (
        "lobster",
        (["34200.0,1,-1,5,1000000,1"], None, "messages"),
        "row 0: order id -1 is negative",
    ),
    "lobster time going backwards": (
        "lobster",
        (["34200.5,1,1,5,1000000,1", "34200.1,1,2,5,1000000,1"], None, "messages"),
        "row 1: time 34200100000000 ns is before the time of the row before (34200500000000 ns)",
    ),
}


def _load(
    tmp_path: Path, fmt: str, contents: object, oracle: bool = False
) -> tuple[Path, Callable[[], object]]:
    """The file and a call loading it; ``oracle``: by the Python conversion."""
    if fmt in ("dbn", "itch"):
        path = tmp_path / f"bad.{fmt}"
        path.write_bytes(contents)  # type: ignore[arg-type]
        loaders = {"dbn": (load_dbn, load_dbn_python), "itch": (load_itch, load_itch_python)}
        loader = loaders[fmt][oracle]
        return path, lambda: loader(path)
    lines, book, named = contents  # type: ignore[misc]
    message_path, book_path = write_lobster(tmp_path, lines, book, levels=1)
    orderbook = book_path if book is not None else None
    lobster = load_lobster_python if oracle else load_lobster
    return (book_path if named == "orderbook" else message_path), lambda: lobster(
        message_path, orderbook
    )


_WITH_ORACLE = [(*case, oracle) for oracle in (False, True) for case in CASES.values()]
_WITH_ORACLE_IDS = [*CASES] + [f"{name} (python)" for name in CASES]


@pytest.mark.parametrize(("fmt", "contents", "error", "oracle"), _WITH_ORACLE, ids=_WITH_ORACLE_IDS)
def test_hostile_file_is_refused_at_once_naming_file_place_and_problem(
    tmp_path: Path, fmt: str, contents: object, error: str, oracle: bool
) -> None:
    path, load = _load(tmp_path, fmt, contents, oracle)
    started = time.monotonic()
    with pytest.raises(DataFormatError) as caught:
        load()
    assert time.monotonic() - started < 10  # the damaged DBN counts took minutes to hours
    assert str(caught.value).startswith(f"{path}: {error}")
    # It crosses process boundaries whole (sweep workers raise it).
    copy = pickle.loads(pickle.dumps(caught.value))
    assert (type(copy), str(copy), copy.where) == (
        DataFormatError,
        str(caught.value),
        caught.value.where,
    )


@pytest.mark.parametrize(
    "messages",
    [
        pytest.param(
            [_ADD, msg("A", 13, 11, 1, "B", 30, "AAPL", 1_000_000)], id="add of a live reference"
        ),
        pytest.param(
            [
                _ADD,
                msg("A", 13, 11, 2, "B", 70, "AAPL", 1_000_000),
                msg("U", 13, 12, 2, 1, 30, 1_000_000),
            ],
            id="replace onto a live reference",
        ),
    ],
)
def test_itch_reference_reused_while_live_replaces_the_order_without_ghost_size(
    tmp_path: Path, messages: list[bytes]
) -> None:
    path = tmp_path / "reuse.itch"
    path.write_bytes(b"".join(messages))
    cols = load_itch(path, tick_size="0.01")
    assert cols.counts["replaced_orders"] == 1
    assert replayed_depth(cols, 5) == ([(10000, 30)], [])
    # The old order leaves by an explicit cancel before the new one comes.
    assert ("C", "B", 10000, 100, 1, len(messages) - 1) in as_rows(cols)


def test_many_instruments_are_summarised_in_the_error(tmp_path: Path) -> None:
    rows = [mbo("A", "B", "100.00", 1, i, instrument_id=1000 + i) for i in range(500)]
    path = tmp_path / "many.dbn"
    path.write_bytes(dbn_bytes(records(rows)))
    with pytest.raises(DataFormatError) as caught:
        load_dbn(path)
    text = str(caught.value)
    assert "500 instruments" in text and "and 480 more" in text and len(text) < 400


# Odd record sequences found by fuzzing that load (and replay) instead of raising.
ODD_DBN = {
    "cancel of a size-0 order with a fill waiting": [
        mbo("A", "B", "100.00", 0, 2),
        mbo("F", "B", "100.00", 3, 2, flags=0),
        mbo("C", "B", "100.00", 0, 2),
    ],
}


@pytest.mark.parametrize("rows", ODD_DBN.values(), ids=ODD_DBN.keys())
def test_odd_dbn_sequences_load(tmp_path: Path, rows: list) -> None:
    from mbo_replay.venue import replay_public

    path = tmp_path / "odd.dbn"
    path.write_bytes(dbn_bytes(records(rows)))
    replay_public(load_dbn(path))
