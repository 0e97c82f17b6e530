"""Databento market-by-price files (schemas MBP-1 and MBP-10, ``.dbn``, ``.dbn.zst``) as the
level venue model's actions, and such files written from order-level data.

Every MBP record shows the book's best levels (1 or 10 a side) after its event, before it for
a trade. The native reader (``mbo_replay._decoders``) compares each record's levels with the
last record's: a level whose size changed is a ``LEVEL`` row of its size, one gone a
``LEVEL`` row of 0 or, when pushed beyond the levels the schema shows, an ``OUT_OF_VIEW``
row (its size is no longer shown). A Trade record is first a ``TRADE`` row against the side
opposite its aggressor (without an aggressor side: the side whose best level it reaches; a
trade inside the spread gives nothing and is counted as ``"unsided_trades"``). A Clear is a
``CLEAR`` row. MBP files carry no status records: a book locked or crossed at the end of a
venue event before the first trade (again after a clear) is a pre-open's, and a ``PHASE``
row (pre-open) goes before that record's rows (``"inferred_pre_opens"``); the first trade
opens the venue.

``load_mbp`` and ``iter_mbp`` stream the file through libzstd and the conversion in blocks,
keeping only the levels shown. ``write_mbp`` writes the MBP-1 or MBP-10 file a venue would
have published for order-level columns (``mbo_replay.loaders.level_feed``), for checks of
the level models against the order-level truth of the same day.
"""

from __future__ import annotations

import struct
from collections.abc import Iterator
from os import PathLike
from pathlib import Path
from typing import Any, Literal

import numpy as np

from mbo_replay import _decoders
from mbo_replay.errors import DataFormatError
from mbo_replay.loaders._native import counted_to_the_end, native_columns
from mbo_replay.loaders.dbn_format import (
    FLAG_LAST,
    FLAG_SNAPSHOT,
    PRICE_UNITS_PER_CURRENCY,
    UNDEFINED_PRICE,
)
from mbo_replay.loaders.events import EventColumns
from mbo_replay.loaders.level_feed import derive_mbp_records
from mbo_replay.loaders.ticks import TickSize, tick_units
from mbo_replay.outputs.atomic import replaced_when_done
from mbo_replay.timezones import dataset_timezone, timezone_dataset

TimeField = Literal["ts_recv", "ts_event"]

# Schemas and record types of the DBN market-by-price records, by levels a side.
MBP_SCHEMAS = {1: 1, 10: 2}
MBP_RTYPES = {1: 0x01, 10: 0x0A}


def mbp_dtype(levels: int) -> np.dtype[Any]:
    """The DBN MBP record of ``levels`` (1 or 10) levels a side, little-endian: the event's
    fields, then each level's bid and ask price, size and order count."""
    level = np.dtype(
        [
            ("bid_px", "<i8"),  # 1e-9 currency units; int64 max for an empty level
            ("ask_px", "<i8"),
            ("bid_sz", "<u4"),
            ("ask_sz", "<u4"),
            ("bid_ct", "<u4"),
            ("ask_ct", "<u4"),
        ]
    )
    return np.dtype(
        [
            ("length", "u1"),  # in 4-byte words
            ("rtype", "u1"),
            ("publisher_id", "<u2"),
            ("instrument_id", "<u4"),
            ("ts_event", "<u8"),
            ("price", "<i8"),
            ("size", "<u4"),
            ("action", "u1"),
            ("side", "u1"),
            ("flags", "u1"),
            ("depth", "u1"),
            ("ts_recv", "<u8"),
            ("ts_in_delta", "<i4"),
            ("sequence", "<u4"),
            ("levels", level, (levels,)),
        ]
    )


def load_mbp(
    path: str | PathLike[str],
    *,
    levels: int | None = None,
    instrument_id: int | None = None,
    tick_size: TickSize | None = None,
    time_field: TimeField = "ts_recv",
) -> EventColumns:
    """Read a DBN MBP-1 or MBP-10 file (versions 1 to 3, zstd-compressed or not) as the level
    venue model's actions; memory is the columns returned plus the levels shown.

    ``levels`` (1 or 10) is the schema expected: a file of the other is refused; None takes
    either. ``instrument_id``, ``tick_size`` (without it the tick is inferred from the level
    prices) and ``time_field`` are as for ``load_dbn``. Raises DataFormatError naming the
    file, the record and the problem for a damaged or truncated file, another schema or
    record type, levels out of order or beyond the engine's sizes, ts_recv going backwards,
    or a price off the tick grid.
    """
    options = _options(levels, instrument_id, tick_size, time_field)
    out = _decoders.load_mbp(str(path), **options)
    return _columns(path, out["columns"], out, out["metadata"], out["depth"])


