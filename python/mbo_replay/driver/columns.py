"""The event columns a replay takes: checked, typed arrays, whole or in chunks."""

from __future__ import annotations

import math
from collections.abc import Iterator
from decimal import Decimal
from typing import Any, Protocol

import numpy as np

from mbo_replay.driver.config import ReplayConfig
from mbo_replay.loaders.events import (
    ACTION_DTYPE,
    ORDER_ID_DTYPE,
    PRICE_DTYPE,
    SIDE_DTYPE,
    SIZE_DTYPE,
    TS_DTYPE,
)

# The six columns in the venue model's order: ts_ns, action, side, price_ticks, size, order_id.
# The action bytes are those of mbo_replay.loaders.events (ADD ... PHASE); the venue model
# refuses any other, naming the row.
EventArrays = tuple[np.ndarray, ...]

_COLUMN_NAMES = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")
_COLUMN_DTYPES: tuple[np.dtype[Any], ...] = (
    TS_DTYPE,
    ACTION_DTYPE,
    SIDE_DTYPE,
    PRICE_DTYPE,
    SIZE_DTYPE,
    ORDER_ID_DTYPE,
)


class ColumnsLike(Protocol):
    """Six event columns as attributes, like ``EventColumns``."""

    @property
    def ts_ns(self) -> Any: ...
    @property
    def action(self) -> Any: ...
    @property
    def side(self) -> Any: ...
    @property
    def price_ticks(self) -> Any: ...
    @property
    def size(self) -> Any: ...
    @property
    def order_id(self) -> Any: ...


def event_arrays(columns: ColumnsLike | tuple[Any, ...]) -> EventArrays:
    """Return the six columns as contiguous arrays of the engine's element types.

    Accepts an object with the six columns as attributes or a tuple of six arrays. Arrays
    already of the right type are used in place (``np.int64`` columns are viewed as
    ``np.longlong``, whose buffer format the engine takes). Raises ValueError for columns
    of unequal length, of more than one dimension, or whose timestamps go backwards, and
    for a value that the column's type cannot hold exactly (out of its range, a fraction,
    not a number), naming the column and the row.
    """
    raw = (
        columns if isinstance(columns, tuple) else tuple(getattr(columns, n) for n in _COLUMN_NAMES)
    )
    if len(raw) != len(_COLUMN_NAMES):
        raise ValueError(f"expected the six event columns {_COLUMN_NAMES}, got {len(raw)} arrays")
    arrays = []
    for name, dtype, values in zip(_COLUMN_NAMES, _COLUMN_DTYPES, raw, strict=True):
        array = _exact_column(name, values, dtype)
        if array.ndim != 1:
            raise ValueError(f"column {name} must be one-dimensional, got shape {array.shape}")
        arrays.append(array)
    length = len(arrays[0])
    for name, array in zip(_COLUMN_NAMES, arrays, strict=True):
        if len(array) != length:
            raise ValueError(f"column {name} has {len(array)} rows, ts_ns has {length}")
    ts = arrays[0]
    if length > 1:
        back = np.flatnonzero(ts[1:] < ts[:-1])
        if back.size:
            row = int(back[0]) + 1
            raise ValueError(
                f"ts_ns must be non-decreasing for a replay with latency: row {row} has "
                f"{int(ts[row])} after {int(ts[row - 1])}"
            )
    return tuple(arrays)


def _exact_column(name: str, values: Any, dtype: np.dtype[Any]) -> np.ndarray:
    """``values`` as a contiguous array of ``dtype``; a value the type cannot hold exactly
    raises ValueError naming the column and its first such row (a plain cast would wrap
    2^32 + 5 to 5 in a size, or cut 100.9 to 100 in a price)."""
    given = np.asarray(values)
    if given.ndim != 1 or not given.size:
        return np.ascontiguousarray(given, dtype=dtype)
    limits = np.iinfo(dtype)
    if given.dtype.kind in "iu" and not np.can_cast(given.dtype, dtype):
        bad = (given < limits.min) | (given > limits.max)
        _refuse_first(name, bad, given, dtype, f"an integer from {limits.min} to {limits.max}")
    elif given.dtype.kind == "f":
        expected = f"a whole number from {limits.min} to {limits.max}"
        with np.errstate(invalid="ignore"):
            # The limits compared as doubles round outwards (2^63 - 1 becomes 2^63): a value
            # there passes this test and is caught after the cast, where it wrapped.
            bad = ~np.isfinite(given) | (given != np.trunc(given))
            bad |= (given < float(limits.min)) | (given > float(limits.max))
        _refuse_first(name, bad, given, dtype, expected)
        with np.errstate(invalid="ignore"):
            array = np.ascontiguousarray(given, dtype=dtype)
        _refuse_first(name, array.astype(np.float64) != given, given, dtype, expected)
        return array
    return np.ascontiguousarray(given, dtype=dtype)


def _refuse_first(
    name: str, bad: np.ndarray, given: np.ndarray, dtype: np.dtype[Any], expected: str
) -> None:
    """Raise ValueError naming the first row of ``bad``, if any."""
    if bad.any():
        row = int(np.argmax(bad))
        raise ValueError(
            f"column {name} row {row}: {given[row].item()!r} does not fit "
            f"{np.dtype(dtype).name}; expected {expected}"
        )


def is_whole(columns: object) -> bool:
    """Whether ``columns`` is one set of columns rather than an iterable of chunks."""
    return isinstance(columns, tuple) or hasattr(columns, "ts_ns")


def next_chunk_arrays(chunks: Iterator[ColumnsLike | tuple[Any, ...]]) -> EventArrays:
    """The next chunk with rows, as checked arrays; () when the chunks are exhausted."""
    for chunk in chunks:
        arrays = event_arrays(chunk)
        if len(arrays[0]):
            return arrays
    return ()


def first_time(columns: object) -> int | None:
    """The time of the first row of ``columns`` (an object with ``ts_ns`` or six arrays),
    None without rows or columns."""
    if columns is None:
        return None
    ts: Any = (
        columns[0] if isinstance(columns, tuple) and columns else getattr(columns, "ts_ns", ())
    )
    return int(ts[0]) if len(ts) else None


def empty_arrays() -> EventArrays:
    return tuple(np.zeros(0, dtype=dtype) for dtype in _COLUMN_DTYPES)


def tick_size_of(config: ReplayConfig, columns: object) -> float:
    """The tick size in price units: the config's, else the columns', else 1."""
    tick = config.tick_size if config.tick_size is not None else getattr(columns, "tick_size", 1)
    value = float(Decimal(str(tick)))
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"tick size must be a positive number, got {tick!r}")
    return value
