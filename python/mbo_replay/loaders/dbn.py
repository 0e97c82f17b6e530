"""Loading Databento MBO files (``.dbn``, ``.dbn.zst``) as engine events.

How the venue's records become engine events:

- Add, Cancel and Modify records change the book and pass through as the same engine events.
- Trade (T) and Fill (F) records do not change the venue's book. The venue follows each fill
  with a Cancel (full fill) or a Modify (partial fill, new absolute size) of the resting order
  in the same venue event, and that record is where the book changes. So it becomes one engine
  trade event on the resting order's side and price for the filled amount, and is not also
  applied as a cancel or modify. The engine executes a trade against the front of the queue;
  when the filled order is not at the front of the queue the engine holds, the fill is applied
  as a cancel of that order instead (the book stays right, no own order ahead of it fills),
  and counted as ``"fills_not_at_queue_front"``.
- Trades with side N (no aggressor) need nothing more: the side comes from the filled order.
- Clear (R) cancels every order the loader knows.
- A Modify that raises an order's size puts it at the back of its queue (cancel, then add),
  unless ``size_increase_keeps_priority`` is set.
- Cancels and Fills of orders the loader never saw, and Adds or Modifies without a price, are
  dropped and counted (``"unknown_order_events"``, ``"undefined_price_orders"``). A fill left
  without its Cancel or Modify when its venue event ends is counted as ``"unmatched_fills"``.

The file is decoded and checked with whole-array numpy operations; only the conversion, which
needs each order's state, walks the records one by one.
"""

from __future__ import annotations

from collections import Counter
from os import PathLike
from typing import Literal

import numpy as np

from mbo_replay.errors import DataFormatError, refuse_first
from mbo_replay.events import ADD, BID, CANCEL, MODIFY, TRADE, EventColumns, make_columns
from mbo_replay.loaders.dbn_format import (
    FLAG_LAST,
    PRICE_UNITS_PER_CURRENCY,
    UNDEFINED_PRICE,
    DbnFile,
    read_dbn,
)
from mbo_replay.loaders.engine_queues import EngineQueues, no_cyclic_gc
from mbo_replay.ticks import TickSize, infer_tick_units, tick_decimal, tick_units, to_ticks

TimeField = Literal["ts_recv", "ts_event"]

