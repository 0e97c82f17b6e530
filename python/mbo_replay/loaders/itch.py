"""Loading Nasdaq TotalView-ITCH 5.0 files (one stock) as the venue's own actions.

The file is a sequence of messages, each behind a 2-byte big-endian length (Nasdaq's binary
file framing). Every message starts with its type byte, the stock locate (u16), a tracking
number (u16) and a 6-byte time in ns after midnight; all integers are big-endian and prices
are in 1e-4 of a dollar. What each order message becomes:

- A, F (add order, without and with attribution): an add.
- E (executed): an execute of the order at its own price, on its side.
- C (executed with price): an execute of the order at the message's price, on its side.
- X (partial cancel): a cancel of the shares; D (delete): a cancel of what is left.
- U (replace): a cancel of what is left of the original order, then an add of the new
  reference on the same side at its price and size.
- P (trade of a non-displayed order): nothing, the visible book does not change (counted as
  ``"hidden_executions"``).
- S (system event, every stock's) and H (the stock's trading action): phase rows (``PHASE``,
  the code in the side byte; counted as ``"phase_rows"``). Outside system hours (after start
  of messages O and before start of system hours S, from end of system hours E on) the
  stock is closed (C); within them a halted or paused stock (H, P) is halted (H), one in
  quotation only (Q) quoting (Q), a trading one (T) open (O): Nasdaq matches continuously
  in its pre- and post-market hours. A stock's phase rows start at its first message (one
  there if it is not open then); each trading action gives one, each change of system
  hours one. Unknown event codes and trading states are refused.

What ITCH cannot show: the aggressor of a trade is never named (executions are the resting
orders'), so every execute is a resting order's; an execution never exceeds the order's
shown shares (reserve size refills as a new order), so hidden quantity does not arise; a
halt cross's executions come as executes while the stock is still quoting, and the venue
model opens at the first of them.

An add or replace onto a reference that is still live (references are unique in a day, so
the file is damaged or spliced) first cancels what is left of the old order, counted as
``"replaced_orders"``; a side byte other than B or S, shares beyond 2^31-1 and references
beyond 2^63-1 are refused. Executes are counted as ``"executions"``. All other message types are skipped. Messages on
order references the loader never saw (the file started after they were added) are dropped
and counted (``"unknown_order_events"``): they name neither side nor price of the order.

``load_itch`` and ``iter_itch`` run the native streaming reader (``mbo_replay._decoders``),
keeping only the stock's live orders; ``load_itch_python`` is the same conversion in Python,
the oracle the native one is tested against (same rows, same errors).
"""

from __future__ import annotations

import struct
from collections import Counter
from collections.abc import Iterator
from os import PathLike
from pathlib import Path
from typing import Any

import numpy as np

from mbo_replay import _decoders
from mbo_replay.errors import DataFormatError, refuse_backwards_time
from mbo_replay.loaders._gc import no_cyclic_gc
from mbo_replay.loaders._native import counted_to_the_end, native_columns
from mbo_replay.loaders.events import (
    ADD,
    ASK,
    BID,
    CANCEL,
    EXECUTE,
    PHASE,
    PHASE_CLOSED,
    PHASE_HALTED,
    PHASE_OPEN,
    PHASE_QUOTING,
    EventColumns,
    make_columns,
)
from mbo_replay.loaders.ticks import TickSize, infer_tick_units, tick_decimal, tick_units, to_ticks

PRICE_UNITS_PER_CURRENCY = 10_000

