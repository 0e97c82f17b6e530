"""A public order book that applies loader rows by the venue's actions, and checks of a
loader's rows against the venue's own book, so that the loader tests need no engine.

The actions: add (an id already live is replaced), cancel (the order shrinks by the size and
leaves once nothing is left), modify (new side, price and size; size 0 removes the order; an
unknown id is added), execute and aggressor fill (the order shrinks by the size), clear
(every order leaves), phase (nothing). Cancels and executes of ids not live change nothing
and are counted in ``unknown_rows``; aggressor fills of ids not live change nothing.
"""

from __future__ import annotations

import heapq
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from mbo_replay.loaders.dbn import convert_dbn, select_instrument
from mbo_replay.loaders.dbn_format import FLAG_LAST, read_dbn
from mbo_replay.loaders.events import (
    ADD,
    AGGRESSOR_FILL,
    ASK,
    BID,
    CANCEL,
    CLEAR,
    EXECUTE,
    MODIFY,
    PHASE,
    EventColumns,
)
from mbo_replay.loaders.ground_truth import VenueBook
from mbo_replay.loaders.lobster import book_levels, load_lobster, read_orderbook

Levels = list[tuple[int, int]]
Depth = tuple[Levels, Levels]  # (bids best first, asks best first)


class PublicBook:
    """Orders by id and the total size of each (side, price) level."""

    def __init__(self) -> None:
        self.orders: dict[int, list[int]] = {}  # id -> [side, price, size]
        self.levels: dict[int, dict[int, int]] = {BID: {}, ASK: {}}
        self.unknown_rows = 0

    def apply(self, action: int, side: int, price: int, size: int, order_id: int) -> None:
        if action == ADD or action == MODIFY:
            if order_id in self.orders:
                self._shrink(order_id, self.orders[order_id][2])
            if size > 0:
                self.orders[order_id] = [side, price, size]
                self._change(side, price, size)
        elif action == CANCEL or action == EXECUTE:
            if order_id in self.orders:
                self._shrink(order_id, size)
            else:
                self.unknown_rows += 1
        elif action == AGGRESSOR_FILL:
            if order_id in self.orders:
                self._shrink(order_id, size)
        elif action == CLEAR:
            self.orders.clear()
            for level in self.levels.values():
                level.clear()
        elif action == PHASE:
            pass
        else:
            raise ValueError(f"action {chr(action)!r} is not one the loaders emit")

    def apply_rows(self, rows: Iterable[Sequence[int]]) -> None:
        """Apply rows of (action, side, price, size, order_id)."""
        for row in rows:
            self.apply(*row)

    def depth(self, levels: int) -> Depth:
        bids = heapq.nlargest(levels, self.levels[BID].items())
        asks = heapq.nsmallest(levels, self.levels[ASK].items())
        return bids, asks

    def _shrink(self, order_id: int, amount: int) -> None:
        order = self.orders[order_id]
        taken = min(amount, order[2])
        order[2] -= taken
        self._change(order[0], order[1], -taken)
        if order[2] == 0:
            del self.orders[order_id]

    def _change(self, side: int, price: int, amount: int) -> None:
        level = self.levels[side]
        total = level.get(price, 0) + amount
        if total:
            level[price] = total
        else:
            del level[price]


def replayed_depth(columns: EventColumns, levels: int = 10) -> Depth:
    """The depth after applying every row of ``columns``."""
    book = PublicBook()
    book.apply_rows(zip(*(c.tolist() for c in columns.columns()[1:]), strict=True))
    return book.depth(levels)


@dataclass(frozen=True)
class Comparison:
    """How the public book replaying a loader's rows compared with the venue's book."""

    checked: int
    mismatches: int
    first: tuple[int, Depth, Depth] | None  # (input row or record, expected, replayed)
    columns: EventColumns
    unknown_rows: int  # cancels and executes of ids the public book did not hold


def compare(
    columns: EventColumns, checkpoints: Sequence[int], expected: Iterable[Depth], levels: int
) -> Comparison:
    """Replay ``columns``; after the rows of every input row up to each checkpoint
    (ascending), compare the depth with the next expected one."""
    book = PublicBook()
    rows = list(zip(*(c.tolist() for c in columns.columns()[1:]), strict=True))
    ends = np.searchsorted(columns.record_index, np.asarray(checkpoints), side="right").tolist()
    done, mismatches, first = 0, 0, None
    for where, end, want in zip(checkpoints, ends, expected, strict=True):
        book.apply_rows(rows[done:end])
        done = max(done, end)
        got = book.depth(levels)
        if got != want:
            mismatches += 1
            first = first or (where, want, got)
    return Comparison(len(checkpoints), mismatches, first, columns, book.unknown_rows)


def compare_lobster(message_path: Path, orderbook_path: Path, **options: object) -> Comparison:
    """The public book after every message against that message's orderbook row."""
    columns = load_lobster(message_path, orderbook_path, **options)  # type: ignore[arg-type]
    book = read_orderbook(orderbook_path)
    units = int(columns.tick_size * 10_000)
    expected = []
    for row in book:
        bids, asks = book_levels(row)
        expected.append(([(p // units, s) for p, s in bids], [(p // units, s) for p, s in asks]))
    return compare(columns, range(len(book)), expected, book.shape[1] // 4)


def compare_dbn(path: Path, *, levels: int = 100_000, **options: object) -> Comparison:
    """The public book against a book built straight from the raw records by the venue's
    rules, at every record flagged as the last of a venue event."""
    dbn = read_dbn(path)
    columns = convert_dbn(dbn, **options)  # type: ignore[arg-type]
    _, index = select_instrument(dbn, options.get("instrument_id"))  # type: ignore[arg-type]
    rec = dbn.records[index]
    units = int(columns.tick_size * 1_000_000_000)
    venue = VenueBook()
    checkpoints, expected = [], []
    fields = ("action", "side", "price", "size", "order_id", "flags")
    for where, (*record, flags) in zip(
        index.tolist(), zip(*(rec[f].tolist() for f in fields), strict=True), strict=True
    ):
        venue.apply(*record)
        if flags & FLAG_LAST:
            checkpoints.append(where)
            expected.append(venue.depth(levels, units))
    return compare(columns, checkpoints, expected, levels)
