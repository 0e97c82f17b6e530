"""Argument values for driving MatchingEngineCpp with ordinary and hostile input."""

from __future__ import annotations

import array
from decimal import Decimal

import numpy as np

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


class IndexOnly:
    """An object that is an integer only through __index__."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"IndexOnly({self.value})"


# Values the engine takes as they are: ordinary ones and the 64/32-bit limits.
TIMESTAMPS = [0, 1, 2, 3, 5, 8, 13, 100, -1, INT64_MAX, INT64_MIN]
PRICES = [1, 2, 3, 100, 101, 0, -1, INT64_MAX, INT64_MIN]
SIZES = [1, 2, 3, 5, 10, 0, -1, INT32_MAX, INT32_MIN]
ORDER_IDS = [1, 2, 3, 4, 5, 0, -1, INT64_MAX, INT64_MIN, 1_000_000_000]
LEVELS = [0, 1, 2, 5, INT32_MAX, -1, INT32_MIN]

# Side bytes a market event may carry (the batch columns take any byte).
SIDE_BYTES = [
    ord("B"),
    ord("A"),
    ord("B"),
    ord("A"),
    ord("S"),
    0,
    0x7F,
    0x80,
    0xE9,
    0xFF,
]
ACTION_CODES = [ord(c) for c in "ACMTACMTAT"]
BAD_ACTION_CODES = [0, ord("B"), ord("a"), ord("X"), 0x80, 0xC1, 0xFF]
ACTION_WORDS = ["add", "cancel", "modify", "trade"]

# Objects for integer parameters that are not plain in-range ints: some are refused
# (floats, out-of-range, non-numbers), some are read through __index__ or int().
HOSTILE_INTS: list[object] = [
    1.5,
    float("nan"),
    np.float64(2.0),
    None,
    "7",
    b"7",
    [1],
    2**63,
    -(2**63) - 1,
    2**64 + 5,
    2**31,
    -(2**31) - 1,
    Decimal("7.9"),
    Decimal(2**40),
    np.int32(3),
    np.int64(-4),
    np.float32(2.5),
    True,
    IndexOnly(6),
    IndexOnly(2**63),
]

# Objects for side parameters: accepted bytes in odd forms, and every refusal.
HOSTILE_SIDES: list[object] = [
    b"B",
    bytearray(b"A"),
    "\xe9",
    b"\xc3\xa9",
    "\x00",
    "b",
    "S",
    "",
    b"",
    "BA",
    b"BA",
    "\u20ac",
    "\U0001f600",
    "ABCDE",
    b"\xe2\x82",
    b"\xc3\xa9\xa9",
    "\ud800",
    None,
    66,
    1.0,
    ["B"],
]

# Objects for text parameters (action words, time in force).
HOSTILE_TEXTS: list[object] = [
    None,
    5,
    "\ud800",
    b"add",
    bytearray(b"trade"),
    "Add",
    "add ",
    "",
    "GTC",
    b"GTC",
    "gtc",
    "GTC ",
    "IOC",
    "\u00e9",
]

TIME_IN_FORCE = ["GTC", "GTC", "GTC", "IOC", "", "gtc"]

# Column element types, for building batch columns.
COLUMN_DTYPES = (np.longlong, np.uint8, np.uint8, np.longlong, np.intc, np.longlong)
ARRAY_CODES = ("q", "B", "B", "q", "i", "q")

# Same width but another format text, or another width, per column format.
WRONG_DTYPES = {
    "q": [np.int64, np.float64, np.dtype(">q"), np.int32],
    "B": [np.int8, np.bool_, np.uint16],
    "i": [np.int64, np.uint32, np.int16],
}


def column_array(values: list[int], index: int) -> np.ndarray:
    """The values of column `index` as a numpy array of its accepted dtype (wrapping)."""
    return np.array(values, dtype=np.int64).astype(COLUMN_DTYPES[index])


def array_column(values: list[int], index: int) -> array.array:
    """The values of column `index` as an array.array of its accepted type code."""
    return array.array(ARRAY_CODES[index], column_array(values, index).tolist())
