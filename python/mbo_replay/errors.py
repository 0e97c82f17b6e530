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