def iter_mbp(
    path: str | PathLike[str],
    *,
    levels: int | None = None,
    instrument_id: int | None = None,
    tick_size: TickSize | None = None,
    time_field: TimeField = "ts_recv",
    chunk_rows: int = 1 << 20,
) -> Iterator[EventColumns]:
    """Yield the rows ``load_mbp`` returns as chunks of about ``chunk_rows`` rows, reading
    the file as they are taken (memory: one chunk and the levels shown). Without
    ``tick_size`` the tick is inferred from the first chunk. Errors are load_mbp's, raised
    when the chunk that meets them is taken."""
    options = _options(levels, instrument_id, tick_size, time_field)
    chunks = _decoders.MbpChunks(str(path), chunk_rows=chunk_rows, **options)
    metadata = chunks.metadata()
    depth = chunks.depth

    def wrap(columns: tuple[Any, ...], counts: dict[str, int]) -> EventColumns:
        state = {
            "tick_units": chunks.tick_units,
            "instrument_id": chunks.instrument_id,
            "session_start_ns": chunks.session_start_ns,
            "counts": counts,
        }
        return _columns(path, columns, state, metadata, depth)

    yield from counted_to_the_end(chunks, wrap)


def _options(
    levels: int | None, instrument_id: int | None, tick_size: TickSize | None, time_field: str
) -> dict[str, Any]:
    if levels not in (None, 1, 10):
        raise ValueError(f"levels must be 1 (MBP-1) or 10 (MBP-10), got {levels!r}")
    if time_field not in ("ts_recv", "ts_event"):
        raise ValueError(f"time_field must be 'ts_recv' or 'ts_event', not {time_field!r}")
    if instrument_id is not None and not 0 <= instrument_id < 2**32:
        raise ValueError(f"instrument_id must be from 0 to {2**32 - 1}, got {instrument_id}")
    return {
        "instrument_id": instrument_id,
        "tick_units": 0 if tick_size is None else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY),
        "use_ts_event": time_field == "ts_event",
        "levels": levels or 0,
    }


def _text(raw: bytes) -> str:
    return raw.decode("ascii", errors="replace")


def _columns(
    path: str | PathLike[str],
    columns: tuple[Any, ...],
    state: dict[str, Any],
    metadata: dict[str, Any],
    depth: int,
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
        level_depth=depth,
    )


# ---- writing -----------------------------------------------------------------------------

_CSTR_LEN = 71  # the symbol length of DBN versions 2 and 3


def write_mbp(
    path: str | PathLike[str],
    columns: EventColumns,
    *,
    levels: int = 10,
    dataset: str | None = None,
    compress: bool = True,
) -> Path:
    """Write the DBN MBP-``levels`` file (1 or 10; DBN version 2, zstd-compressed unless
    ``compress`` is false) that a venue would have published for the order-level
    ``columns``: one record per change of the levels shown and per trade, each flagged as
    the last of its venue event, those before the session start flagged as snapshot.

    ``dataset`` names the venue's dataset in the header (it gives readers the time zone);
    by default a DBN source's own, else one of the columns' time zone. The file appears whole or not at all. Raises
    ValueError for other levels or for columns that are already price levels.
    """
    if levels not in MBP_SCHEMAS:
        raise ValueError(f"levels must be 1 (MBP-1) or 10 (MBP-10), got {levels!r}")
    if columns.level_depth is not None:
        raise ValueError(f"{columns.source} holds price levels already; write_mbp takes orders")
    records = derive_mbp_records(columns, levels)
    body = _record_bytes(records, columns, levels)
    header = _header(columns, levels, dataset if dataset is not None else _dataset_of(columns))
    data = header + body
    if compress:
        import zstandard

        compressor = zstandard.ZstdCompressor(write_checksum=True)
        data = compressor.compress(header) + compressor.compress(body)
    target = Path(path)
    with replaced_when_done(target) as part:
        part.write_bytes(data)
    return target


