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
        [--strategy NAME] [--latency-us US] [--report-latency-us US] [--feed-latency-us US]
        [--chunk-events N]
    python -m mbo_replay.loaders.ground_truth instruments FILE [FILE ...] [--instrument NAME]...
        [--strategy NAME] [--param KEY=VALUE] [--latency-us US] ...

``instruments`` replays several instruments together (``ground_truth_instruments``) and
checks each one's book; it reads the files whole.

The files are read in chunks of about N events (default 1 M, 0: whole) as the replay takes
them, so memory stays a few chunks (plus the live orders) whatever the length of the day.

The exit status is 0 when every comparison matched, 1 when one did not, 2 when a file could
not be read or an argument was wrong.
"""

from __future__ import annotations

import argparse
import dataclasses
import heapq
import itertools
import math
import sys
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from os import PathLike
from typing import Any

import numpy as np

from mbo_replay._venue import mbo_depths
from mbo_replay.cli import UsageError, _non_negative_int, parse_param
from mbo_replay.driver import Replay, ReplayConfig, ReplayResult, Strategy
from mbo_replay.loaders.dbn import convert_dbn, iter_dbn, select_instrument
from mbo_replay.loaders.dbn_format import FLAG_LAST, UNDEFINED_PRICE, iter_dbn_records, read_dbn
from mbo_replay.loaders.events import BID, EventColumns
from mbo_replay.loaders.lobster import (
    ORDERBOOK_PIECE_ROWS,
    book_levels,
    iter_lobster,
    iter_orderbook,
    load_lobster,
)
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
    strategy's replay when one traded.

    ``columns`` are the events checked when the file was read whole or came as one chunk;
    streamed in several, the last chunk with rows (its ``counts`` those of the whole
    file). ``events`` counts the events of every chunk.
    """

    checked: int
    mismatches: int
    first: Mismatch | None
    columns: EventColumns
    replay: ReplayResult | None = field(default=None, compare=False)
    events: int = 0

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


# Events per chunk the command streams by default: a few tens of MB per chunk held.
DEFAULT_CHUNK_EVENTS = 1 << 20

# The venue's checkpoints (input rows or records), in input order, in blocks: the
# checkpoints of a block and its depth at the i-th of them, asked for in order (all of one
# block before the next), so a block need not hold its depths nor its book run ahead. Made
# once the first chunk has told the tick size (prices in ticks).
DepthOf = Callable[[int], Depth]
ExpectedFor = Callable[[EventColumns], Iterator[tuple[np.ndarray, DepthOf]]]


