"""Loading Databento MBO files (``.dbn``, ``.dbn.zst``) as the venue's own actions.

What each venue record becomes (one row each unless said otherwise):

- Add (A): an add. An id reused while live replaces its order (counted as
  ``"replaced_orders"``); the venue model does the replacing.
- Cancel (C): a cancel at the order's own side and price.
- Modify (M): a modify (new side, price and size; a modify of an unknown id adds it). One that
  raises an order's size at the same price becomes a cancel of the order and an add of the
  new size, so that it loses its place in the queue, unless ``size_increase_keeps_priority``
  is set (counted as ``"size_increases_requeued"``).
- Fill (F): the venue follows each fill with a Cancel (full fill) or a Modify (partial fill,
  new absolute size) of the resting order in the same venue event; the book changes there.
  So the fill becomes one execute of that order at that Cancel or Modify, for the filled
  amount, at the fill's price (the order's price when the fill has none), stamped with the
  fill's own time (or that of the row before it, where a later row came between), and the
  Cancel or Modify then applies only what goes beyond the fill: the rest of a cancel, or a
  real change of size or price. Fills that reach the order's whole size are passed whole:
  what goes beyond its shown size (an iceberg's reserve) joins the last execute, for the
  venue model to judge. A fill still waiting for its Cancel or Modify when its venue event
  ends is dropped and counted as ``"unmatched_fills"``.
- Aggressor fills: a fill whose order id is that of a Trade record of the same venue event,
  or whose price is not the live order's resting price (unless a Trade of the venue event
  has no aggressor side: an auction's uncross fills every order at one price), is the
  aggressor's own fill (on CME an order moved through the book trades as the aggressor,
  under its own id). It becomes an
  aggressor-fill row (``AGGRESSOR_FILL``) where the execute would be: the order shrinks or
  leaves where it rested, and fills no own order. Counted as ``"aggressor_fills"``.
- Trade (T): nothing (the fills carry the executions); counted as ``"trades"``.
- Clear (R): one clear row (side N, price, size and id 0); counted as ``"clears"``, with the
  orders it removed as ``"cleared_orders"``.
- None (N): nothing.

Cancels of orders the loader never saw are dropped, and Adds or Modifies without a price are
skipped, counted as ``"unknown_order_events"`` and ``"undefined_price_orders"``. A fill of an
unknown order still becomes an execute at its own side and price (the venue model counts it),
and is counted as ``"unknown_order_events"``; an unknown aggressor's fill becomes an aggressor
fill row, not counted as unknown (an aggressive order need never have rested); without a side
or a price either is dropped.

Trading phase: MBO files carry no status records, so it is inferred from the book. The
opening stretch, from the first record (again after a Clear) to the first Trade or Fill, is
watched: if the book is locked or crossed at the end of a venue event there (no matching
venue's book is), the stretch was a pre-open, and a phase row (``PHASE``, code ``"P"``) goes
before its rows, stamped with its first record (counted as ``"inferred_pre_opens"``); the
venue model opens at the first execution, the uncross. A stretch whose first trade comes
with the book uncrossed, or that runs past ``MOST_HELD_ROWS`` rows, is open. Later pre-opens
(a session's reopening without a Clear) are not inferred.

``load_dbn`` and ``iter_dbn`` run the native streaming reader (``mbo_replay._decoders``): the
file streams through libzstd and the conversion in fixed-size blocks, keeping only the live
orders and the fills of the current venue event, so memory is the output columns (or one
chunk) plus the live orders. ``load_dbn_python`` is the same conversion in Python over whole
numpy arrays, the oracle the native one is tested against (same rows, same errors).
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Iterator
from os import PathLike
from typing import Any, Literal, cast

import numpy as np

from mbo_replay import _decoders
from mbo_replay.errors import (
    DataFormatError,
    always,
    refuse_backwards_time,
    refuse_first,
    the_value,
)
from mbo_replay.loaders._gc import no_cyclic_gc
from mbo_replay.loaders._native import counted_to_the_end, native_columns
from mbo_replay.loaders.dbn_format import (
    FLAG_LAST,
    FLAG_SNAPSHOT,
    PRICE_UNITS_PER_CURRENCY,
    UNDEFINED_PRICE,
    DbnFile,
    read_dbn,
)
from mbo_replay.loaders.events import (
    ADD,
    AGGRESSOR_FILL,
    BID,
    CANCEL,
    CLEAR,
    EXECUTE,
    MODIFY,
    PHASE,
    PHASE_PRE_OPEN,
    TRADE,
    EventColumns,
    make_columns,
)
from mbo_replay.loaders.ticks import TickSize, infer_tick_units, tick_decimal, tick_units, to_ticks
from mbo_replay.timezones import dataset_timezone

TimeField = Literal["ts_recv", "ts_event"]

_FILL, _NONE = ord("F"), ord("N")
# Rows of an opening stretch the native reader holds back at most while its phase is unknown.
MOST_HELD_ROWS = 1 << 20
_ACTIONS = b"ACMRTFN"
_SIDES = b"ABN"
_INT32_MAX = np.iinfo(np.int32).max
_INT64_MAX = np.iinfo(np.int64).max


def load_dbn(
    path: str | PathLike[str],
    *,
    instrument_id: int | None = None,
    tick_size: TickSize | None = None,
    time_field: TimeField = "ts_recv",
    size_increase_keeps_priority: bool = False,
) -> EventColumns:
    """Read a DBN MBO file (versions 1 to 3, zstd-compressed or not) as the venue's actions,
    by the native streaming reader (``mbo_replay._decoders``); memory is the columns returned
    plus the live orders.

    ``instrument_id`` picks one instrument of a file that holds several; without it such a
    file is refused with the list of ids. ``tick_size`` is in currency (``"0.25"``); without
    it the largest tick on whose grid all but one in 1,000 book prices lie is used (those few
    are then refused by record). ``time_field`` chooses the engine time: ``"ts_recv"``
    (default; must not go backwards) or ``"ts_event"`` (the venue's time; for snapshot
    records, the time the order was entered).

    Raises DataFormatError naming the file, the record and the problem for a damaged or
    truncated file, an unknown version or schema, a foreign record, ts_recv going backwards,
    a price (of an order or a fill) off the tick grid, or a value outside the engine's range.
    """
    options = _native_options(instrument_id, tick_size, time_field, size_increase_keeps_priority)
    out = _decoders.load_dbn(str(path), **options)
    return _dbn_columns(path, out["columns"], out, out["metadata"])


def iter_dbn(
    path: str | PathLike[str],
    *,
    instrument_id: int | None = None,
    tick_size: TickSize | None = None,
    time_field: TimeField = "ts_recv",
    size_increase_keeps_priority: bool = False,
    chunk_rows: int = 1 << 20,
) -> Iterator[EventColumns]:
    """Yield the rows ``load_dbn`` returns as chunks of about ``chunk_rows`` rows (a record's
    rows stay in one chunk), reading the file as they are taken: memory stays one chunk plus
    the live orders, whatever the size of the file.

    Without ``tick_size`` the tick is inferred from the first chunk, and a later price off
    that grid is refused; pass the tick size for files whose first chunk may not show it.
    Each chunk's ``counts`` are those of the file so far. Errors are load_dbn's, raised when
    the chunk that meets them is taken (a second instrument: when the file ends).
    """
    options = _native_options(instrument_id, tick_size, time_field, size_increase_keeps_priority)
    chunks = _decoders.DbnChunks(str(path), chunk_rows=chunk_rows, **options)
    metadata = chunks.metadata()

    def wrap(columns: tuple[Any, ...], counts: dict[str, int]) -> EventColumns:
        state = {
            "tick_units": chunks.tick_units,
            "instrument_id": chunks.instrument_id,
            "session_start_ns": chunks.session_start_ns,
            "counts": counts,
        }
        return _dbn_columns(path, columns, state, metadata)

    yield from counted_to_the_end(chunks, wrap)


def _native_options(
    instrument_id: int | None,
    tick_size: TickSize | None,
    time_field: str,
    size_increase_keeps_priority: bool,
) -> dict[str, Any]:
    if time_field not in ("ts_recv", "ts_event"):
        raise ValueError(f"time_field must be 'ts_recv' or 'ts_event', not {time_field!r}")
    if instrument_id is not None and not 0 <= instrument_id < 2**32:
        raise ValueError(f"instrument_id must be from 0 to {2**32 - 1}, got {instrument_id}")
    units = 0 if tick_size is None else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    return {
        "instrument_id": instrument_id,
        "tick_units": units,
        "use_ts_event": time_field == "ts_event",
        "size_increase_keeps_priority": size_increase_keeps_priority,
    }


def _text(raw: bytes) -> str:
    return raw.decode("ascii", errors="replace")


def _dbn_columns(
    path: str | PathLike[str],
    columns: tuple[Any, ...],
    state: dict[str, Any],
    metadata: dict[str, Any],
) -> EventColumns:
    chosen = state["instrument_id"]
    symbols: dict[str, str] = {}
    for instrument, raw_symbol in metadata["instrument_symbols"]:
        symbols.setdefault(_text(instrument), _text(raw_symbol))
    return native_columns(
        path,
        columns,
        state,
        units_per_price=PRICE_UNITS_PER_CURRENCY,
        instrument_id=chosen,
        symbol=symbols.get(str(chosen)) if chosen is not None else None,
        timezone=dataset_timezone(_text(metadata["dataset"])),
        session_start_ns=state["session_start_ns"],
    )


def load_dbn_python(
    path: str | PathLike[str],
    *,
    instrument_id: int | None = None,
    tick_size: TickSize | None = None,
    time_field: TimeField = "ts_recv",
    size_increase_keeps_priority: bool = False,
) -> EventColumns:
    """Read a DBN MBO file (versions 1 to 3, zstd-compressed or not) as the venue's actions,
    by the Python conversion (whole-array numpy checks, then a walk over the records): the
    oracle the native reader (``load_dbn``, ``iter_dbn``) is checked against. The options,
    the rows and the errors are ``load_dbn``'s; the whole file is held in memory.
    """
    return convert_dbn(
        read_dbn(path),
        instrument_id=instrument_id,
        tick_size=tick_size,
        time_field=time_field,
        size_increase_keeps_priority=size_increase_keeps_priority,
    )


def select_instrument(dbn: DbnFile, instrument_id: int | None) -> tuple[int | None, np.ndarray]:
    """Return the chosen instrument id and the indices of its records, in file order."""
    ids = dbn.records["instrument_id"]
    present = np.unique(ids)
    listed = _listed_ids(present)
    if instrument_id is None:
        if present.size > 1:
            raise DataFormatError(
                dbn.path,
                "records",
                f"the file holds {present.size:,} instruments (ids {listed}); "
                "choose one by instrument_id",
            )
        chosen = int(present[0]) if present.size else None
        return chosen, np.arange(len(ids))
    if instrument_id not in present:
        raise DataFormatError(
            dbn.path,
            "records",
            f"no records of instrument {instrument_id} (ids {listed or 'none'})",
        )
    return instrument_id, np.flatnonzero(ids == instrument_id)


# Instrument ids named in an error message at most; a file of thousands is summarised.
_IDS_LISTED = 20


def _listed_ids(ids: np.ndarray) -> str:
    shown = ", ".join(str(int(i)) for i in ids[:_IDS_LISTED])
    more = len(ids) - _IDS_LISTED
    return f"{shown} and {more:,} more" if more > 0 else shown


def convert_dbn(
    dbn: DbnFile,
    *,
    instrument_id: int | None = None,
    tick_size: TickSize | None = None,
    time_field: TimeField = "ts_recv",
    size_increase_keeps_priority: bool = False,
) -> EventColumns:
    """Convert the records of a decoded DBN file; see ``load_dbn_python``."""
    if time_field not in ("ts_recv", "ts_event"):
        raise ValueError(f"time_field must be 'ts_recv' or 'ts_event', not {time_field!r}")
    chosen, index = select_instrument(dbn, instrument_id)
    rec = dbn.records[index] if len(index) != len(dbn.records) else dbn.records
    action, side, price = rec["action"], rec["side"], rec["price"]
    _check_codes(dbn.path, index, action, side)

    is_order = np.isin(action, np.frombuffer(b"ACM", np.uint8))
    defined = price != UNDEFINED_PRICE
    _check_ranges(dbn.path, index, rec, is_order, time_field)
    if time_field == "ts_recv":  # ts_event of snapshot records lies before the snapshot
        refuse_backwards_time(dbn.path, rec["ts_recv"].astype(np.int64), index, "record")
    # The tick comes from the book's levels; fill prices must lie on the same grid.
    units = (
        infer_tick_units(price[is_order & defined])
        if tick_size is None
        else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    )
    placed = (is_order | (action == _FILL)) & defined  # records whose price is used
    price_ticks = np.zeros(len(rec), dtype=np.int64)
    price_ticks[placed] = to_ticks(
        price[placed],
        units,
        path=dbn.path,
        row_numbers=index[placed],
        row_word="record",
        units_per_price=PRICE_UNITS_PER_CURRENCY,
    )

    prices = cast("list[int | None]", price_ticks.tolist())  # None where undefined
    for i in np.flatnonzero(~defined).tolist():
        prices[i] = None
    with no_cyclic_gc():
        keep, extras, counts = _convert_records(
            action.tolist(),
            side.tolist(),
            prices,
            rec["size"].tolist(),
            rec["order_id"].tolist(),
            rec["flags"].tolist(),
            size_increase_keeps_priority,
        )
    kept = np.flatnonzero(np.frombuffer(keep, dtype=np.uint8))
    x_rec, x_action, x_side, x_price, x_size, x_order, x_stamp = extras
    # Merge the two row sets, both in record order: the extra rows of a record go before
    # the record's own row, in the order they were made.
    extra_rec = np.asarray(x_rec, dtype=np.int64)
    is_extra = np.zeros(len(kept) + len(extra_rec), dtype=bool)
    is_extra[np.searchsorted(kept, extra_rec) + np.arange(len(extra_rec))] = True

    def column(values: np.ndarray, extra: list[int] | np.ndarray) -> np.ndarray:
        merged = np.empty(len(is_extra), dtype=values.dtype)
        merged[is_extra] = extra
        merged[~is_extra] = values[kept]
        return merged

    source_row = column(np.arange(len(rec)), extra_rec)
    stamp_row = column(np.arange(len(rec)), np.asarray(x_stamp, dtype=np.int64))
    ts_ns = _stamped(rec[time_field][stamp_row].astype(np.int64), stamp_row != source_row)
    symbol = dbn.metadata.instrument_symbols.get(str(chosen)) if chosen is not None else None
    return make_columns(
        {
            "ts_ns": ts_ns,
            "action": column(action, x_action),
            "side": column(side, x_side),
            "price_ticks": column(price_ticks, x_price),
            "size": column(rec["size"].astype(np.int64), x_size),
            "order_id": column(rec["order_id"].astype(np.int64), x_order),
            "record_index": index[source_row],
        },
        tick_size=tick_decimal(units, PRICE_UNITS_PER_CURRENCY),
        source=dbn.path,
        instrument_id=chosen,
        timezone=dataset_timezone(dbn.metadata.dataset),
        session_start_ns=_after_snapshot(rec, time_field),
        symbol=symbol,
        counts=counts,
    )


def _stamped(ts: np.ndarray, from_fill: np.ndarray) -> np.ndarray:
    """Times of the rows made from a waiting fill: the fill's own, unless a later row came
    out before (then that row's), so that times never go back."""
    for k in np.flatnonzero(from_fill).tolist():
        if k and ts[k] < ts[k - 1]:
            ts[k] = ts[k - 1]
    return ts


def _check_codes(path: str, index: np.ndarray, action: np.ndarray, side: np.ndarray) -> None:
    for codes, allowed, what in ((action, _ACTIONS, "action"), (side, _SIDES, "side")):
        refuse_first(
            path,
            ~np.isin(codes, np.frombuffer(allowed, np.uint8)),
            index,
            "record",
            the_value(
                f"unknown {what} byte {{}} (expected one of {' '.join(allowed.decode())})", codes
            ),
        )
    refuse_first(
        path,
        np.isin(action, np.frombuffer(b"AM", np.uint8)) & (side == _NONE),
        index,
        "record",
        lambda _: "an Add or Modify with side N cannot be placed on the book",
    )


def _check_ranges(
    path: str, index: np.ndarray, rec: np.ndarray, is_order: np.ndarray, time_field: str
) -> None:
    """Refuse values the engine's signed 32- and 64-bit fields cannot hold."""
    counted = is_order | (rec["action"] == _FILL)
    for bad, problem in (
        (
            counted & (rec["size"] > _INT32_MAX),
            f"size does not fit the engine's 32-bit size (at most {_INT32_MAX})",
        ),
        (
            counted & (rec["order_id"] > _INT64_MAX),
            "order id does not fit the engine's signed 64-bit id",
        ),
        (rec[time_field] > _INT64_MAX, f"{time_field} does not fit a signed 64-bit time in ns"),
    ):
        refuse_first(path, bad, index, "record", always(problem))


def _convert_records(
    actions: list[int],
    sides: list[int],
    prices: list[int | None],
    sizes: list[int],
    order_ids: list[int],
    flags: list[int],
    size_increase_keeps_priority: bool,
) -> tuple[bytearray, tuple[list[int], ...], Counter[str]]:
    """Walk the records once, following each live order's side, price and remaining size.

    ``prices`` are in ticks, None where the record's price is undefined.
    Returns a byte per record (1: pass the record through as its own row), the extra rows as
    seven lists (record position, action, side, price, size, order id, and the position of
    the record whose time the row takes), and the counts of what was converted or dropped.
    """
    walk = _RecordWalk(len(actions), size_increase_keeps_priority)
    orders, pending, keep, counts = walk.orders, walk.pending, walk.keep, walk.counts
    trades = 0
    records = zip(actions, sides, prices, sizes, order_ids, strict=True)
    # Adds and plain cancels, by far the most frequent records, are handled inline.
    for i, (action, side, price, size, order_id) in enumerate(records):
        if walk.watching:
            walk.watch(i, action)
        if action == ADD:
            if price is None:
                counts["undefined_price_orders"] += 1
                continue
            old = orders.get(order_id)
            if old is not None:
                counts["replaced_orders"] += 1
            if walk.watching:
                if old is not None:
                    walk.track(old[0], old[1], -max(old[2], 0))
                walk.track(side, price, size)
            orders[order_id] = [side, price, size]
            keep[i] = 1
        elif action == CANCEL:
            live = orders.get(order_id)
            if live is None:
                counts["unknown_order_events"] += 1
            elif price == live[1] and side == live[0] and not (pending and order_id in pending):
                keep[i] = 1
                if walk.watching:
                    walk.track(live[0], live[1], -min(max(size, 0), live[2]))
                live[2] -= size
                if live[2] <= 0:
                    del orders[order_id]
            else:
                walk.cancel(i, order_id, size)
        elif action == MODIFY:
            walk.modify(i, side, price, size, order_id)
        elif action == _FILL:
            walk.fill(i, side, price, size, order_id)
        elif action == TRADE:
            trades += 1
            walk.traders.append(order_id)
            walk.auction = walk.auction or side == _NONE
        elif action == CLEAR:
            walk.clear(i)
        if flags[i] & FLAG_LAST:
            if pending:
                walk.end_venue_event()
            walk.traders.clear()
            walk.auction = False
        walk.kept += keep[i]
        if walk.watching:
            if flags[i] & FLAG_LAST and walk.locked_or_crossed():
                walk.decide(pre_open=True)
            elif walk.held_rows() >= MOST_HELD_ROWS:
                walk.decide(pre_open=False)
    if walk.watching:
        walk.decide(pre_open=False)
    if trades:
        counts["trades"] = trades
    return keep, walk.extras, counts


class _RecordWalk:
    """The state of the walk over one instrument's records and the rows it made so far."""

    def __init__(self, records: int, size_increase_keeps_priority: bool) -> None:
        self.orders: dict[int, list[int]] = {}  # id -> [side, price_ticks, remaining size]
        # Fills of the current venue event waiting for their order's Cancel or Modify:
        # id -> [[amount left, execution price, record position, aggressor], ...] in
        # record order.
        self.pending: dict[int, list[list[int]]] = {}
        self.traders: list[int] = []  # order ids of the venue event's Trade records
        self.auction = False  # a Trade of the venue event had no aggressor side
        self.keep = bytearray(records)
        self.extras: tuple[list[int], ...] = ([], [], [], [], [], [], [])
        self.counts: Counter[str] = Counter()
        self.requeue_size_increases = not size_increase_keeps_priority
        # The opening stretch: watched (its levels followed) until its phase is known.
        self.watching = True
        self.levels: tuple[dict[int, int], dict[int, int]] = ({}, {})  # bids, asks
        self.stretch: tuple[int, int, int] | None = None  # record, extras then, kept then
        self.kept = 0  # records passed through as rows so far

    def emit(
        self,
        i: int,
        action: int,
        side: int,
        price: int,
        size: int,
        order_id: int,
        stamp: int | None = None,
    ) -> None:
        """Add an extra row made from record ``i``, stamped with record ``stamp``'s time
        (default: its own)."""
        row = (i, action, side, price, size, order_id, i if stamp is None else stamp)
        for column, value in zip(self.extras, row, strict=True):
            column.append(value)

    # ----- the opening stretch

    def watch(self, i: int, action: int) -> None:
        """Record ``i`` while the stretch is watched: the first one starts it, a trade or
        fill ends it open."""
        if self.stretch is None:
            self.stretch = (i, len(self.extras[0]), self.kept)
        if action in (TRADE, _FILL):
            self.decide(pre_open=False)

    def track(self, side: int, price: int, delta: int) -> None:
        """Follow a change of ``delta`` at (side, price) of the watched book."""
        if not self.watching or delta == 0:
            return
        levels = self.levels[0 if side == BID else 1]
        left = levels.get(price, 0) + delta
        if left > 0:
            levels[price] = left
        else:
            levels.pop(price, None)

    def locked_or_crossed(self) -> bool:
        bids, asks = self.levels
        return bool(bids) and bool(asks) and max(bids) >= min(asks)

    def held_rows(self) -> int:
        """Rows made since the stretch began."""
        if self.stretch is None:
            return 0
        _, extras, kept = self.stretch
        return len(self.extras[0]) - extras + self.kept - kept

    def decide(self, *, pre_open: bool) -> None:
        """The stretch's phase is known: a pre-open gets its phase row before its rows."""
        self.watching = False
        self.levels = ({}, {})
        if pre_open and self.stretch is not None:
            record, at, _ = self.stretch
            row = (record, PHASE, PHASE_PRE_OPEN, 0, 0, 0, record)
            for column, value in zip(self.extras, row, strict=True):
                column.insert(at, value)
            self.counts["inferred_pre_opens"] += 1
        self.stretch = None

    # ----- the orders

    def reduce(self, order_id: int, amount: int) -> None:
        """Lower a live order's remaining size; it leaves at 0."""
        live = self.orders.get(order_id)
        if live is None:  # already gone: an order of size 0 with a fill waiting
            return
        self.track(live[0], live[1], -min(max(amount, 0), live[2]))
        live[2] -= amount
        if live[2] <= 0:
            del self.orders[order_id]

    def execute_fills(self, i: int, order_id: int, amount: int) -> int:
        """Emit the waiting fills of a live order as executes (aggressor fills for the
        aggressor's own), for ``amount`` of its size, in the order they came; return the
        amount of its size executed. Fills that reach the order's whole size are passed
        whole, what goes beyond the size joining the last row; otherwise they stop at
        ``amount`` and the rest waits on."""
        fills = self.pending.get(order_id)
        if not fills:
            return 0
        side, _, held = self.orders[order_id]
        whole = amount >= held
        executed = 0
        last = -1  # the extras index of the last fill emitted
        sizes = self.extras[4]
        while fills:
            fill = fills[0]
            if executed >= amount:
                if not whole or last < 0:
                    break
                sizes[last] = min(sizes[last] + fill[0], _INT32_MAX)  # hidden quantity
                executed += fill[0]
                fills.pop(0)
                continue
            take = fill[0] if whole else min(fill[0], amount - executed)
            action = AGGRESSOR_FILL if fill[3] else EXECUTE
            self.emit(i, action, side, fill[1], take, order_id, stamp=fill[2])
            last = len(sizes) - 1
            executed += take
            fill[0] -= take
            if fill[0] == 0:
                fills.pop(0)
        if not fills:
            del self.pending[order_id]
        taken = min(executed, amount)
        self.reduce(order_id, taken)
        return taken

    def cancel(self, i: int, order_id: int, size: int) -> None:
        """A Cancel of a live order with fills waiting, or with a side or price of its own:
        execute the fills, then cancel what is left of ``size`` at the order's level."""
        side, price, held = self.orders[order_id]
        amount = min(size, held)
        executed = self.execute_fills(i, order_id, amount)
        if order_id not in self.orders:  # an order of size 0 leaves at its first change
            if not executed:  # the venue's cancel still stands, as the native reader keeps it
                self.emit(i, CANCEL, side, price, amount, order_id)
            return
        if amount > executed or not executed:
            self.emit(i, CANCEL, side, price, amount - executed, order_id)
            self.reduce(order_id, amount - executed)

    def modify(self, i: int, side: int, price: int | None, size: int, order_id: int) -> None:
        """A Modify: execute the order's waiting fills, then apply the change that is left."""
        if price is None:
            self.counts["undefined_price_orders"] += 1
            return
        live = self.orders.get(order_id)
        if live is None:  # the venue model takes a modify of an unknown id as an add
            if size > 0:
                self.orders[order_id] = [side, price, size]
                self.track(side, price, size)
            self.keep[i] = 1
            return
        executed = 0
        if order_id in self.pending:
            executed = self.execute_fills(i, order_id, live[2])
            self.pending.pop(order_id, None)  # beyond the order's size: with the last execute
            if order_id not in self.orders:  # filled in full, then given a new size
                if size > 0:
                    self.emit(i, ADD, side, price, size, order_id)
                    self.orders[order_id] = [side, price, size]
                    self.track(side, price, size)
                return
        if side != live[0] or price != live[1]:  # moves to the back of another level
            self.keep[i] = 1
            self.track(live[0], live[1], -max(live[2], 0))
            self.track(side, price, size)
            live[:] = side, price, size
        elif size > live[2] and self.requeue_size_increases:
            self.emit(i, CANCEL, side, price, live[2], order_id)
            self.emit(i, ADD, side, price, size, order_id)
            self.counts["size_increases_requeued"] += 1
            self.track(side, price, size - max(live[2], 0))
            live[2] = size
        elif size != live[2] or not executed:
            self.keep[i] = 1
            self.track(side, price, size - max(live[2], 0))
            live[2] = size
        if size <= 0:
            del self.orders[order_id]

    def fill(self, i: int, side: int, price: int | None, size: int, order_id: int) -> None:
        """A Fill: the aggressor's own (its id is a Trade's of the venue event, or its price
        is not the live order's) or a resting order's; wait for the order's Cancel or
        Modify. An unknown order's fill is emitted at once at its own side and price, where
        it has both."""
        live = self.orders.get(order_id)
        # An auction's uncross (a Trade without an aggressor side) fills every resting order
        # at one price, not its own.
        aggressor = order_id in self.traders or (
            live is not None and price is not None and price != live[1] and not self.auction
        )
        if aggressor:
            self.counts["aggressor_fills"] += 1
        if live is None:
            if not aggressor:
                self.counts["unknown_order_events"] += 1
            if price is not None and side != _NONE:
                self.emit(i, AGGRESSOR_FILL if aggressor else EXECUTE, side, price, size, order_id)
            return
        self.counts["fills"] += 1
        if size > 0:
            fill = [size, live[1] if price is None else price, i, int(aggressor)]
            self.pending.setdefault(order_id, []).append(fill)

    def clear(self, i: int) -> None:
        """A Clear: one clear row; every order and waiting fill is forgotten, and the book
        is watched afresh until the next trade."""
        self.emit(i, CLEAR, _NONE, 0, 0, 0)
        self.counts["clears"] += 1
        self.counts["cleared_orders"] += len(self.orders)
        self.orders.clear()
        self.pending.clear()
        self.levels = ({}, {})
        if not self.watching:
            self.watching = True

    def end_venue_event(self) -> None:
        """Count and drop the fills whose Cancel or Modify never came."""
        self.counts["unmatched_fills"] += sum(len(fills) for fills in self.pending.values())
        self.pending.clear()


# The time zone of each venue by the first part of its Databento dataset name.


def _after_snapshot(rec: np.ndarray, time_field: str) -> int | None:
    """The time of the first record after an opening snapshot (a Clear and records flagged
    as snapshot), or None when the file does not open with one."""
    if not len(rec):
        return None
    opening = (rec["flags"] & FLAG_SNAPSHOT) != 0
    opening |= rec["action"] == ord("R")
    if not opening[0]:
        return None
    live = np.flatnonzero(~opening)
    return int(rec[time_field][live[0]]) if live.size else None