# Length of each message type, type byte included (ITCH 5.0).
MESSAGE_LENGTHS = {
    b"S": 12, b"R": 39, b"H": 25, b"Y": 20, b"L": 26, b"V": 35, b"W": 12, b"K": 28,
    b"J": 35, b"h": 21, b"A": 36, b"F": 40, b"E": 31, b"C": 36, b"X": 23, b"D": 19,
    b"U": 35, b"P": 44, b"Q": 40, b"B": 19, b"I": 50, b"N": 20, b"O": 48,
}  # fmt: skip
_HEADER = struct.Struct(">cHH6s")  # type, stock locate, tracking number, time
_ORDER_REF = struct.Struct(">Q")
_SIDES = {b"B": BID, b"S": ASK}
# System event codes: within system hours from S (start of system hours), Q (start of market
# hours) and M (end of market hours); outside them from O (start of messages), E (end of
# system hours) and C (end of messages).
_SYSTEM_OPEN = {ord("S"): True, ord("Q"): True, ord("M"): True}
_SYSTEM_OPEN |= {ord("O"): False, ord("E"): False, ord("C"): False}
# A stock's trading state within system hours -> its phase.
_TRADING_PHASES = {
    ord("H"): PHASE_HALTED,
    ord("P"): PHASE_HALTED,
    ord("Q"): PHASE_QUOTING,
    ord("T"): PHASE_OPEN,
}
_INT32_MAX = 2**31 - 1
_INT64_MAX = 2**63 - 1


def _time_ns(raw: bytes) -> int:
    return int.from_bytes(raw, "big")


def load_itch(
    path: str | PathLike[str],
    *,
    stock: str | None = None,
    locate: int | None = None,
    tick_size: TickSize | None = None,
) -> EventColumns:
    """Read the order actions of one stock of an ITCH 5.0 file, times in ns after midnight,
    by the native streaming reader (memory: the columns plus the stock's live orders).

    Choose the stock by ``stock`` (its symbol, looked up in the file's stock directory
    messages) or by ``locate``; a file whose order messages name several stocks is refused
    without a choice, listing them. ``tick_size`` is in dollars (``"0.01"``); without it the
    largest tick on whose grid all but one in 1,000 add prices lie is used (those few are
    then refused by message).

    Raises DataFormatError naming the file, the message (counted from 0) and its byte offset,
    and the problem for a truncated or empty message, a message of the wrong length or of an
    unknown type, an unknown stock or side, time going backwards, a value beyond the engine's
    range or a price off the tick grid.
    """
    chosen, units = _native_choice(path, stock, locate, tick_size)
    out = _decoders.load_itch(str(path), locate=chosen, tick_units=units)
    return _itch_columns(path, out["columns"], chosen, out)


def load_itch_stocks(
    path: str | PathLike[str], *, tick_size: TickSize | None = None
) -> dict[int, EventColumns]:
    """Every stock of an ITCH 5.0 file in one pass: locate -> the columns ``load_itch`` gives
    for that stock (by ``locate``), for each stock with order messages.

    Each stock stays its own instrument, to replay in a venue model of its own: its own live
    orders, tick (inferred per stock unless ``tick_size`` is given), symbol and counts; only
    the reading of the file is shared. Raises the first DataFormatError any stock meets (a
    price off its tick: the stock whose first such price comes first).
    """
    units = 0 if tick_size is None else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    stocks = _decoders.load_itch_stocks(str(path), tick_units=units)
    return {
        locate: _itch_columns(path, out["columns"], locate, out) for locate, out in stocks.items()
    }


def iter_itch(
    path: str | PathLike[str],
    *,
    stock: str | None = None,
    locate: int | None = None,
    tick_size: TickSize | None = None,
    chunk_rows: int = 1 << 20,
) -> Iterator[EventColumns]:
    """Yield the rows ``load_itch`` returns as chunks of about ``chunk_rows`` rows, reading
    the file as they are taken (memory: one chunk plus the stock's live orders).

    Choosing the stock by symbol, or not at all, reads the file once beforehand for its
    directory. Without ``tick_size`` the tick is inferred from the first chunk, and a later
    price off that grid is refused. Each chunk's ``counts`` are those of the file so far.
    """
    chosen, units = _native_choice(path, stock, locate, tick_size)
    chunks = _decoders.ItchChunks(str(path), locate=chosen, tick_units=units, chunk_rows=chunk_rows)

    def wrap(columns: tuple[Any, ...], counts: dict[str, int]) -> EventColumns:
        state = {"tick_units": chunks.tick_units, "symbol": chunks.symbol, "counts": counts}
        return _itch_columns(path, columns, chosen, state)

    yield from counted_to_the_end(chunks, wrap)