class _Comparison:
    """Compares the public depth after the last column row of each checkpoint with the
    venue's depth there, as the replay reaches those rows.

    The chunks pass through ``chunks`` on their way to the replay (whole columns are placed
    by ``place_all`` before it starts): when a chunk is read, the checkpoints up to its
    first input row fall to the chunk before it (the book after a checkpoint is the one
    after the last column row made from it or before it), so ``rows`` names the column rows
    of the chunks read so far and only their checkpoints are held. Checkpoints before any
    column row are compared with the empty book.
    """

    def __init__(self, expected_for: ExpectedFor, depth: int) -> None:
        self._expected_for = expected_for
        self._expected: Iterator[tuple[np.ndarray, DepthOf]] | None = None
        # A block read but not wholly placed: its checkpoints, depths, first not placed.
        self._ahead: tuple[np.ndarray, DepthOf, int] | None = None
        # Placed and not yet compared: [column rows, checkpoints, depths, first index of
        # the block, next to compare].
        self._pending: deque[list[Any]] = deque()
        # The last chunk with rows read, and its first stream row: its rows are known, the
        # checkpoints that fall to it not yet (they run to the next chunk's first row).
        self._held: EventColumns | None = None
        self._held_offset = 0
        self._depth = depth
        self.rows = np.empty(0, dtype=np.int64)
        self.checked = 0
        self.mismatches = 0
        self.first: Mismatch | None = None
        self.events = 0
        self.last_chunk: EventColumns | None = None  # the last one with rows
        self.latest: EventColumns | None = None  # the last one read

    def chunks(self, chunks: Iterable[EventColumns]) -> Iterator[EventColumns]:
        """Pass ``chunks`` on, placing the checkpoints of each as the next one is read."""
        for chunk in chunks:
            self._read(chunk)
            yield chunk
        self._place(self._held, self._held_offset, None)

    def place_all(self, columns: EventColumns) -> None:
        """Take whole columns as the only chunk: every checkpoint is placed before the
        replay starts."""
        self._read(columns)
        self._place(self._held, self._held_offset, None)

    def _read(self, chunk: EventColumns) -> None:
        """A chunk is read: the checkpoints before its first input row fall to the chunk
        with rows before it."""
        self.latest = chunk
        if self._expected is None:
            self._expected = self._expected_for(chunk)
        if len(chunk):
            if self._held is not None:
                self._place(self._held, self._held_offset, int(chunk.record_index[0]))
            self._held, self._held_offset = chunk, self.events
            self.events += len(chunk)
            self.last_chunk = chunk

    def _place(self, chunk: EventColumns | None, offset: int, before: int | None) -> None:
        """Give the rows of ``chunk`` (starting at stream row ``offset``; None: no rows)
        the checkpoints before input row ``before`` (None: all that are left)."""
        while self._expected is not None:
            if self._ahead is None:
                block = next(self._expected, None)
                if block is None:
                    break
                self._ahead = (np.asarray(block[0], dtype=np.int64), block[1], 0)
            wheres, depth_of, start = self._ahead
            stop = len(wheres) if before is None else int(np.searchsorted(wheres, before))
            stop = max(stop, start)
            if stop > start:
                part = wheres[start:stop]
                if chunk is None:
                    ends = np.full(len(part), -1, dtype=np.int64)
                else:
                    ends = offset + np.searchsorted(chunk.record_index, part, side="right") - 1
                self._pending.append([ends, part, depth_of, start, 0])
            if stop < len(wheres):
                self._ahead = (wheres, depth_of, stop)
                break
            self._ahead = None
        self._compare_through(-1, ([], []))
        held = [entry[0][entry[4] :] for entry in self._pending]
        self.rows = np.unique(np.concatenate(held)) if held else np.empty(0, dtype=np.int64)

    def check(self, row: int, venue: Any) -> None:
        """Compare every checkpoint whose book is the one after column row ``row``."""
        bids, asks = venue.depth(self._depth, False)
        self._compare_through(row, (list(bids), list(asks)))

    def finish(self, venue: Any) -> None:
        """Compare the checkpoints not reached (none unless the replay stopped early) with
        the final book."""
        bids, asks = venue.depth(self._depth, False)
        got: Depth = (list(bids), list(asks))
        self._compare_through(np.iinfo(np.int64).max, got)
        rest = [] if self._ahead is None else [self._ahead]
        for wheres, depth_of, start in itertools.chain(
            rest, ((np.asarray(w, dtype=np.int64), d, 0) for w, d in self._expected or ())
        ):
            for i in range(start, len(wheres)):
                self._compare(int(wheres[i]), depth_of(i), got)
        self._ahead = None

    def _compare_through(self, row: int, got: Depth) -> None:
        pending = self._pending
        while pending:
            entry = pending[0]
            ends, wheres, depth_of, base, cursor = entry
            stop = int(np.searchsorted(ends, row, side="right"))
            for i in range(cursor, stop):
                self._compare(int(wheres[i]), depth_of(base + i), got)
            if stop < len(ends):
                entry[4] = stop
                return
            pending.popleft()

    def _compare(self, where: int, want: Depth, got: Depth) -> None:
        self.checked += 1
        if got != want:
            self.mismatches += 1
            if self.first is None:
                self.first = Mismatch(where, want, got)


def _check_config(
    entry_latency: int = 0, *, report_latency: int = 0, feed_latency: int = 0
) -> ReplayConfig:
    """The replay settings of a check when none are given: the replay stops after every
    checkpoint, and a mark or queue sample kept at each stop would grow its memory with
    the checkpoints; the check uses neither."""
    return ReplayConfig(
        entry_latency=entry_latency,
        report_latency=report_latency,
        feed_latency=feed_latency,
        record_marks=False,
        sample_marks=False,
        sample_queue=False,
    )


def _compare(
    source: EventColumns | Iterable[EventColumns],
    expected_for: ExpectedFor,
    depth: int,
    strategy: object | None,
    config: ReplayConfig | None,
) -> CheckResult:
    """Replay ``source`` (whole columns or chunks of them) and compare at its checkpoints."""
    comparison = _Comparison(expected_for, depth)
    if isinstance(source, EventColumns):
        comparison.place_all(source)
        replayed: EventColumns | Iterator[EventColumns] = source
    else:
        replayed = comparison.chunks(source)
    run = Replay(replayed, strategy or _Idle(), config or _check_config(), checkpoints=comparison)
    result = run.run()
    assert isinstance(result, ReplayResult)  # one instrument's columns
    comparison.finish(run.venue)
    columns = comparison.last_chunk or comparison.latest
    if columns is None:
        raise ValueError("the reader gave no chunks")
    latest = comparison.latest
    if latest is not None and latest is not columns:
        columns = dataclasses.replace(columns, counts=latest.counts)
    return CheckResult(
        comparison.checked,
        comparison.mismatches,
        comparison.first,
        columns,
        result if strategy is not None else None,
        comparison.events,
    )


