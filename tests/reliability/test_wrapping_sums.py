"""Sizes and prices at the 32/64-bit limits: unguarded sums wrap, with no undefined behaviour.

Level aggregates, remaining sizes, modify deltas and sizes ahead are signed 32-bit sums
that the engine does not guard; mark sums are signed 64-bit. They wrap modulo 2^32 (2^64),
and a level that wraps to zero or below is erased like any other. Under the sanitized run
UndefinedBehaviorSanitizer aborts on a signed overflow, so these cases also prove that the
wrap is computed without one.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import pytest

import _matching_engine_cpp as mec

MAX32 = 2**31 - 1
MIN32 = -(2**31)
MAX64 = 2**63 - 1


def add_then_add(e: mec.MatchingEngineCpp) -> object:
    e.apply_event(1, "add", "B", 100, MAX32, 1)
    e.apply_event(2, "add", "B", 100, 1, 2)  # MAX32 + 1 wraps below zero: level erased
    return e.book_depth(5)


def modify_in_place_to_the_minimum(e: mec.MatchingEngineCpp) -> object:
    e.apply_event(1, "add", "B", 100, MAX32, 1)
    e.apply_event(2, "modify", "B", 100, MIN32, 1)  # delta MIN32 - MAX32 wraps to +1
    return e.book_depth(5)


def size_ahead_wraps(e: mec.MatchingEngineCpp) -> object:
    e.apply_event(1, "add", "B", 100, MAX32, 1)
    e.apply_event(1, "add", "B", 100, MAX32, 2)
    e.place_limit("B", 100, 5, "GTC")
    return e.own_orders()  # MAX32 + MAX32 ahead wraps to -2


def trade_of_the_minimum_size(e: mec.MatchingEngineCpp) -> object:
    e.apply_event(1, "add", "B", 100, MAX32, 1)
    e.apply_event(2, "trade", "B", 100, MIN32, 0)  # not positive: consumes nothing
    return e.book_depth(5)


def cancel_of_a_negative_order(e: mec.MatchingEngineCpp) -> object:
    e.apply_event(1, "add", "B", 100, MIN32, 1)
    e.apply_event(2, "cancel", "B", 100, MAX32, 1)  # takes MIN32: nothing remains
    e.apply_event(3, "add", "B", 100, 4, 2)
    return e.book_depth(5), e.apply_event(4, "trade", "B", 100, 9, 0)


def cancel_by_the_minimum_size(e: mec.MatchingEngineCpp) -> object:
    e.apply_event(1, "add", "B", 100, 5, 1)
    e.apply_event(2, "cancel", "B", 100, MIN32, 1)  # 5 - MIN32 wraps below zero
    return e.book_depth(5)


def mark_sum_of_the_largest_prices(e: mec.MatchingEngineCpp) -> object:
    e.apply_event(1, "add", "B", MAX64, 5, 1)
    columns = [
        np.array(v, dtype=d)
        for v, d in zip(([2], [65], [65], [MAX64], [1], [3]), "qBBqiq", strict=True)
    ]
    _, times, sums = e.apply_events_batch_with_marks(*columns)
    return np.frombuffer(times, dtype=np.int64).tolist(), np.frombuffer(
        sums, dtype=np.int64
    ).tolist()


CASES: list[tuple[Callable[[mec.MatchingEngineCpp], object], object]] = [
    (add_then_add, ([], [])),
    (modify_in_place_to_the_minimum, ([], [])),
    (size_ahead_wraps, [(1_000_000_000, "B", 100, 5, -2)]),
    (trade_of_the_minimum_size, ([(100, MAX32)], [])),
    (cancel_of_a_negative_order, (([(100, 4)], []), [])),
    (cancel_by_the_minimum_size, ([], [])),
    (mark_sum_of_the_largest_prices, ([2], [-2])),
]


@pytest.mark.parametrize(("case", "expected"), CASES, ids=[c.__name__ for c, _ in CASES])
def test_sums_at_the_limits_wrap(
    case: Callable[[mec.MatchingEngineCpp], object], expected: object
) -> None:
    assert case(mec.MatchingEngineCpp()) == expected