def _native_choice(
    path: str | PathLike[str], stock: str | None, locate: int | None, tick_size: TickSize | None
) -> tuple[int, int]:
    """The locate to convert (reading the directory first where the choice needs it) and the
    tick in price units (0: inferred)."""
    if locate is not None and not 0 <= locate <= 0xFFFF:
        raise ValueError(f"locate must be from 0 to 65535, got {locate}")
    units = 0 if tick_size is None else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    if stock is None and locate is not None:
        return locate, units
    raw_symbols, present, _ = _decoders.scan_itch(str(path))
    symbols = {number: _symbol_text(raw) for number, raw in raw_symbols.items()}
    return _choose_stock(path, symbols, present, stock, locate), units


def _symbol_text(raw: bytes) -> str:
    return raw.decode("ascii", errors="replace").rstrip()


def _itch_columns(
    path: str | PathLike[str], columns: tuple[Any, ...], chosen: int, state: dict[str, Any]
) -> EventColumns:
    raw_symbol = state["symbol"]
    return native_columns(
        path,
        columns,
        state,
        units_per_price=PRICE_UNITS_PER_CURRENCY,
        instrument_id=chosen,
        symbol=None if raw_symbol is None else _symbol_text(raw_symbol),
    )


def load_itch_python(
    path: str | PathLike[str],
    *,
    stock: str | None = None,
    locate: int | None = None,
    tick_size: TickSize | None = None,
) -> EventColumns:
    """``load_itch`` by the Python conversion, the whole file in memory: the oracle the
    native reader (``load_itch``, ``iter_itch``) is checked against. Same options, rows and
    errors.
    """
    data = Path(path).read_bytes()
    messages = _split(path, data)
    symbols = _stock_directory(data, messages)
    present = sorted(
        {_HEADER.unpack_from(data, offset)[1] for kind, offset in messages if kind in b"AFU"}
    )
    chosen = _choose_stock(path, symbols, present, stock, locate)

    out, raw_prices, counts = _convert_messages(path, data, messages, chosen)
    refuse_backwards_time(
        path,
        np.asarray(out["ts_ns"], dtype=np.int64),
        np.asarray(out["record_index"], dtype=np.int64),
        "message",
    )
    prices = np.asarray(out["price_ticks"], dtype=np.int64)
    units = (
        infer_tick_units(np.asarray(raw_prices, dtype=np.int64))
        if tick_size is None
        else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    )
    out_ticks = to_ticks(
        prices,
        units,
        path=path,
        row_numbers=np.asarray(out["record_index"], dtype=np.int64),
        row_word="message",
        units_per_price=PRICE_UNITS_PER_CURRENCY,
    )
    return make_columns(
        {**out, "price_ticks": out_ticks},
        tick_size=tick_decimal(units, PRICE_UNITS_PER_CURRENCY),
        source=str(path),
        instrument_id=chosen,
        symbol=symbols.get(chosen),
        counts=counts,
    )