def check_lobster(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str],
    *,
    tick_size: str | None = None,
    strategy: object | None = None,
    config: ReplayConfig | None = None,
    chunk_events: int | None = None,
) -> CheckResult:
    """Compare the public depth after every message with the orderbook row of that message,
    to the orderbook file's depth, while ``strategy`` (if given) trades.

    ``chunk_events``: read both files in chunks of about that many events (and orderbook
    rows) as the replay takes them, so memory stays a few chunks whatever the length of the
    day; None reads them whole. Without ``tick_size``, chunks infer the tick from the first
    chunk (see ``iter_lobster``). Without ``config`` the replay keeps neither marks nor
    queue samples.
    """
    if chunk_events is not None and chunk_events < 1:
        raise ValueError(f"chunk_events must be positive, got {chunk_events}")
    source, expected_for, depth = lobster_expectation(
        message_path, orderbook_path, tick_size=tick_size, chunk_events=chunk_events
    )
    return _compare(source, expected_for, depth, strategy, config)


def lobster_expectation(
    message_path: str | PathLike[str],
    orderbook_path: str | PathLike[str],
    *,
    tick_size: str | None = None,
    chunk_events: int | None = None,
) -> tuple[EventColumns | Iterator[EventColumns], ExpectedFor, int]:
    """A LOBSTER pair's events (whole, or chunks of ``chunk_events``), the orderbook's
    depth after each message, and the levels it holds per side."""
    source: EventColumns | Iterator[EventColumns]
    if chunk_events is None:
        source = load_lobster(message_path, orderbook_path, tick_size=tick_size)
    else:
        source = iter_lobster(
            message_path, orderbook_path, tick_size=tick_size, chunk_rows=chunk_events
        )
    pieces = iter_orderbook(
        orderbook_path, min(chunk_events or ORDERBOOK_PIECE_ROWS, ORDERBOOK_PIECE_ROWS)
    )
    first = next(pieces)

    def expected_for(chunk: EventColumns) -> Iterator[tuple[np.ndarray, DepthOf]]:
        units = int(chunk.tick_size * 10_000)
        start = 0
        for piece in itertools.chain([first], pieces):

            def depth_of(i: int, piece: np.ndarray = piece) -> Depth:
                bids, asks = book_levels(piece[i])
                return ([(p // units, s) for p, s in bids], [(p // units, s) for p, s in asks])

            yield np.arange(start, start + len(piece)), depth_of
            start += len(piece)

    return source, expected_for, first.shape[1] // 4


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
    chunk_events: int | None = None,
) -> CheckResult:
    """Compare the public depth with ``VenueBook`` at every record flagged as the last of a
    venue event, while ``strategy`` (if given) trades.

    ``chunk_events``: read the file in chunks of about that many events (``iter_dbn``) and
    the raw records for ``VenueBook`` in blocks of as many, as the replay takes them, so
    memory stays a few chunks plus the live orders; None reads it whole (the reference book
    then runs natively). Without ``tick_size``, chunks infer the tick from the first chunk.
    Without ``config`` the replay keeps neither marks nor queue samples.
    """
    if chunk_events is not None:
        if chunk_events < 1:
            raise ValueError(f"chunk_events must be positive, got {chunk_events}")
        chunks = iter_dbn(
            path,
            instrument_id=instrument_id,
            tick_size=tick_size,
            time_field=time_field,  # type: ignore[arg-type]
            chunk_rows=chunk_events,
        )

        def streamed_for(chunk: EventColumns) -> Iterator[tuple[np.ndarray, DepthOf]]:
            units = int(chunk.tick_size * 1_000_000_000)
            return _venue_book_depths(path, instrument_id, depth, units, chunk_events)

        return _compare(chunks, streamed_for, depth, strategy, config)

    columns, expected_for = dbn_expectation(
        path, instrument_id=instrument_id, depth=depth, tick_size=tick_size, time_field=time_field
    )
    return _compare(columns, expected_for, depth, strategy, config)


def dbn_expectation(
    path: str | PathLike[str],
    *,
    instrument_id: int | None = None,
    depth: int = 10,
    tick_size: str | None = None,
    time_field: str = "ts_recv",
) -> tuple[EventColumns, ExpectedFor]:
    """A DBN file's events of one instrument, read whole, and ``VenueBook``'s depth at each
    record flagged as the last of a venue event."""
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

    def expected_for(_: EventColumns) -> Iterator[tuple[np.ndarray, DepthOf]]:
        def depth_of(i: int) -> Depth:
            return (_levels(bid_levels[i], units), _levels(ask_levels[i], units))

        yield np.asarray(checkpoints, dtype=np.int64), depth_of

    return columns, expected_for


def _venue_book_depths(
    path: str | PathLike[str], instrument_id: int | None, depth: int, units: int, block: int
) -> Iterator[tuple[np.ndarray, DepthOf]]:
    """The records of the instrument (every record without one) flagged as the last of a
    venue event, in blocks of the raw records read ``block`` at a time, with VenueBook's
    depth after each: the book takes the records only as those depths are asked for, so
    only the blocks not yet reached are held."""
    book = VenueBook()
    unread: deque[tuple[int, np.ndarray]] = deque()  # (first record number, records)
    applied = 0  # records of the file the book has taken (or passed over)

    def take_through(where: int) -> None:
        nonlocal applied
        while applied <= where:
            first, records = unread[0]
            stop = min(len(records), where + 1 - first)
            part = records[applied - first : stop]
            if instrument_id is not None:
                part = part[part["instrument_id"] == instrument_id]
            for action, side, price, size, order_id in zip(
                part["action"].tolist(),
                part["side"].tolist(),
                part["price"].tolist(),
                part["size"].tolist(),
                part["order_id"].tolist(),
                strict=True,
            ):
                book.apply(action, side, price, size, order_id)
            applied = first + stop
            if stop == len(records):
                unread.popleft()

    def depth_after(where: int) -> Depth:
        take_through(where)
        return book.depth(depth, units)

    offset = 0
    for records in iter_dbn_records(path, block):
        unread.append((offset, records))
        flagged = (records["flags"] & FLAG_LAST) != 0
        if instrument_id is not None:
            flagged &= records["instrument_id"] == instrument_id
        wheres = offset + np.flatnonzero(flagged)

        def depth_of(i: int, wheres: np.ndarray = wheres) -> Depth:
            return depth_after(int(wheres[i]))

        yield wheres, depth_of
        offset += len(records)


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
    trading.add_argument(
        "--report-latency-us",
        type=float,
        default=0.0,
        metavar="US",
        help="report latency of the strategy's fills and orders in microseconds (default 0)",
    )
    trading.add_argument(
        "--feed-latency-us",
        type=float,
        default=0.0,
        metavar="US",
        help="delay of the market data the strategy sees in microseconds (default 0)",
    )
    trading.add_argument(
        "--chunk-events",
        type=_non_negative_int,
        default=DEFAULT_CHUNK_EVENTS,
        metavar="N",
        help="read the files in chunks of about N events as the replay takes them, 0 to "
        f"read them whole (default {DEFAULT_CHUNK_EVENTS:,})",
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
    dbn.add_argument("--tick-size", help="tick size in price units (default: inferred)")
    dbn.add_argument(
        "--time-field",
        choices=("ts_recv", "ts_event"),
        default="ts_recv",
        help="the record time used as engine time (default ts_recv)",
    )
    from mbo_replay.loaders import ground_truth_instruments

    ground_truth_instruments.add_command(formats, trading)
    args = parser.parse_args(argv)
    try:
        strategy, config = _trading(args)
        if args.format == "instruments":
            return ground_truth_instruments.run_command(args, strategy, config)
        if args.format == "lobster":
            result = check_lobster(
                args.messages,
                args.orderbook,
                tick_size=args.tick_size,
                strategy=strategy,
                config=config,
                chunk_events=args.chunk_events or None,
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
                chunk_events=args.chunk_events or None,
            )
            unit = "record"
    except (OSError, ValueError, UsageError) as error:  # DataFormatError is a ValueError
        print(f"error: {error}", file=sys.stderr)
        return 2
    print(result.summary(unit))
    counts = ", ".join(f"{name} {count:,}" for name, count in sorted(result.columns.counts.items()))
    events = result.events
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
    for option in ("latency_us", "report_latency_us", "feed_latency_us"):
        value = getattr(args, option)
        if not (math.isfinite(value) and 0 <= value <= 3.6e9):
            name = "--" + option.replace("_", "-")
            raise ValueError(
                f"{name} must be a number of microseconds from 0 to 3.6e9, got {value}"
            )
    config = _check_config(
        round(args.latency_us * 1000),
        report_latency=round(args.report_latency_us * 1000),
        feed_latency=round(args.feed_latency_us * 1000),
    )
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
