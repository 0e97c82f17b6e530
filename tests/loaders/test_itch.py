"""ITCH 5.0 loading: the order messages of one stock, its choice, and bad input."""

from __future__ import annotations

from pathlib import Path

import pytest
from public_book import replayed_depth

from fixtures.fixture_files import as_rows
from fixtures.fixture_files import itch_message as msg
from mbo_replay import DataFormatError, load_itch
from mbo_replay.loaders.itch import load_itch_python

AAPL, MSFT = 13, 14
DIRECTORY = [msg("R", AAPL, 1, "AAPL"), msg("R", MSFT, 1, "MSFT")]
SESSION = [
    msg("A", AAPL, 10, 1, "B", 100, "AAPL", 1_000_000),  # bid 100.00 x 100
    msg("A", AAPL, 11, 2, "B", 50, "AAPL", 1_000_000),  # behind it
    msg("A", MSFT, 12, 3, "S", 10, "MSFT", 2_000_000),  # another stock
    msg("A", AAPL, 13, 4, "S", 30, "AAPL", 1_000_100),  # ask 100.01 x 30
    msg("E", AAPL, 14, 1, 40, 77),  # executes the front order
    msg("E", AAPL, 15, 2, 5, 78),  # executes the order behind it
    msg("X", AAPL, 16, 1, 10),  # partial cancel
    msg("P", AAPL, 17, 0, "S", 9, "AAPL", 1_000_050, 79),  # hidden: no book change
    msg("U", AAPL, 18, 4, 5, 20, 1_000_200),  # replace ask 4 by 5 at 100.02 x 20
    msg("D", AAPL, 19, 2),  # delete
    msg("D", AAPL, 20, 99),  # an order never added
    msg("C", AAPL, 21, 1, 6, 80, "Y", 1_000_100),  # executes 6 at 100.01, not its price
    msg("E", AAPL, 22, 98, 1, 81),  # an order never added
]


def write(tmp_path: Path, messages: list[bytes]) -> Path:
    path = tmp_path / "session.itch"
    path.write_bytes(b"".join(messages))
    return path


def test_order_messages_of_the_chosen_stock_become_the_venue_actions(tmp_path: Path) -> None:
    cols = load_itch(write(tmp_path, DIRECTORY + SESSION), stock="AAPL", tick_size="0.01")
    assert as_rows(cols) == [
        ("A", "B", 10000, 100, 1, 2),
        ("A", "B", 10000, 50, 2, 3),
        ("A", "A", 10001, 30, 4, 5),
        ("E", "B", 10000, 40, 1, 6),
        ("E", "B", 10000, 5, 2, 7),
        ("C", "B", 10000, 10, 1, 8),
        ("C", "A", 10001, 30, 4, 10),
        ("A", "A", 10002, 20, 5, 10),
        ("C", "B", 10000, 45, 2, 11),
        ("E", "B", 10001, 6, 1, 13),
    ]
    assert cols.ts_ns.tolist()[:2] == [10, 11]
    assert (cols.instrument_id, cols.symbol) == (AAPL, "AAPL")
    assert dict(cols.counts) == {
        "executions": 3,
        "hidden_executions": 1,
        "unknown_order_events": 2,
    }
    assert replayed_depth(cols, 5) == ([(10000, 44)], [(10002, 20)])


def test_stock_can_be_chosen_by_locate(tmp_path: Path) -> None:
    cols = load_itch(write(tmp_path, SESSION), locate=MSFT)
    assert (cols.order_id.tolist(), cols.price_ticks.tolist(), str(cols.tick_size)) == (
        [3],
        [1],
        "200",
    )


ERROR_CASES = {
    "several stocks": (
        DIRECTORY + SESSION,
        {},
        "messages: orders of several stocks (locates 13 (AAPL), 14 (MSFT)); "
        "choose one by stock or locate",
    ),
    "unknown symbol": (
        DIRECTORY + SESSION,
        {"stock": "TSLA"},
        "stock directory: no stock 'TSLA' (symbols: AAPL, MSFT)",
    ),
    "truncated message": (
        [*SESSION[:2], SESSION[2][:-3]],
        {"locate": AAPL},
        "message 2 (byte 76): truncated: 33 of 36 bytes",
    ),
    "message of the wrong length": (
        [SESSION[0], b"\x00\x05D\x00\x0d\x00\x00"],
        {"locate": AAPL},
        "message 1 (byte 38): type 'D' message of 5 bytes (expected 19)",
    ),
    "unknown message type": (
        [SESSION[0], b"\x00\x03Z\x00\x0d"],
        {"locate": AAPL},
        "message 1 (byte 38): unknown message type byte 0x5A",
    ),
    "empty message": (
        [SESSION[0], b"\x00\x00", SESSION[1]],
        {"locate": AAPL},
        "message 1 (byte 38): empty message (length 0)",
    ),
    "shares beyond 32 bits": (
        [SESSION[0], msg("A", AAPL, 12, 9, "S", 2**31, "AAPL", 1_000_000)],
        {"locate": AAPL},
        "message 1 (byte 38): shares 2147483648 do not fit the engine's 32-bit size "
        "(at most 2147483647)",
    ),
    "reference beyond 63 bits": (
        [msg("A", AAPL, 12, 2**63, "S", 1, "AAPL", 1_000_000)],
        {"locate": AAPL},
        "message 0 (byte 0): order reference 9223372036854775808 does not fit the engine's "
        "signed 64-bit id",
    ),
    "price off the tick grid": (
        [SESSION[0], msg("A", AAPL, 12, 9, "S", 1, "AAPL", 1_000_150)],
        {"locate": AAPL, "tick_size": "0.01"},
        "message 1: price 100.015 is not a multiple of the tick size 0.01 "
        "(1 price(s) off the grid in all)",
    ),
    "every row of an order off the tick grid counted": (
        [
            SESSION[0],
            msg("A", AAPL, 12, 9, "S", 10, "AAPL", 1_000_150),
            msg("E", AAPL, 13, 9, 2, 90),
            msg("C", AAPL, 14, 9, 2, 91, "Y", 1_000_100),  # at a price on the grid
            msg("X", AAPL, 15, 9, 1),
            msg("D", AAPL, 16, 1),
            msg("U", AAPL, 17, 9, 10, 5, 1_000_100),
        ],
        {"locate": AAPL, "tick_size": "0.01"},
        "message 1: price 100.015 is not a multiple of the tick size 0.01 "
        "(4 price(s) off the grid in all)",
    ),
}


@pytest.mark.parametrize("loader", [load_itch, load_itch_python], ids=["native", "python"])
@pytest.mark.parametrize(
    ("messages", "options", "error"), ERROR_CASES.values(), ids=ERROR_CASES.keys()
)
def test_bad_input_is_refused_naming_file_message_and_problem(
    tmp_path: Path, loader, messages: list[bytes], options: dict, error: str
) -> None:
    path = write(tmp_path, messages)
    with pytest.raises(DataFormatError) as caught:
        loader(path, **options)
    assert str(caught.value) == f"{path}: {error}"