def _convert_messages(
    path: str | PathLike[str], data: bytes, messages: list[tuple[int, int]], chosen: int
) -> tuple[dict[str, list[int]], list[int], Counter[str]]:
    """Walk the order messages of stock ``chosen``, following each live order's side, price
    and remaining shares. Returns the rows (prices still in price units), the prices of the
    book's orders (for the tick) and the counts."""
    out: dict[str, list[int]] = {
        name: []
        for name in ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index")
    }
    raw_prices: list[int] = []
    counts: Counter[str] = Counter()
    orders: dict[int, list[int]] = {}  # reference -> [side, price, remaining shares]

    def where(number: int) -> str:
        return f"message {number} (byte {messages[number][1] - 2})"

    def emit(number: int, ts: int, action: int, side: int, price: int, size: int, ref: int) -> None:
        for name, value in zip(out, (ts, action, side, price, size, ref, number), strict=True):
            out[name].append(value)

    def add(number: int, ts: int, side: int, price: int, shares: int, ref: int) -> None:
        if shares > _INT32_MAX:
            raise DataFormatError(
                path,
                where(number),
                f"shares {shares} do not fit the engine's 32-bit size (at most {_INT32_MAX})",
            )
        if ref > _INT64_MAX:
            raise DataFormatError(
                path,
                where(number),
                f"order reference {ref} does not fit the engine's signed 64-bit id",
            )
        if ref in orders:  # references are unique in a day: the new order replaces the old
            counts["replaced_orders"] += 1
            take(number, ts, CANCEL, ref, orders[ref][1], orders[ref][2])
        emit(number, ts, ADD, side, price, shares, ref)
        orders[ref] = [side, price, shares]
        raw_prices.append(price)

    def take(number: int, ts: int, action: int, ref: int, price: int, shares: int) -> None:
        """Emit an execute or cancel of up to ``shares`` of a live order."""
        live = orders[ref]
        amount = min(shares, live[2])
        emit(number, ts, action, live[0], price, amount, ref)
        live[2] -= amount
        if live[2] <= 0:
            del orders[ref]

    system_open, trading, seen = True, ord("T"), False

    def phase() -> int:
        return _TRADING_PHASES[trading] if system_open else PHASE_CLOSED

    def emit_phase(number: int, ts: int) -> None:
        emit(number, ts, PHASE, phase(), 0, 0, 0)
        counts["phase_rows"] += 1

    with no_cyclic_gc():
        for number, (kind, offset) in enumerate(messages):
            if kind not in b"AFECXDUPSH":
                continue
            _, stock_locate, _, raw_time = _HEADER.unpack_from(data, offset)
            if kind == ord("S"):  # every stock's
                code = data[offset + _HEADER.size]
                if code not in _SYSTEM_OPEN:
                    raise DataFormatError(
                        path,
                        where(number),
                        f"unknown system event code {bytes([code])!r} (expected one of "
                        "b'O', b'S', b'Q', b'M', b'E', b'C')",
                    )
                if _SYSTEM_OPEN[code] != system_open:
                    system_open = _SYSTEM_OPEN[code]
                    if seen:
                        emit_phase(number, _time_ns(raw_time))
                continue
            if stock_locate != chosen:
                continue
            ts = _time_ns(raw_time)
            if kind == ord("H"):
                state = data[offset + _HEADER.size + 8]
                if state not in _TRADING_PHASES:
                    raise DataFormatError(
                        path,
                        where(number),
                        f"unknown trading state {bytes([state])!r} (expected one of b'H', "
                        "b'P', b'Q', b'T')",
                    )
                trading, seen = state, True
                emit_phase(number, ts)
                continue
            if not seen:  # the stock's phase rows begin: one here if it is not open
                seen = True
                if phase() != PHASE_OPEN:
                    emit_phase(number, ts)
            body = offset + _HEADER.size
            (ref,) = _ORDER_REF.unpack_from(data, body)
            if kind in b"AF":
                side_byte, shares, _, price = struct.unpack_from(">cI8sI", data, body + 8)
                side = _SIDES.get(side_byte)
                if side is None:
                    raise DataFormatError(
                        path,
                        where(number),
                        f"unknown side byte {side_byte!r} (expected b'B' or b'S')",
                    )
                add(number, ts, side, price, shares, ref)
                continue
            if kind == ord("P"):
                counts["hidden_executions"] += 1
                continue
            live = orders.get(ref)
            if live is None:
                counts["unknown_order_events"] += 1
                continue
            if kind == ord("E"):
                (shares,) = struct.unpack_from(">I", data, body + 8)
                take(number, ts, EXECUTE, ref, live[1], shares)
                counts["executions"] += 1
            elif kind == ord("C"):
                shares, _, _, price = struct.unpack_from(">IQcI", data, body + 8)
                take(number, ts, EXECUTE, ref, price, shares)
                counts["executions"] += 1
            elif kind == ord("X"):
                (shares,) = struct.unpack_from(">I", data, body + 8)
                take(number, ts, CANCEL, ref, live[1], shares)
            elif kind == ord("D"):
                take(number, ts, CANCEL, ref, live[1], live[2])
            else:  # U: replace
                new_ref, shares, new_price = struct.unpack_from(">QII", data, body + 8)
                side = live[0]
                take(number, ts, CANCEL, ref, live[1], live[2])
                add(number, ts, side, new_price, shares, new_ref)
    return out, raw_prices, counts