_CLEAR, _FILL, _NONE = ord("R"), ord("F"), ord("N")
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
    """Read a DBN MBO file (versions 1 to 3, zstd-compressed or not) as engine events.

    ``instrument_id`` picks one instrument of a file that holds several; without it such a
    file is refused with the list of ids. ``tick_size`` is in currency (``"0.25"``); without
    it the largest tick on whose grid all book prices lie is used. ``time_field`` chooses the
    engine time: ``"ts_recv"`` (default; non-decreasing in the file) or ``"ts_event"`` (the
    venue's time; for snapshot records, the time the order was entered).

    Raises DataFormatError naming the file, the record and the problem for a damaged or
    truncated file, an unknown version or schema, a price off the tick grid, or a value
    outside the engine's range.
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
    listed = ", ".join(str(int(i)) for i in present)
    if instrument_id is None:
        if present.size > 1:
            raise DataFormatError(
                dbn.path,
                "records",
                f"the file holds several instruments (ids {listed}); choose one by instrument_id",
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


def convert_dbn(
    dbn: DbnFile,
    *,
    instrument_id: int | None = None,
    tick_size: TickSize | None = None,
    time_field: TimeField = "ts_recv",
    size_increase_keeps_priority: bool = False,
) -> EventColumns:
    """Convert the records of a decoded DBN file; see ``load_dbn``."""
    if time_field not in ("ts_recv", "ts_event"):
        raise ValueError(f"time_field must be 'ts_recv' or 'ts_event', not {time_field!r}")
    chosen, index = select_instrument(dbn, instrument_id)
    rec = dbn.records[index] if len(index) != len(dbn.records) else dbn.records
    action, side, price = rec["action"], rec["side"], rec["price"]
    _check_codes(dbn.path, index, action, side)

    is_order = np.isin(action, np.frombuffer(b"ACM", np.uint8))
    defined = price != UNDEFINED_PRICE
    _check_ranges(dbn.path, index, rec, is_order, time_field)
    placed = is_order & defined  # records whose price is a book level
    on_book = price[placed]
    units = (
        infer_tick_units(on_book)
        if tick_size is None
        else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    )
    price_ticks = np.zeros(len(rec), dtype=np.int64)
    price_ticks[placed] = to_ticks(
        on_book,
        units,
        path=dbn.path,
        row_numbers=index[placed],
        row_word="record",
        units_per_price=PRICE_UNITS_PER_CURRENCY,
    )

    prices = price_ticks.tolist()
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
    x_rec, x_action, x_side, x_price, x_size, x_order = extras
    # Merge the two row sets, both in record order: the extra events of a record go before
    # the record's own event, in the order they were made.
    extra_rec = np.asarray(x_rec, dtype=np.int64)
    is_extra = np.zeros(len(kept) + len(extra_rec), dtype=bool)
    is_extra[np.searchsorted(kept, extra_rec) + np.arange(len(extra_rec))] = True

    def column(values: np.ndarray, extra: list[int] | np.ndarray) -> np.ndarray:
        merged = np.empty(len(is_extra), dtype=values.dtype)
        merged[is_extra] = extra
        merged[~is_extra] = values[kept]
        return merged

    source_row = column(np.arange(len(rec)), extra_rec)
    symbol = dbn.metadata.instrument_symbols.get(str(chosen)) if chosen is not None else None
    return make_columns(
        {
            "ts_ns": rec[time_field][source_row],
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
        symbol=symbol,
        counts=counts,
    )


def _check_codes(path: str, index: np.ndarray, action: np.ndarray, side: np.ndarray) -> None:
    for codes, allowed, what in ((action, _ACTIONS, "action"), (side, _SIDES, "side")):
        refuse_first(
            path,
            ~np.isin(codes, np.frombuffer(allowed, np.uint8)),
            index,
            "record",
            lambda i, codes=codes, allowed=allowed, what=what: (
                f"unknown {what} byte {int(codes[i])} "
                f"(expected one of {' '.join(allowed.decode())})"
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
        refuse_first(path, bad, index, "record", lambda _, problem=problem: problem)


def _convert_records(
    actions: list[int],
    sides: list[int],
    prices: list[int | None],
    sizes: list[int],
    order_ids: list[int],
    flags: list[int],
    size_increase_keeps_priority: bool,
) -> tuple[bytearray, tuple[list[int], ...], Counter[str]]:
    """Walk the records once, tracking the live orders the engine will hold.

    ``prices`` are in ticks, None where the record's price is undefined.
    Returns a byte per record (1: pass the record through as its own engine event), the
    extra events as six lists (record position, action, side, price, size, order id), and the
    counts of what was converted or dropped.
    """
    book = EngineQueues()
    orders = book.orders
    pending: dict[int, int] = {}  # fills of this venue event still waiting for their C or M
    keep = bytearray(len(actions))
    extras: tuple[list[int], ...] = ([], [], [], [], [], [])
    x_rec, x_action, x_side, x_price, x_size, x_order = extras
    counts: Counter[str] = Counter()
    trades = 0

    def emit(i: int, action: int, side: int, price: int, size: int, order_id: int) -> None:
        x_rec.append(i)
        x_action.append(action)
        x_side.append(side)
        x_price.append(price)
        x_size.append(size)
        x_order.append(order_id)

    def execute(i: int, order_id: int, amount: int) -> None:
        """Apply ``amount`` of a venue fill of a live order, as a trade where the engine can."""
        if amount <= 0:
            return
        side, price = orders[order_id][:2]
        if book.is_front(order_id):
            emit(i, TRADE, side, price, amount, order_id)
        else:
            emit(i, CANCEL, side, price, amount, order_id)
            counts["fills_not_at_queue_front"] += 1
        book.reduce(order_id, amount)

    queues = book.queues
    records = zip(actions, sides, prices, sizes, order_ids, strict=True)
    for i, (action, side, price, size, order_id) in enumerate(records):
        if action == ADD:
            if price is None:
                counts["undefined_price_orders"] += 1
                continue
            old = orders.get(order_id)
            if old is not None:  # an id reused while live replaces the old order
                emit(i, CANCEL, old[0], old[1], old[2], order_id)
                book.remove(order_id)
                counts["replaced_orders"] += 1
            # EngineQueues.add, inlined: the most frequent record by far
            key = price * 2 + (side == BID)
            orders[order_id] = [side, price, size, key]
            queue = queues.get(key)
            if queue is None:
                queues[key] = {order_id: None}
            else:
                queue[order_id] = None
            keep[i] = 1
        elif action == CANCEL:
            live = orders.get(order_id)
            if live is None:
                counts["unknown_order_events"] += 1
                continue
            held = live[2]
            amount = size if size < held else held
            # A dict lookup only while a venue event has fills waiting
            filled = pending.get(order_id, 0) if pending else 0
            if not filled and price is not None:
                keep[i] = 1
                live[2] -= amount
                if live[2] <= 0:  # EngineQueues.remove, inlined
                    del orders[order_id]
                    queue = queues[live[3]]
                    del queue[order_id]
                    if not queue:
                        del queues[live[3]]
                continue
            traded = min(filled, amount)
            if filled:
                pending[order_id] = filled - traded
            rest = amount - traded
            held_side, held_price = live[0], live[1]
            execute(i, order_id, traded)
            if rest > 0 or traded == 0:  # what was no fill: a cancel at the order's own level
                emit(i, CANCEL, held_side, held_price, rest, order_id)
                book.reduce(order_id, rest)
        elif action == MODIFY:
            if price is None:
                counts["undefined_price_orders"] += 1
                continue
            live = orders.get(order_id)
            if live is None:  # the engine takes a modify of an unknown id as an add
                book.add(order_id, side, price, size)
                keep[i] = 1
                continue
            filled = pending.pop(order_id, 0) if pending else 0
            if filled:
                execute(i, order_id, min(filled, live[2]))
                live = orders.get(order_id)
                if live is None:  # filled in full, then given a new size
                    if size > 0:
                        emit(i, ADD, side, price, size, order_id)
                        book.add(order_id, side, price, size)
                    continue
            if side != live[0] or price != live[1]:  # moves to the back of another queue
                book.remove(order_id)
                book.add(order_id, side, price, size)
                keep[i] = 1
            elif size > live[2] and not size_increase_keeps_priority:
                emit(i, CANCEL, side, price, live[2], order_id)
                emit(i, ADD, side, price, size, order_id)
                book.remove(order_id)
                book.add(order_id, side, price, size)
                counts["size_increases_requeued"] += 1
            elif size != live[2] or not filled:
                keep[i] = 1
                live[2] = size
                if size == 0:
                    book.remove(order_id)
        elif action == _FILL:
            if order_id in orders:
                pending[order_id] = pending.get(order_id, 0) + size
                counts["fills"] += 1
            else:
                counts["unknown_order_events"] += 1
        elif action == TRADE:
            trades += 1
        elif action == _CLEAR:
            for live_id, (held_side, held_price, held, _) in orders.items():
                emit(i, CANCEL, held_side, held_price, held, live_id)
            counts["cleared_orders"] += len(orders)
            counts["clears"] += 1
            book.clear()
            pending.clear()
        if pending and flags[i] & FLAG_LAST:
            counts["unmatched_fills"] += sum(1 for left in pending.values() if left)
            pending.clear()
    if trades:
        counts["trades"] = trades
    return keep, extras, counts