def _dataset_of(columns: EventColumns) -> str:
    """A DBN source's own dataset, else one of the columns' time zone."""
    source = Path(columns.source)
    if source.name.endswith((".dbn", ".dbn.zst")) and source.is_file():
        try:
            return _text(_decoders.DbnChunks(str(source)).metadata()["dataset"])
        except (DataFormatError, OSError):  # not readable as DBN after all
            pass
    return timezone_dataset(columns.timezone)


def _record_bytes(records: dict[str, np.ndarray], columns: EventColumns, levels: int) -> bytes:
    dtype = mbp_dtype(levels)
    n = len(records["ts_ns"])
    out = np.zeros(n, dtype=dtype)
    units = tick_units(columns.tick_size, PRICE_UNITS_PER_CURRENCY)
    out["length"] = dtype.itemsize // 4
    out["rtype"] = MBP_RTYPES[levels]
    out["instrument_id"] = _instrument(columns)
    ts = records["ts_ns"].astype(np.uint64)
    out["ts_event"] = ts
    out["ts_recv"] = ts
    action = records["action"]
    has_price = action != ord("R")
    out["price"] = np.where(has_price, records["price"] * units, UNDEFINED_PRICE)
    out["size"] = records["size"]
    out["action"] = action
    out["side"] = records["side"]
    start = columns.session_start_ns
    snapshot = (records["ts_ns"] < start) if start is not None else np.zeros(n, dtype=bool)
    out["flags"] = FLAG_LAST | np.where(snapshot, FLAG_SNAPSHOT, 0)
    out["depth"] = records["depth"]
    out["sequence"] = np.arange(n, dtype=np.uint32)
    for side in ("bid", "ask"):
        sizes = records[f"{side}_size"]
        prices = records[f"{side}_price"] * units
        out["levels"][f"{side}_px"] = np.where(sizes == 0, UNDEFINED_PRICE, prices)
        out["levels"][f"{side}_sz"] = sizes
        out["levels"][f"{side}_ct"] = records[f"{side}_count"]
    return out.tobytes()


def _cstr(text: str) -> bytes:
    return text.encode("ascii", errors="replace")[: _CSTR_LEN - 1].ljust(_CSTR_LEN, b"\0")


def _header(columns: EventColumns, levels: int, dataset: str) -> bytes:
    """The DBN version 2 signature and metadata of an MBP file of one instrument."""
    ts = columns.ts_ns
    start = int(ts[0]) if len(ts) else 0
    end = int(ts[-1]) + 1 if len(ts) else 0
    fixed = dataset.encode("ascii", errors="replace")[:16].ljust(16, b"\0")
    # schema, start, end, limit; stype_in, stype_out (raw symbol, instrument id), ts_out,
    # the symbol length; the rest reserved.
    fixed += struct.pack("<HQQQ", MBP_SCHEMAS[levels], start, end, 0)
    fixed += struct.pack("<BBBH", 1, 0, 0, _CSTR_LEN)
    fixed = fixed.ljust(100, b"\0")
    symbol = columns.symbol or ""
    mapped = bool(symbol)
    tail = struct.pack("<I", 0)  # no schema definitions
    tail += struct.pack("<I", 1 if symbol else 0) + (_cstr(symbol) if symbol else b"")
    tail += struct.pack("<II", 0, 0)  # partial, not found
    tail += struct.pack("<I", 1 if mapped else 0)
    if mapped:
        day = _utc_day(start)
        tail += _cstr(symbol) + struct.pack("<III", 1, day, day + 1)
        tail += _cstr(str(_instrument(columns)))
    metadata = fixed + tail
    return b"DBN\x02" + struct.pack("<I", len(metadata)) + metadata


def _instrument(columns: EventColumns) -> int:
    """The instrument id written: the columns', or 0 for data that names none."""
    return 0 if columns.instrument_id is None else columns.instrument_id


def _utc_day(ts_ns: int) -> int:
    """The UTC date of ``ts_ns`` as YYYYMMDD."""
    import datetime

    day = datetime.datetime.fromtimestamp(ts_ns / 1e9, tz=datetime.UTC).date()
    return day.year * 10_000 + day.month * 100 + day.day


__all__ = ["iter_mbp", "load_mbp", "mbp_dtype", "write_mbp"]
