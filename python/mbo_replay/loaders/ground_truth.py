"""Ground-truth checks: replay a converted file in the venue model, optionally with a
strategy trading, and compare its public book (levels without own orders) with the
venue's own book, as a command and as functions for tests.

- LOBSTER: after every message, the public depth against the matching orderbook row.
- DBN: at every record flagged as the last of a venue event, the public depth against a
  book built straight from the raw records by the venue's rules (``VenueBook``),
  independently of the loader's conversion.

With a strategy, its orders rest, fill and move in the book during the replay: the check
then shows that own orders never change the public book.

Usage::

    python -m mbo_replay.loaders.ground_truth lobster MESSAGES.csv ORDERBOOK.csv [--strategy NAME]
    python -m mbo_replay.loaders.ground_truth dbn FILE.dbn.zst [--instrument-id ID] [--depth 10]
        [--strategy NAME] [--latency-us US]

The exit status is 0 when every comparison matched, 1 when one did not, 2 when a file could
not be read or an argument was wrong.
"""

from __future__ import annotations

import argparse
import heapq
import math
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from os import PathLike
from typing import Any

import numpy as np

from mbo_replay._venue import mbo_depths
from mbo_replay.cli import UsageError, parse_param
from mbo_replay.driver import Replay, ReplayConfig, ReplayResult, Strategy
from mbo_replay.loaders.dbn import convert_dbn, select_instrument
from mbo_replay.loaders.dbn_format import FLAG_LAST, UNDEFINED_PRICE, read_dbn
from mbo_replay.loaders.events import BID, EventColumns
from mbo_replay.loaders.lobster import book_levels, load_lobster, read_orderbook
from mbo_replay.strategies import strategy_class
from mbo_replay.wording import counted

Levels = list[tuple[int, int]]
Depth = tuple[Levels, Levels]  # (bids best first, asks best first)


@dataclass(frozen=True)
class Mismatch:
    """The public depth differed from the venue's after input row or record ``where``."""

    where: int
    expected: Depth
    actual: Depth


@dataclass(frozen=True)
class CheckResult:
    """How many comparisons were made, how many failed, the first failure, and the
    strategy's replay when one traded."""

    checked: int
    mismatches: int
    first: Mismatch | None
    columns: EventColumns
    replay: ReplayResult | None = field(default=None, compare=False)

    def summary(self, unit: str) -> str:
        text = f"{counted(self.checked, unit)} compared, {self.mismatches:,} mismatched"
        if self.first is not None:
            first = self.first
            text += (
                f"; first at {unit} {first.where}:\n  expected bids {first.expected[0]}"
                f"\n  public   bids {first.actual[0]}\n  expected asks {first.expected[1]}"
                f"\n  public   asks {first.actual[1]}"
            )
        return text


class _Idle(Strategy):
    """Sends nothing: the replay of the venue's actions alone."""


class _Comparison:
    """Compares the public depth after the last column row of each checkpoint (an input
    row or record) with the venue's depth there, as the replay reaches those rows."""

    def __init__(
        self,
        columns: EventColumns,
        checkpoints: Sequence[int],
        expected: Iterator[Depth],
        depth: int,
    ) -> None:
        ends = np.searchsorted(columns.record_index, np.asarray(checkpoints), side="right") - 1
        self._where = list(checkpoints)
        self._row_of = ends.tolist()  # -1: before the first column row
        self.rows = np.unique(ends[ends >= 0])
        self._expected = expected
        self._depth = depth
        self._next = 0
        self.mismatches = 0
        self.first: Mismatch | None = None
        self._compare_through(-1, ([], []))  # checkpoints before any column row: empty book

    def check(self, row: int, venue: Any) -> None:
        """Compare every checkpoint whose book is the one after column row ``row``."""
        bids, asks = venue.depth(self._depth, False)
        self._compare_through(row, (list(bids), list(asks)))

    def finish(self, venue: Any) -> int:
        """Compare the checkpoints not reached (none unless the replay stopped early) with
        the final book; return the number of checkpoints."""
        bids, asks = venue.depth(self._depth, False)
        self._compare_through(len(self._row_of) and max(self._row_of), (list(bids), list(asks)))
        return len(self._where)

    def _compare_through(self, row: int, got: Depth) -> None:
        while self._next < len(self._where) and self._row_of[self._next] <= row:
            want = next(self._expected)
            if got != want:
                self._mismatch(self._where[self._next], want, got)
            self._next += 1

    def _mismatch(self, where: int, want: Depth, got: Depth) -> None:
        self.mismatches += 1
        if self.first is None:
            self.first = Mismatch(where, want, got)


def _compare(
    columns: EventColumns,
    checkpoints: Sequence[int],
    expected: Iterator[Depth],
    depth: int,
    strategy: object | None,
    config: ReplayConfig | None,
) -> CheckResult:
    comparison = _Comparison(columns, checkpoints, expected, depth)
    run = Replay(columns, strategy or _Idle(), config or ReplayConfig(), checkpoints=comparison)
    result = run.run()
    checked = comparison.finish(run.venue)
    return CheckResult(
        checked,
        comparison.mismatches,
        comparison.first,
        columns,
        result if strategy is not None else None,
    )


