"""The one error type the loaders raise for input they cannot turn into engine events."""

from __future__ import annotations

from collections.abc import Callable
from os import PathLike

import numpy as np


class DataFormatError(ValueError):
    """A market-data file is malformed, truncated, or holds data the engine cannot represent.

    The message names the file, the place in it (a record or row number, counted from 0, or
    the header) and the problem. A loader that raises it returns nothing: there are no partial
    results.
    """

    def __init__(self, path: str | PathLike[str], where: str, problem: str) -> None:
        self.path = str(path)
        self.where = where
        self.problem = problem
        super().__init__(f"{self.path}: {where}: {problem}")

    def __reduce__(self) -> tuple[type, tuple[str, str, str]]:
        # Pickle by the constructor's arguments, so the error crosses process boundaries
        # (sweep workers) whole; the default would call __init__ with the message alone.
        return (type(self), (self.path, self.where, self.problem))


def refuse_first(
    path: str | PathLike[str],
    bad: np.ndarray,
    rows: np.ndarray,
    row_word: str,
    problem: Callable[[int], str],
) -> None:
    """Raise DataFormatError for the first True of the mask ``bad``, if any.

    ``rows[i]`` numbers element ``i`` in the file (named as ``"<row_word> <number>"``) and
    ``problem(i)`` describes what is wrong with it.
    """
    where = np.flatnonzero(bad)
    if where.size:
        first = int(where[0])
        raise DataFormatError(path, f"{row_word} {int(rows[first])}", problem(first))


def the_value(text: str, values: np.ndarray) -> Callable[[int], str]:
    """A ``problem`` for refuse_first: ``text`` with element i of ``values`` in its ``{}``."""
    return lambda i: text.format(int(values[i]))


def always(text: str) -> Callable[[int], str]:
    """A ``problem`` for refuse_first that reads the same for every element."""
    return lambda _: text


def refuse_backwards_time(
    path: str | PathLike[str], ts_ns: np.ndarray, rows: np.ndarray, row_word: str
) -> None:
    """Raise DataFormatError at the first element whose time is before the one before it:
    a replay with latency needs time that never goes backwards."""
    if len(ts_ns) < 2:
        return
    back = np.zeros(len(ts_ns), dtype=bool)
    back[1:] = ts_ns[1:] < ts_ns[:-1]
    refuse_first(
        path,
        back,
        rows,
        row_word,
        lambda i: (
            f"time {int(ts_ns[i])} ns is before the time of the row before ({int(ts_ns[i - 1])} ns)"
        ),
    )
