"""Small market-data files in each format, written by the tests themselves, and where the
shared real samples are."""

from __future__ import annotations

import struct
from collections.abc import Iterable, Sequence
from decimal import Decimal
from pathlib import Path

import numpy as np
import pytest
import zstandard
from mbo_replay.events import EventColumns
from mbo_replay.loaders.dbn_format import MBO_DTYPE, UNDEFINED_PRICE

INSTRUMENT = 5602
SYMBOL = "ESM4"

SHARED_DATA = Path(__file__).resolve().parents[2] / ".." / "shared" / "data"
ES_FILE = SHARED_DATA / "dbn" / "esm4-glbx-mdp3-20240508T000000-000002.mbo.dbn.zst"
LOBSTER_STEM = str(SHARED_DATA / "lobster" / "AAPL_2012-06-21_34200000_57600000_")
needs_shared_data = pytest.mark.skipif(
    not SHARED_DATA.is_dir(), reason=f"shared market-data samples not found at {SHARED_DATA}"
)

Row = tuple[str, str, int, int, int, int]  # action, side, price_ticks, size, order_id, record


def as_rows(cols: EventColumns) -> list[Row]:
    """The rows of loaded columns, with action and side as letters and without the time."""
    _, *events = (c.tolist() for c in cols.columns())
    return [
        (chr(a), chr(s), p, z, o, r)
        for a, s, p, z, o, r in zip(*events, cols.record_index.tolist(), strict=True)
    ]


def mbo(
    action: str,
    side: str,
    price: str | None,
    size: int,
    order_id: int,
    *,
    flags: int = 0x80,
    instrument_id: int = INSTRUMENT,
) -> dict[str, object]:
    """One MBO record; ``price`` in currency text (None: undefined). Times are set by
    ``records``."""
    raw_price = UNDEFINED_PRICE if price is None else int(Decimal(price) * 10**9)
    return {
        "length": 14,
        "rtype": 0xA0,
        "publisher_id": 1,
        "instrument_id": instrument_id,
        "order_id": order_id,
        "price": raw_price,
        "size": size,
        "flags": flags,
        "action": ord(action),
        "side": ord(side),
    }


def records(rows: Sequence[dict[str, object]], dtype: np.dtype = MBO_DTYPE) -> np.ndarray:
    """An array of MBO records; record i is received at 1000 + i and happened at 500 + i."""
    out = np.zeros(len(rows), dtype=dtype)
    for i, row in enumerate(rows):
        for name, value in row.items():
            out[i][name] = value
        out[i]["ts_event"] = 500 + i
        out[i]["ts_recv"] = 1000 + i
        out[i]["sequence"] = i
    return out


def _cstr(text: str, length: int) -> bytes:
    return text.encode().ljust(length, b"\0")


