"""Helpers shared by the reliability tests: a state-neutral event cycle, plain results."""

from __future__ import annotations

import _matching_engine_cpp as mec
from fixtures.replay_helpers import add, cancel, fill_values, trade

# The four rows of a cycle that adds and removes an order on both sides: the book ends as
# it began, so a batch of any number of cycles keeps the engine's state bounded.
CYCLE = [
    add(1, "B", 100, 5, 1),
    add(2, "A", 102, 5, 2),
    trade(3, "B", 100, 5),
    cancel(4, "A", 102, 5, 2),
]


def plain(result: object) -> object:
    """A result with every FillRow replaced by its field tuple, for comparing results."""
    if isinstance(result, mec.FillRow):
        return fill_values([result])[0]
    if isinstance(result, list | tuple):
        return type(result)(plain(item) for item in result)
    return result
