"""LOBSTER loading: exact times, the message types, seeding a mid-session book, the book
made to show what the orderbook file shows at any depth, and bad input."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
from public_book import compare_lobster, replayed_depth

from fixtures.fixture_files import (
    LOBSTER_STEM,
    Row,
    as_rows,
    needs_shared_data,
    write_lobster,
    write_lobster_levels,
)
from mbo_replay import DataFormatError, load_lobster
from mbo_replay.loaders.lobster import (
    iter_orderbook,
    load_lobster_python,
    parse_time_ns,
    read_orderbook,
)


def rows_of(message_path: Path, book_path: Path | None = None) -> list[Row]:
    return as_rows(load_lobster(message_path, book_path, tick_size="0.01"))


def check(message_path: Path, book_path: Path):
    return compare_lobster(message_path, book_path, tick_size="0.01")


@pytest.mark.parametrize(
    ("text", "ns"),
    [
        ("34200.004241176", 34_200_004_241_176),
        ("34200.00426064", 34_200_004_260_640),
        ("34200.1", 34_200_100_000_000),
        ("34200", 34_200_000_000_000),
        ("0.000000001", 1),
        ("57599.999999999", 57_599_999_999_999),
    ],
    ids=["9 decimals", "8 decimals", "1 decimal", "no decimals", "1 ns", "last ns of the day"],
)
def test_time_text_is_parsed_exactly(text: str, ns: int) -> None:
    assert parse_time_ns(text) == ns


@pytest.mark.parametrize(
    "text",
    ["34200.0000000001", "-1.5", "1e3", "", "34200.", ".5", "3\uff14200.0"],
    ids=["10 decimals", "negative", "exponent", "empty", "dot only", "no whole part", "non-ascii"],
)
def test_bad_time_text_is_refused(text: str) -> None:
    with pytest.raises(ValueError, match="is not seconds with at most 9 decimals"):
        parse_time_ns(text)


def test_message_types_become_the_venue_actions(tmp_path: Path) -> None:
    messages, _ = write_lobster(
        tmp_path,
        [
            "34200.1,1,11,100,1000000,1",  # add bid 100.00 x 100
            "34200.15,1,13,60,1000000,1",  # add bid 100.00 x 60, behind it
            "34200.2,1,12,50,1000100,-1",  # add ask 100.01 x 50
            "34200.3,2,11,30,1000000,1",  # partial cancel of 30
            "34200.4,4,13,20,1000000,1",  # visible execution of 20 of the second bid
            "34200.5,5,0,7,1000050,-1",  # hidden execution: book unchanged
            "34200.6,6,0,9,1000050,1",  # cross trade: book unchanged
            "34200.7,7,-1,0,-1,-1",  # halt
            "34200.8,3,12,50,1000100,-1",  # delete
        ],
    )
    assert rows_of(messages) == [
        ("A", "B", 10000, 100, 11, 0),
        ("A", "B", 10000, 60, 13, 1),
        ("A", "A", 10001, 50, 12, 2),
        ("C", "B", 10000, 30, 11, 3),
        ("E", "B", 10000, 20, 13, 4),
        ("P", "H", 0, 0, 0, 7),  # the halt's phase row
        ("C", "A", 10001, 50, 12, 8),
    ]
    cols = load_lobster(messages)
    assert dict(cols.counts) == {
        "executions": 1,
        "hidden_executions": 1,
        "cross_trades": 1,
        "halts": 1,
    }
    assert replayed_depth(cols) == ([(10000, 110)], [])


def test_unknown_ids_without_a_seed_drop_cancels_and_keep_executions(tmp_path: Path) -> None:
    messages, _ = write_lobster(
        tmp_path,
        ["1.0,1,11,10,1000000,1", "2.0,3,99,10,1000000,1", "3.0,4,98,4,1000100,-1"],
    )
    assert rows_of(messages) == [("A", "B", 10000, 10, 11, 0), ("E", "A", 10001, 4, 98, 2)]
    counts = load_lobster(messages).counts
    assert (counts["unknown_order_events"], counts["executions"]) == (2, 1)


def test_id_reused_while_live_replaces_the_order(tmp_path: Path) -> None:
    messages, _ = write_lobster(tmp_path, ["1.0,1,11,10,1000000,1", "2.0,1,11,4,1000100,-1"])
    assert rows_of(messages) == [("A", "B", 10000, 10, 11, 0), ("A", "A", 10001, 4, 11, 1)]
    cols = load_lobster(messages, tick_size="0.01")
    assert cols.counts["replaced_orders"] == 1
    assert replayed_depth(cols) == ([], [(10001, 4)])


def test_mid_session_book_is_seeded_from_row_0_minus_message_0(tmp_path: Path) -> None:
    # Message 0 deletes 50 of an order resting from before the file starts.
    messages, book = write_lobster(
        tmp_path,
        ["34200.1,3,5,50,999900,1", "34200.2,4,6,20,999900,1"],
        [
            [1000100, 5, 999900, 100, 1000200, 7, 999800, 30],
            [1000100, 5, 999900, 80, 1000200, 7, 999800, 30],
        ],
    )
    assert rows_of(messages, book) == [
        ("A", "A", 10001, 5, -1, -1),
        ("A", "A", 10002, 7, -2, -1),
        ("A", "B", 9999, 150, -3, -1),
        ("A", "B", 9998, 30, -4, -1),
        ("C", "B", 9999, 50, -3, 0),
        ("E", "B", 9999, 20, -3, 1),
    ]
    result = check(messages, book)
    assert (result.checked, result.mismatches, result.unknown_rows) == (2, 0, 0)


# Each case, one level deep: message lines, orderbook rows, the rows the loader ends with, and
# the counts of what the corrections did. The ask side stays at 100.05 x 5 (a seed order).
CORRECTION_CASES = {
    # When the best bid leaves, the next one shows with a size no message gave (its orders
    # were entered while it lay beyond the file's depth): a synthetic order of its own.
    "unseen size is a synthetic order": (
        ["1.0,1,11,100,1000000,1", "2.0,3,11,100,1000000,1", "3.0,4,77,10,999900,1"],
        [[1000500, 5, 1000000, 100], [1000500, 5, 999900, 40], [1000500, 5, 999900, 30]],
        [("C", "B", 10000, 100, 11, 1), ("A", "B", 9999, 40, -2, 1), ("E", "B", 9999, 10, -2, 2)],
        {"level_corrections": 1, "unseen_size_orders": 1},
    ),
    # The bid at 100.00 (orders of 3 and 4) lay beyond the depth while 5 of it went
    # unseen: no order holds exactly 5, so the back of the queue gives it.
    "surplus from the back of the queue": (
        [
            "1.0,1,11,3,1000000,1",
            "2.0,1,12,4,1000000,1",
            "3.0,1,13,1,1000100,1",
            "4.0,3,13,1,1000100,1",
        ],
        [
            [1000500, 5, 1000000, 3],
            [1000500, 5, 1000000, 7],
            [1000500, 5, 1000100, 1],
            [1000500, 5, 1000000, 2],
        ],
        [("C", "B", 10001, 1, 13, 3), ("C", "B", 10000, 4, 12, 3), ("C", "B", 10000, 1, 11, 3)],
        {"level_corrections": 1, "unseen_removals": 2},
    ),
    # Orders of 4, 2 and 4 at 100.00; 2 went unseen: the order of exactly 2 is taken, and
    # the orders around it keep their places.
    "surplus that is one order's size takes that order": (
        [
            "1.0,1,11,4,1000000,1",
            "1.5,1,12,2,1000000,1",
            "2.0,1,13,4,1000000,1",
            "3.0,1,14,1,1000100,1",
            "4.0,3,14,1,1000100,1",
            "5.0,4,11,4,1000000,1",
        ],
        [
            [1000500, 5, 1000000, 4],
            [1000500, 5, 1000000, 6],
            [1000500, 5, 1000000, 10],
            [1000500, 5, 1000100, 1],
            [1000500, 5, 1000000, 8],
            [1000500, 5, 1000000, 4],
        ],
        [("C", "B", 10001, 1, 14, 4), ("C", "B", 10000, 2, 12, 4), ("E", "B", 10000, 4, 11, 5)],
        {"level_corrections": 1, "unseen_removals": 1},
    ),
    # Two orders of 4 at 100.00, one cancelled unseen; the correction takes the wrong one
    # (12). The venue's later delete of 12 is then already done, and the order that stayed
    # (11) goes when the book shows the level empty.
    "a removed order the venue deletes later": (
        [
            "1.0,1,11,4,1000000,1",
            "2.0,1,12,4,1000000,1",
            "3.0,1,13,1,1000100,1",
            "4.0,3,13,1,1000100,1",
            "5.0,3,12,4,1000000,1",
        ],
        [
            [1000500, 5, 1000000, 4],
            [1000500, 5, 1000000, 8],
            [1000500, 5, 1000100, 1],
            [1000500, 5, 1000000, 4],
            [1000500, 5, -9999999999, 0],
        ],
        [("C", "B", 10000, 4, 12, 3), ("C", "B", 10000, 4, 11, 4)],
        {"level_corrections": 2, "unseen_removals": 2, "removed_order_events": 1},
    ),
    # The same, but the venue executes 12: the execution goes to the front of the level.
    "a removed order the venue executes later": (
        [
            "1.0,1,11,4,1000000,1",
            "2.0,1,12,4,1000000,1",
            "3.0,1,13,1,1000100,1",
            "4.0,3,13,1,1000100,1",
            "5.0,4,12,4,1000000,1",
        ],
        [
            [1000500, 5, 1000000, 4],
            [1000500, 5, 1000000, 8],
            [1000500, 5, 1000100, 1],
            [1000500, 5, 1000000, 4],
            [1000500, 5, -9999999999, 0],
        ],
        [("C", "B", 10000, 4, 12, 3), ("E", "B", 10000, 4, 11, 4)],
        {"level_corrections": 1, "unseen_removals": 1, "removed_order_events": 1},
    ),
    # The book shows 100.00 as the best bid while 1 of order 13 still rests at 100.01:
    # a level better than the shown best is removed.
    "a level better than the shown best": (
        ["1.0,1,11,3,1000000,1", "2.0,1,13,2,1000100,1", "3.0,2,13,1,1000100,1"],
        [[1000500, 5, 1000000, 3], [1000500, 5, 1000100, 2], [1000500, 5, 1000000, 3]],
        [("C", "B", 10001, 1, 13, 2), ("C", "B", 10001, 1, 13, 2)],
        {"level_corrections": 1, "unseen_removals": 1},
    ),
}


@pytest.mark.parametrize(
    ("lines", "book_rows", "tail", "corrections"),
    CORRECTION_CASES.values(),
    ids=CORRECTION_CASES.keys(),
)
def test_book_is_made_to_show_the_orderbook_rows(
    tmp_path: Path, lines: list[str], book_rows: list, tail: list[Row], corrections: dict
) -> None:
    messages, book = write_lobster(tmp_path, lines, book_rows, levels=1)
    assert rows_of(messages, book)[-len(tail) :] == tail
    result = check(messages, book)
    assert (result.mismatches, result.unknown_rows) == (0, 0)
    counts = result.columns.counts
    names = ("level_corrections", "unseen_size_orders", "unseen_removals", "removed_order_events")
    assert {name: counts[name] for name in names if name in counts} == corrections


def test_surplus_is_taken_from_synthetic_orders_first(tmp_path: Path) -> None:
    # The seeded ask at 100.01 (5, then order 12 behind it) goes out of view behind a better
    # ask and comes back 2 smaller: the seed order gives the 2, order 12 keeps its size.
    messages, book = write_lobster(
        tmp_path,
        [
            "1.0,1,11,1,999000,1",
            "2.0,1,12,3,1000100,-1",
            "3.0,1,13,2,1000000,-1",
            "4.0,3,13,2,1000000,-1",
        ],
        [
            [1000100, 5, 999000, 1],
            [1000100, 8, 999000, 1],
            [1000000, 2, 999000, 1],
            [1000100, 6, 999000, 1],
        ],
        levels=1,
    )
    assert rows_of(messages, book)[-2:] == [
        ("C", "A", 10000, 2, 13, 3),
        ("C", "A", 10001, 2, -1, 3),
    ]
    assert check(messages, book).mismatches == 0


def test_without_the_orderbook_nothing_is_corrected_and_a_warning_says_so(tmp_path: Path) -> None:
    messages, _ = write_lobster(
        tmp_path, ["1.0,1,11,100,1000000,1", "2.0,3,12,5,1000000,1"], levels=1
    )
    cols = load_lobster(messages)
    assert "level_corrections" not in cols.counts and cols.counts["unknown_order_events"] == 1
    assert any("without its orderbook file" in warning for warning in cols.warnings)


# Each case: message lines, the error text after "<message file>: ".
ERROR_CASES = {
    "too few columns": (
        ["1.0,1,11,100,1000000"],
        "row 0: expected 6 or 7 comma-separated columns, got 5",
    ),
    "not an integer": (
        ["1.0,1,11,1x0,1000000,1"],
        "row 0: invalid literal for int() with base 10: '1x0'",
    ),
    "bad time": (
        ["1.0,1,11,1,1000000,1", "5e3,1,12,1,1000000,1"],
        "row 1: time '5e3' is not seconds with at most 9 decimals",
    ),
    "unknown type": (["1.0,8,11,100,1000000,1"], "row 0: unknown message type 8"),
    "bad direction": (["1.0,1,11,100,1000000,0"], "row 0: direction 0 is neither 1 nor -1"),
    "negative size": (["1.0,1,11,-5,1000000,1"], "row 0: size -5 is outside 0 .. 2^31-1"),
    "price off the tick grid": (
        ["1.0,1,11,100,1000000,1", "2.0,1,12,100,1000050,1"],
        "row 1: price 100.005 is not a multiple of the tick size 0.01 "
        "(1 price(s) off the grid in all)",
    ),
}


@pytest.mark.parametrize(("lines", "message"), ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_bad_message_file_is_refused_naming_file_row_and_problem(
    tmp_path: Path, lines: list[str], message: str
) -> None:
    messages, _ = write_lobster(tmp_path, lines)
    with pytest.raises(DataFormatError) as caught:
        load_lobster(messages, tick_size="0.01")
    assert str(caught.value) == f"{messages}: {message}"


def test_seventh_column_is_ignored(tmp_path: Path) -> None:
    messages, _ = write_lobster(tmp_path, ["1.0,1,11,100,1000000,1,0"])
    assert rows_of(messages) == [("A", "B", 10000, 100, 11, 0)]


@pytest.mark.parametrize(
    ("book_rows", "message"),
    [
        ([[1000100, 5, 999900, 1]], "row 1: 1 orderbook rows for 2 messages"),
        (
            [[1000100, 5, 999900], [1000100, 5, 999900]],
            "row 0: expected 4 columns per level, got 3 columns",
        ),
        (
            [[1000100, 5, 999900, -1], [1000100, 5, 999900, 1]],
            "row 0: size -1 is outside 0 .. 2^31-1",
        ),
        (
            [[1000100, 5, 1000000, 0], [1000100, 5, 999900, 1]],
            "row 0: shows less at the price of message 0 than message 0 added (1)",
        ),
    ],
    ids=["row count", "column count", "negative size", "row 0 without message 0's add"],
)
def test_bad_orderbook_file_is_refused(tmp_path: Path, book_rows: list, message: str) -> None:
    messages, book = write_lobster(
        tmp_path, ["1.0,1,11,1,1000000,1", "2.0,3,11,1,1000000,1"], book_rows, levels=1
    )
    with pytest.raises(DataFormatError) as caught:
        load_lobster(messages, book)
    assert str(caught.value) == f"{book}: {message}"


@pytest.mark.parametrize("rows", [1, 2, 5])
def test_orderbook_pieces_join_to_the_file_and_a_fault_names_its_piece(
    tmp_path: Path, rows: int
) -> None:
    book = tmp_path / "book.csv"
    book.write_text("1,2,3,4\n5,6,7,8\n9,10,11,12\n\n\n")  # blank lines may end a file
    pieces = list(iter_orderbook(book, rows))
    assert [len(piece) for piece in pieces] == [min(rows, 3 - i) for i in range(0, 3, rows)]
    np.testing.assert_array_equal(np.concatenate(pieces), np.arange(1, 13).reshape(3, 4))
    np.testing.assert_array_equal(read_orderbook(book), np.arange(1, 13).reshape(3, 4))
    book.write_text("1,2,3,4\n5,6,7,8\n9,x,11,12\n")
    where, row = ("rows", 2) if rows > 2 else ("rows from 2", 0)  # numpy counts in the piece
    with pytest.raises(DataFormatError, match=f"{where}: not an orderbook file .*'x'.* row {row},"):
        list(iter_orderbook(book, rows))


@needs_shared_data
def test_shared_sample_replays_to_every_orderbook_row() -> None:
    result = compare_lobster(
        Path(LOBSTER_STEM + "message_10.csv"), Path(LOBSTER_STEM + "orderbook_10.csv")
    )
    assert (result.checked, result.mismatches, result.unknown_rows) == (999, 0, 0)
    counts = result.columns.counts
    assert (counts["executions"], counts["hidden_executions"]) == (98, 61)
    assert "unknown_order_events" not in counts


@needs_shared_data
@pytest.mark.parametrize("levels", [1, 5])
def test_shared_sample_cut_to_fewer_levels_replays_to_every_orderbook_row(
    tmp_path: Path, levels: int
) -> None:
    messages, book = write_lobster_levels(tmp_path, levels)
    result = compare_lobster(messages, book)
    assert (result.checked, result.mismatches, result.unknown_rows) == (
        len(messages.read_text().splitlines()),
        0,
        0,
    )
    assert result.columns.counts["level_corrections"] > 0


LOADERS = {"native": load_lobster, "python": load_lobster_python}


@pytest.mark.parametrize("load", LOADERS.values(), ids=LOADERS.keys())
def test_orders_taken_at_a_level_the_file_shows_empty_are_forgotten(tmp_path: Path, load) -> None:
    # Order 12 is taken by a correction (the book shows 4 where 11 and 12 rest). Once 11 leaves
    # and the file shows no bid at all, nothing rests at 100.00 at the venue: a later delete
    # of 12 is of an order no longer known, and nothing keeps 12 in memory meanwhile.
    messages, book = write_lobster(
        tmp_path,
        [
            "1.0,1,11,4,1000000,1",
            "2.0,1,12,4,1000000,1",
            "3.0,3,11,4,1000000,1",
            "4.0,3,12,4,1000000,1",
        ],
        [
            [1000500, 5, 1000000, 4],
            [1000500, 5, 1000000, 4],
            [1000500, 5, -9999999999, 0],
            [1000500, 5, -9999999999, 0],
        ],
        levels=1,
    )
    counts = load(messages, book, tick_size="0.01").counts
    assert (counts["unseen_removals"], counts["unknown_order_events"]) == (1, 1)
    assert "removed_order_events" not in counts


# Each case: message lines, orderbook rows, the error after "<orderbook file>: ", refused alike
# by the native reader and the Python conversion.
SEED_ERROR_CASES = {
    "row 0 without message 0's add": (
        ["1.0,1,11,1,1000000,1"],
        [[1000100, 5, 1000000, 0]],
        "row 0: shows less at the price of message 0 than message 0 added (1)",
    ),
    "message 0 undone lifts a level past 2^31-1": (
        ["1.0,4,11,4,1000000,1"],
        [[1000100, 5, 1000000, 2**31 - 1]],
        "row 0: with message 0 undone, the level at its price holds 2147483651, "
        "outside 0 .. 2^31-1",
    ),
}


@pytest.mark.parametrize("load", LOADERS.values(), ids=LOADERS.keys())
@pytest.mark.parametrize(
    ("lines", "book_rows", "message"), SEED_ERROR_CASES.values(), ids=SEED_ERROR_CASES.keys()
)
def test_book_before_message_0_that_cannot_be_seeded_is_refused(
    tmp_path: Path, load, lines: list[str], book_rows: list, message: str
) -> None:
    messages, book = write_lobster(tmp_path, lines, book_rows, levels=1)
    with pytest.raises(DataFormatError) as caught:
        load(messages, book, tick_size="0.01")
    assert str(caught.value) == f"{book}: {message}"