def dbn_bytes(
    recs: np.ndarray | bytes,
    *,
    version: int = 1,
    schema: int = 0,
    ts_out: bool = False,
    mapping: dict[str, str] | None = None,
) -> bytes:
    """An uncompressed DBN stream: header, metadata (symbol -> instrument id), records."""
    mapping = {SYMBOL: str(INSTRUMENT)} if mapping is None else mapping
    cstr_len = 22 if version == 1 else 71
    fixed = _cstr("GLBX.MDP3", 16) + struct.pack("<HQQQ", schema, 0, 10**18, 0)
    if version == 1:
        fixed += struct.pack("<QBBB", 0, 1, 0, ts_out)
    else:
        fixed += struct.pack("<BBBH", 1, 0, ts_out, cstr_len)
    fixed = fixed.ljust(100, b"\0")
    tail = struct.pack("<I", 0)  # no schema definitions
    tail += struct.pack("<I", len(mapping)) + b"".join(_cstr(s, cstr_len) for s in mapping)
    tail += struct.pack("<II", 0, 0)  # partial, not_found
    tail += struct.pack("<I", len(mapping))
    for symbol, instrument in mapping.items():
        tail += _cstr(symbol, cstr_len) + struct.pack("<III", 1, 20240508, 20240509)
        tail += _cstr(instrument, cstr_len)
    metadata = fixed + tail
    if version >= 3:
        metadata = metadata.ljust(-(-len(metadata) // 8) * 8, b"\0")
    body = recs if isinstance(recs, bytes) else recs.tobytes()
    return b"DBN" + bytes([version]) + struct.pack("<I", len(metadata)) + metadata + body


def write_dbn(
    path: Path, rows: Sequence[dict[str, object]], *, zstd: bool = True, **kw: object
) -> Path:
    """Write records as a DBN file, zstd-compressed (metadata and records as two frames, as
    the vendor writes them) unless ``zstd`` is false."""
    data = dbn_bytes(records(rows), **kw)  # type: ignore[arg-type]
    if zstd:
        compressor = zstandard.ZstdCompressor(write_checksum=True)
        cut = 8 + struct.unpack_from("<I", data, 4)[0]
        data = compressor.compress(data[:cut]) + compressor.compress(data[cut:])
    path.write_bytes(data)
    return path


def write_lobster(
    directory: Path,
    messages: Iterable[str],
    book_rows: Iterable[Sequence[int]] | None = None,
    *,
    name: str = "TEST_2024-01-02_34200000_57600000",
    levels: int = 2,
) -> tuple[Path, Path]:
    """Write a message file and an orderbook file (rows as flat integer lists) side by side."""
    message_path = directory / f"{name}_message_{levels}.csv"
    book_path = directory / f"{name}_orderbook_{levels}.csv"
    message_path.write_text("\n".join(messages))
    if book_rows is not None:
        book_path.write_text("\n".join(",".join(str(v) for v in row) for row in book_rows))
    return message_path, book_path


def itch_message(kind: str, locate: int, ts_ns: int, *fields: object) -> bytes:
    """One ITCH 5.0 message with its 2-byte length prefix. ``fields`` follow the header:
    A (ref, side, shares, stock, price), E/X (ref, shares[, match]), D (ref),
    U (ref, new ref, shares, price), P (ref, side, shares, stock, price, match),
    R (stock, then zero padding)."""
    header = kind.encode() + struct.pack(">HH", locate, 0) + ts_ns.to_bytes(6, "big")
    formats = {
        "A": ">Qc I8sI",
        "E": ">QIQ",
        "C": ">QIQcI",
        "X": ">QI",
        "D": ">Q",
        "U": ">QQII",
        "P": ">QcI8sIQ",
        "R": ">8s20x",
    }
    packed = [
        (f.encode() if len(f) == 1 else f.encode().ljust(8)) if isinstance(f, str) else f
        for f in fields
    ]
    body = struct.pack(formats[kind].replace(" ", ""), *packed)
    message = header + body
    return struct.pack(">H", len(message)) + message


def write_lobster_levels(directory: Path, levels: int) -> tuple[Path, Path]:
    """Derive a LOBSTER pair of ``levels`` levels from the shared 10-level sample, as LOBSTER
    cuts one: only the messages that touch the first ``levels`` levels of their side (an add
    at a price shown after it, a cancel or execution at a price shown before it; hidden
    executions, cross trades and halts always), and the orderbook columns of those levels.
    """
    source_messages = Path(LOBSTER_STEM + "message_10.csv").read_text().splitlines()
    source_book = np.loadtxt(LOBSTER_STEM + "orderbook_10.csv", delimiter=",", dtype=np.int64)
    # Prices shown per side after each row (asks in columns 0, 4, ...; bids in 2, 6, ...).
    shown = [
        {-1: set(row[0 : 4 * levels : 4].tolist()), 1: set(row[2 : 4 * levels : 4].tolist())}
        for row in source_book
    ]
    kept_messages, kept_rows = [], []
    for row, line in enumerate(source_messages):
        kind, _, _, price, direction = (int(v) for v in line.split(",")[1:6])
        if kind == 1:
            touches = price in shown[row][direction]
        elif kind in (2, 3, 4):
            touches = row == 0 or price in shown[row - 1][direction]
        else:
            touches = True
        if touches:
            kept_messages.append(line)
            kept_rows.append(source_book[row, : 4 * levels].tolist())
    return write_lobster(
        directory,
        kept_messages,
        kept_rows,
        name=Path(LOBSTER_STEM).name.rstrip("_"),
        levels=levels,
    )