def check_lobster(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str],
    *,
    tick_size: str | None = None,
    strategy: object | None = None,
    config: ReplayConfig | None = None,
) -> CheckResult:
    """Compare the public depth after every message with the orderbook row of that message,
    to the orderbook file's depth, while ``strategy`` (if given) trades."""
    columns = load_lobster(message_path, orderbook_path, tick_size=tick_size)
    book = read_orderbook(orderbook_path)
    units = int(columns.tick_size * 10_000)

    def expected() -> Iterator[Depth]:
        for row in book:
            bids, asks = book_levels(row)
            yield ([(p // units, s) for p, s in bids], [(p // units, s) for p, s in asks])

    return _compare(columns, range(len(book)), expected(), book.shape[1] // 4, strategy, config)


class VenueBook:
    """A price-level book built straight from MBO records by the venue's rules (the Python
    twin of the native reference book ``check_dbn`` uses; for tests).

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


def _levels(levels: np.ndarray, units: int) -> Levels:
    """(price // units, size) pairs of one side's (levels, 2) array, without empty levels."""
    shown = levels[levels[:, 1] != 0]
    return list(zip((shown[:, 0] // units).tolist(), shown[:, 1].tolist(), strict=True))


def check_dbn(
    path: str | PathLike[str],
    *,
    instrument_id: int | None = None,
    depth: int = 10,
    tick_size: str | None = None,
    time_field: str = "ts_recv",
    strategy: object | None = None,
    config: ReplayConfig | None = None,
) -> CheckResult:
    """Compare the public depth with ``VenueBook`` at every record flagged as the last of a
    venue event, while ``strategy`` (if given) trades."""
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

    # The reference book runs natively (the rules of VenueBook): a Python book would take
    # most of the check's time.
    bid_levels, ask_levels = mbo_depths(
        rec["action"],
        rec["side"],
        rec["price"],
        rec["size"].astype(np.int64),
        rec["order_id"],
        rec["flags"],
        depth,
        FLAG_LAST,
        UNDEFINED_PRICE,
    )

    def expected() -> Iterator[Depth]:
        for bids, asks in zip(bid_levels, ask_levels, strict=True):
            yield (_levels(bids, units), _levels(asks, units))

    return _compare(columns, checkpoints, expected(), depth, strategy, config)


def main(argv: Sequence[str] | None = None) -> int:
    """Run one check from the command line; return the exit status."""
    parser = argparse.ArgumentParser(
        prog="python -m mbo_replay.loaders.ground_truth", description=__doc__.split("\n\n")[0]
    )
    trading = argparse.ArgumentParser(add_help=False)
    trading.add_argument(
        "--strategy",
        metavar="NAME",
        help="let a strategy trade during the check: a built-in name or module:Class",
    )
    trading.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="a parameter of the strategy (repeatable)",
    )
    trading.add_argument(
        "--latency-us",
        type=float,
        default=0.0,
        metavar="US",
        help="order entry and cancel latency of the strategy in microseconds (default 0)",
    )
    formats = parser.add_subparsers(dest="format", required=True)
    lobster = formats.add_parser(
        "lobster", parents=[trading], help="a LOBSTER message file and its orderbook file"
    )
    lobster.add_argument("messages", help="the message file")
    lobster.add_argument("orderbook", help="its orderbook file")
    lobster.add_argument("--tick-size", help="tick size in dollars (default: inferred)")
    dbn = formats.add_parser("dbn", parents=[trading], help="a DBN MBO file")
    dbn.add_argument("file", help="the .dbn or .dbn.zst file")
    dbn.add_argument("--instrument-id", type=int, help="the instrument of a file with several")
    dbn.add_argument("--depth", type=int, default=10, help="levels compared per side (default 10)")
    dbn.add_argument("--tick-size", help="tick size in currency (default: inferred)")
    dbn.add_argument(
        "--time-field",
        choices=("ts_recv", "ts_event"),
        default="ts_recv",
        help="the record time used as engine time (default ts_recv)",
    )
    args = parser.parse_args(argv)
    try:
        strategy, config = _trading(args)
        if args.format == "lobster":
            result = check_lobster(
                args.messages,
                args.orderbook,
                tick_size=args.tick_size,
                strategy=strategy,
                config=config,
            )
            unit = "message"
        else:
            result = check_dbn(
                args.file,
                instrument_id=args.instrument_id,
                depth=args.depth,
                tick_size=args.tick_size,
                time_field=args.time_field,
                strategy=strategy,
                config=config,
            )
            unit = "record"
    except (OSError, ValueError, UsageError) as error:  # DataFormatError is a ValueError
        print(f"error: {error}", file=sys.stderr)
        return 2
    print(result.summary(unit))
    counts = ", ".join(f"{name} {count:,}" for name, count in sorted(result.columns.counts.items()))
    events = len(result.columns)
    print(
        f"{events:,} venue event{'' if events == 1 else 's'} from {result.columns.source}"
        + (f"; {counts}" if counts else "")
    )
    if result.replay is not None:
        summary = result.replay.summary
        print(
            f"strategy {result.replay.strategy_name}: {counted(summary.orders_sent, 'order')}, "
            f"{counted(summary.fills, 'fill')} ({summary.maker_fills:,} maker, {summary.taker_fills:,} "
            f"taker), final position {summary.final_position:+,}"
        )
    return 0 if result.mismatches == 0 else 1


def _trading(args: argparse.Namespace) -> tuple[object | None, ReplayConfig]:
    """The strategy and replay settings the command line asks for."""
    if not (math.isfinite(args.latency_us) and 0 <= args.latency_us <= 3.6e9):
        raise ValueError(
            f"--latency-us must be a number of microseconds from 0 to 3.6e9, got {args.latency_us}"
        )
    latency = round(args.latency_us * 1000)
    config = ReplayConfig(entry_latency=latency, record_marks=False, sample_queue=False)
    if args.strategy is None:
        if args.param:
            raise ValueError("--param needs --strategy")
        return None, config
    cls = strategy_class(args.strategy)
    params = dict(parse_param(text) for text in args.param)
    try:
        return cls(**params), config
    except TypeError as exc:
        raise ValueError(
            f"strategy {args.strategy!r} does not take these parameters: {exc}"
        ) from None


if __name__ == "__main__":
    sys.exit(main())
