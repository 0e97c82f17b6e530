"""What a call of MatchingEngineCpp must do before the engine runs: argument conversion.

Each method's parameters have a kind (64-bit int, 32-bit int, side character, text, buffer
column). `expected_refusal` tells, for a list of Python arguments, whether the call must fail
before the engine is reached, and with exactly which exception; otherwise `canonical` gives
the plain values the engine receives, so that a twin engine can be driven with them.
"""

from __future__ import annotations

import collections.abc
import operator
from dataclasses import dataclass
from typing import Any

import _matching_engine_cpp as mec

INT64 = (-(2**63), 2**63 - 1)
INT32 = (-(2**31), 2**31 - 1)

# Parameter kinds of every method, after the instance.
I64, I32, SIDE, TEXT, BUF = "i64", "i32", "side", "text", "buf"
BATCH_PARAMS = (BUF,) * 6
PARAMS: dict[str, tuple[str, ...]] = {
    "__init__": (),
    "apply_event": (I64, TEXT, SIDE, I64, I32, I64),
    "apply_events_batch": BATCH_PARAMS,
    "apply_events_batch_with_marks": BATCH_PARAMS,
    "apply_events_until_fill": BATCH_PARAMS,
    "place_limit": (SIDE, I64, I32, TEXT),
    "place_market": (SIDE, I32),
    "cancel": (I64,),
    "book_top": (),
    "book_depth": (I32,),
    "position": (),
    "advance_time": (I64,),
    "own_orders": (),
}

# Column name, required format text and element width of the six batch columns.
BATCH_COLUMNS = (
    ("ts_ns", "q", 8),
    ("action", "B", 1),
    ("side", "B", 1),
    ("price_ticks", "q", 8),
    ("size", "i", 4),
    ("order_id", "q", 8),
)


class Refused:
    """Marks an argument that its parameter's conversion refuses."""


REFUSED = Refused()


@dataclass(frozen=True)
class Failure:
    """An exception a call must raise: its exact type and exact message."""

    error: type[BaseException]
    message: str


def int_argument(obj: Any, bits: int) -> int | Refused:
    """The integer an int64/int32 parameter reads from `obj`, or REFUSED.

    Floats are refused; otherwise the value is read like operator.index, and an object
    whose index cannot be read (no __index__, or beyond 64 bits) but that offers __index__,
    __int__ or __float__ is passed through int() once and read again.
    """
    low, high = INT64 if bits == 64 else INT32
    if isinstance(obj, float):
        return REFUSED
    try:
        value = operator.index(obj)
    except TypeError:
        value = None
    if value is not None and INT64[0] <= value <= INT64[1]:
        return value if low <= value <= high else REFUSED
    if not any(hasattr(type(obj), slot) for slot in ("__index__", "__int__", "__float__")):
        return REFUSED
    try:
        value = operator.index(int(obj))
    except (TypeError, ValueError, OverflowError):
        return REFUSED
    return value if low <= value <= high else REFUSED


def text_argument(obj: Any) -> bytes | Refused:
    """The bytes a text parameter (action word, time in force) passes on, or REFUSED."""
    if isinstance(obj, str):
        try:
            return obj.encode("utf-8")
        except UnicodeEncodeError:
            return REFUSED
    if isinstance(obj, bytes | bytearray):
        return bytes(obj)
    return REFUSED


def side_argument(obj: Any) -> bytes | Refused | None:
    """What a side parameter takes at conversion: bytes, None (reduced later), or REFUSED."""
    if obj is None:
        return None
    return text_argument(obj)


def reduce_side(taken: bytes | None) -> int | Failure:
    """The side byte of a converted side argument, or the ValueError its reduction raises."""
    if taken is None:
        return Failure(ValueError, "Cannot convert None to a character")
    n = len(taken)
    if n == 0:
        return Failure(ValueError, "Cannot convert empty string to a character")
    if n == 1:
        return taken[0]
    if n <= 4:
        first = taken[0]
        opens = (
            1 if first < 0x80 else 2 if first >> 5 == 0b110 else 3 if first >> 4 == 0b1110 else 4
        )
        if opens == n:
            if n == 2 and first in (0xC0, 0xC1, 0xC2, 0xC3):
                return ((first & 0x03) << 6) | (taken[1] & 0x3F)
            return Failure(ValueError, "Character code point not in range(0x100)")
    return Failure(ValueError, "Expected a character, but multi-character string found")


def overload_error(
    engine: mec.MatchingEngineCpp, name: str, args: tuple, kwargs: dict | None = None
) -> Failure:
    """The TypeError of overload resolution for calling `name` with these arguments."""
    method = getattr(mec.MatchingEngineCpp, name)
    signature = method.__doc__.removeprefix(name).removesuffix("\n")
    invoked = ", ".join(repr(a) for a in (engine, *args))
    message = (
        f"{name}(): incompatible function arguments. The following argument types are "
        f"supported:\n    1. {signature}\n\nInvoked with: {invoked}"
    )
    if kwargs:
        message += "; kwargs: " + ", ".join(f"{k}={v!r}" for k, v in kwargs.items())
    return Failure(TypeError, message)


def column_failure(columns: tuple) -> Failure | None:
    """The exception the column validation of a batch call raises, or None if all pass.

    The columns are inspected through memoryview, which asks the exporter for shape,
    strides and format as the batch call does.
    """
    rows = None
    for column, (name, fmt, width) in zip(columns, BATCH_COLUMNS, strict=True):
        try:
            view = memoryview(column)
        except Exception as refusal:  # the exporter's own error reaches the caller
            return Failure(type(refusal), str(refusal))
        with view:
            if view.ndim != 1:
                return Failure(ValueError, f"{name} must be one-dimensional")
            if view.itemsize != width or view.format != fmt:
                return Failure(ValueError, f"{name} has the wrong dtype")
            if view.strides[0] != width:
                return Failure(ValueError, f"{name} must be contiguous")
            if rows is None:
                rows = view.shape[0]
            elif view.shape[0] != rows:
                return Failure(ValueError, "batch columns must have equal length")
    return None


def converted(kind: str, obj: Any) -> Any:
    """The value a parameter of `kind` takes from `obj` at conversion, or REFUSED."""
    if kind == I64:
        return int_argument(obj, 64)
    if kind == I32:
        return int_argument(obj, 32)
    if kind == SIDE:
        return side_argument(obj)
    if kind == TEXT:
        return text_argument(obj)
    return obj if isinstance(obj, collections.abc.Buffer) else REFUSED


def expected_refusal(
    engine: mec.MatchingEngineCpp, name: str, args: tuple, kwargs: dict | None = None
) -> tuple[Failure | None, list[Any]]:
    """(failure before the engine runs or None, the converted arguments).

    Overload resolution refuses a wrong count, keywords and any refused conversion with
    TypeError; then each side is reduced to its byte (ValueError on failure). Sides come
    back as one-character Latin-1 strings, texts as bytes, integers as ints.
    """
    params = PARAMS[name]
    if kwargs or len(args) != len(params):
        return overload_error(engine, name, args, kwargs), []
    values = [converted(kind, obj) for kind, obj in zip(params, args, strict=True)]
    if any(v is REFUSED for v in values):
        return overload_error(engine, name, args), []
    for i, kind in enumerate(params):
        if kind == SIDE:
            reduced = reduce_side(values[i])
            if isinstance(reduced, Failure):
                return reduced, []
            values[i] = chr(reduced)
    return None, values
