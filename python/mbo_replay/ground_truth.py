"""Ground-truth checks: replay a converted file in the engine and compare its depth with the
venue's own book, as a command and as functions for tests.

- LOBSTER: after every message, ``book_depth(N)`` against the matching orderbook row.
- DBN: at every record flagged as the last of a venue event, ``book_depth(N)`` against a book
  built straight from the raw records by the venue's rules (``VenueBook``), independently of
  the loader's conversion.

Usage::

    python -m mbo_replay.ground_truth lobster MESSAGES.csv ORDERBOOK.csv
    python -m mbo_replay.ground_truth dbn FILE.dbn.zst [--instrument-id ID] [--depth 10]

The exit status is 0 when every comparison matched, 1 when one did not, 2 when a file could
not be read.
"""

from __future__ import annotations

import argparse
import heapq
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from os import PathLike
from typing import Any

import numpy as np

from mbo_replay.events import BID, EventColumns
from mbo_replay.loaders.dbn import convert_dbn, select_instrument
from mbo_replay.loaders.dbn_format import FLAG_LAST, UNDEFINED_PRICE, read_dbn
from mbo_replay.loaders.lobster import book_levels, load_lobster, read_orderbook

Levels = list[tuple[int, int]]
Depth = tuple[Levels, Levels]  # (bids best first, asks best first)


@dataclass(frozen=True)
class Mismatch:
    """The engine's depth differed from the venue's after input row or record ``where``."""

    where: int
    expected: Depth
    actual: Depth


@dataclass(frozen=True)
class CheckResult:
    """How many comparisons were made, how many failed, and the first failure."""

    checked: int
    mismatches: int
    first: Mismatch | None
    columns: EventColumns

    def summary(self, unit: str) -> str:
        text = f"{self.checked} {unit}s compared, {self.mismatches} mismatched"
        if self.first is not None:
            first = self.first
            text += (
                f"; first at {unit} {first.where}:\n  expected bids {first.expected[0]}"
                f"\n  engine   bids {first.actual[0]}\n  expected asks {first.expected[1]}"
                f"\n  engine   asks {first.actual[1]}"
            )
        return text


def _replay(columns: EventColumns, checkpoints: Sequence[int]) -> Iterator[tuple[int, Any]]:
    """Replay ``columns`` in a new engine, yielding (checkpoint, engine) once the rows of
    every input row up to each checkpoint (ascending) are applied."""
    from _matching_engine_cpp import MatchingEngineCpp

    engine = MatchingEngineCpp()
    arrays = columns.columns()
    ends = np.searchsorted(columns.record_index, np.asarray(checkpoints), side="right")
    done = 0
    for where, end in zip(checkpoints, ends.tolist(), strict=True):
        if end > done:
            engine.apply_events_batch(*(array[done:end] for array in arrays))
            done = end
        yield where, engine


def _compare(
    columns: EventColumns, checkpoints: Sequence[int], expected: Iterator[Depth], depth: int
) -> CheckResult:
    mismatches = 0
    first = None
    for (where, engine), want in zip(_replay(columns, checkpoints), expected, strict=True):
        bids, asks = engine.book_depth(depth)
        got = (list(bids), list(asks))
        if got != want:
            mismatches += 1
            if first is None:
                first = Mismatch(where, want, got)
    return CheckResult(len(checkpoints), mismatches, first, columns)


