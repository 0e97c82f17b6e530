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
    of unequal length, of more than one dimension, or whose timestamps go backwards.
    """
    raw = (
        columns if isinstance(columns, tuple) else tuple(getattr(columns, n) for n in _COLUMN_NAMES)
    )
    if len(raw) != len(_COLUMN_NAMES):
        raise ValueError(f"expected the six event columns {_COLUMN_NAMES}, got {len(raw)} arrays")
    arrays = []
    for name, dtype, values in zip(_COLUMN_NAMES, _COLUMN_DTYPES, raw, strict=True):
        array: np.ndarray = np.ascontiguousarray(values, dtype=dtype)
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


def empty_arrays() -> EventArrays:
    return tuple(np.zeros(0, dtype=dtype) for dtype in _COLUMN_DTYPES)


def tick_size_of(config: ReplayConfig, columns: object) -> float:
    """The tick size in price units: the config's, else the columns', else 1."""
    tick = config.tick_size if config.tick_size is not None else getattr(columns, "tick_size", 1)
    value = float(Decimal(str(tick)))
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"tick size must be a positive number, got {tick!r}")
    return value