def _split(path: str | PathLike[str], data: bytes) -> list[tuple[int, int]]:
    """Return (type byte, offset) of every message, checking the framing and the lengths."""
    messages: list[tuple[int, int]] = []
    offset = 0
    end = len(data)
    while offset < end:
        number = len(messages)
        if offset + 2 > end:
            raise DataFormatError(
                path, f"message {number} (byte {offset})", "truncated length prefix"
            )
        length = int.from_bytes(data[offset : offset + 2], "big")
        start = offset + 2
        if start + length > end:
            raise DataFormatError(
                path,
                f"message {number} (byte {offset})",
                f"truncated: {end - start} of {length} bytes",
            )
        if length == 0:
            raise DataFormatError(
                path, f"message {number} (byte {offset})", "empty message (length 0)"
            )
        kind = data[start : start + 1]
        expected = MESSAGE_LENGTHS.get(kind)
        if expected is None:
            raise DataFormatError(
                path,
                f"message {number} (byte {offset})",
                f"unknown message type byte 0x{data[start]:02X}",
            )
        if length != expected:
            raise DataFormatError(
                path,
                f"message {number} (byte {offset})",
                f"type {kind.decode('latin-1')!r} message of {length} bytes (expected {expected})",
            )
        messages.append((data[start], start))
        offset = start + length
    return messages


def _stock_directory(data: bytes, messages: list[tuple[int, int]]) -> dict[int, str]:
    """Map stock locate to symbol from the stock directory (R) messages."""
    symbols = {}
    for kind, offset in messages:
        if kind == ord("R"):
            _, stock_locate, _, _ = _HEADER.unpack_from(data, offset)
            symbol = data[offset + _HEADER.size : offset + _HEADER.size + 8]
            symbols[stock_locate] = symbol.decode("ascii", errors="replace").rstrip()
    return symbols


def _choose_stock(
    path: str | PathLike[str],
    symbols: dict[int, str],
    present: list[int],
    stock: str | None,
    locate: int | None,
) -> int:
    """The locate of the stock chosen by symbol or locate, or of the only stock with orders
    (``present``: the sorted locates of add and replace messages)."""
    if stock is not None:
        found = [number for number, symbol in symbols.items() if symbol == stock]
        if not found:
            listed = ", ".join(sorted(symbols.values())) or "none"
            raise DataFormatError(
                path, "stock directory", f"no stock {stock!r} (symbols: {listed})"
            )
        if locate is not None and locate != found[0]:
            raise ValueError(f"stock {stock!r} has locate {found[0]}, not {locate}")
        return found[0]
    if locate is not None:
        return locate
    if len(present) > 1:
        listed = ", ".join(
            f"{number} ({symbols[number]})" if number in symbols else str(number)
            for number in present
        )
        raise DataFormatError(
            path,
            "messages",
            f"orders of several stocks (locates {listed}); choose one by stock or locate",
        )
    if not present:
        raise DataFormatError(path, "messages", "no order messages")
    return present[0]