def check_lobster(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str],
    *,
    tick_size: str | None = None,
) -> CheckResult:
    """Compare the engine's depth after every message with the orderbook row of that message,
    to the orderbook file's depth."""
    columns = load_lobster(message_path, orderbook_path, tick_size=tick_size)
    book = read_orderbook(orderbook_path)
    units = int(columns.tick_size * 10_000)

    def expected() -> Iterator[Depth]:
        for row in book:
            bids, asks = book_levels(row)
            yield ([(p // units, s) for p, s in bids], [(p // units, s) for p, s in asks])

    return _compare(columns, range(len(book)), expected(), book.shape[1] // 4)


class VenueBook:
    """A price-level book built straight from MBO records by the venue's rules.

    Add places an order; Cancel takes its size off the order (the order leaves at 0); Modify
    gives the order a new price and size (an unknown id is an add); Clear empties the book;
    Trade, Fill and None records leave it alone. Prices are the records' own integers.
    """

    def __init__(self) -> None:
        self.orders: dict[int, tuple[int, int, int]] = {}
        self.levels: dict[int, dict[int, int]] = {BID: {}, ord("A"): {}}

    def _change(self, side: int, price: int, amount: int) -> None:
        level = self.levels[side]
        total = level.get(price, 0) + amount
        if total:
            level[price] = total
        else:
            del level[price]

    def _remove(self, order_id: int) -> None:
        side, price, size = self.orders.pop(order_id)
        self._change(side, price, -size)

    def apply(self, action: int, side: int, price: int, size: int, order_id: int) -> None:
        if action == ord("R"):
            self.orders.clear()
            for level in self.levels.values():
                level.clear()
        elif action in (ord("A"), ord("M")):
            if price == UNDEFINED_PRICE:
                return
            if order_id in self.orders:
                self._remove(order_id)
            if size > 0:
                self.orders[order_id] = (side, price, size)
                self._change(side, price, size)
        elif action == ord("C") and order_id in self.orders:
            held_side, held_price, held = self.orders[order_id]
            taken = min(size, held)
            self._change(held_side, held_price, -taken)
            if taken == held:
                del self.orders[order_id]
            else:
                self.orders[order_id] = (held_side, held_price, held - taken)

    def depth(self, levels: int, units: int) -> Depth:
        """The best ``levels`` levels of each side, prices divided by ``units`` (a tick)."""
        bids = heapq.nlargest(levels, self.levels[BID].items())
        asks = heapq.nsmallest(levels, self.levels[ord("A")].items())
        return ([(p // units, s) for p, s in bids], [(p // units, s) for p, s in asks])


def check_dbn(
    path: str | PathLike[str],
    *,
    instrument_id: int | None = None,
    depth: int = 10,
    tick_size: str | None = None,
    time_field: str = "ts_recv",
) -> CheckResult:
    """Compare the engine's depth with ``VenueBook`` at every record flagged as the last of a
    venue event."""
    dbn = read_dbn(path)
    columns = convert_dbn(
        dbn,
        instrument_id=instrument_id,
        tick_size=tick_size,
        time_field=time_field,  # type: ignore[arg-type]
    )
    _, index = select_instrument(dbn, instrument_id)
    rec = dbn.records[index]
    units = int(columns.tick_size * 1_000_000_000)
    checkpoints = index[(rec["flags"] & FLAG_LAST) != 0].tolist()

    def expected() -> Iterator[Depth]:
        book = VenueBook()
        fields = zip(
            rec["action"].tolist(),
            rec["side"].tolist(),
            rec["price"].tolist(),
            rec["size"].tolist(),
            rec["order_id"].tolist(),
            rec["flags"].tolist(),
            strict=True,
        )
        for action, side, price, size, order_id, flags in fields:
            book.apply(action, side, price, size, order_id)
            if flags & FLAG_LAST:
                yield book.depth(depth, units)

    return _compare(columns, checkpoints, expected(), depth)


def main(argv: Sequence[str] | None = None) -> int:
    """Run one check from the command line; return the exit status."""
    parser = argparse.ArgumentParser(
        prog="python -m mbo_replay.ground_truth", description=__doc__.split("\n\n")[0]
    )
    formats = parser.add_subparsers(dest="format", required=True)
    lobster = formats.add_parser("lobster", help="a LOBSTER message file and its orderbook file")
    lobster.add_argument("messages")
    lobster.add_argument("orderbook")
    lobster.add_argument("--tick-size")
    dbn = formats.add_parser("dbn", help="a DBN MBO file")
    dbn.add_argument("file")
    dbn.add_argument("--instrument-id", type=int)
    dbn.add_argument("--depth", type=int, default=10)
    dbn.add_argument("--tick-size")
    dbn.add_argument("--time-field", choices=("ts_recv", "ts_event"), default="ts_recv")
    args = parser.parse_args(argv)
    try:
        if args.format == "lobster":
            result = check_lobster(args.messages, args.orderbook, tick_size=args.tick_size)
            unit = "message"
        else:
            result = check_dbn(
                args.file,
                instrument_id=args.instrument_id,
                depth=args.depth,
                tick_size=args.tick_size,
                time_field=args.time_field,
            )
            unit = "record"
    except (OSError, ValueError) as error:  # DataFormatError is a ValueError
        print(f"error: {error}", file=sys.stderr)
        return 2
    print(result.summary(unit))
    counts = ", ".join(f"{name} {count}" for name, count in sorted(result.columns.counts.items()))
    print(f"{len(result.columns)} engine events from {result.columns.source}; {counts}")
    return 0 if result.mismatches == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
