"""Seeded writers of large DBN MBO, ITCH 5.0 and LOBSTER files for the decoder benchmarks.

Each order lives from its add to one end: a cancel, a fill (DBN: trade, fill and the
order's cancel in one venue event; ITCH: an execute), a modify or partial cancel and then a
cancel, or (ITCH) a replace by a new reference, itself deleted soon after. Adds come at a steady rate over 6.5 hours,
most orders live tens of milliseconds and a fifth for long, so the book holds about
``live_orders`` orders; prices sit a few
ticks around a random-walk mid. Everything is built with whole-array numpy operations, so
writing 10 M messages takes seconds.
"""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np

DAY_NS = int(6.5 * 3600 * 1e9)
START_NS = 1_715_162_400 * 10**9  # 2024-05-08 10:00 UTC
MBO_DTYPE = np.dtype(
    [
        ("length", "u1"), ("rtype", "u1"), ("publisher_id", "<u2"), ("instrument_id", "<u4"),
        ("ts_event", "<u8"), ("order_id", "<u8"), ("price", "<i8"), ("size", "<u4"),
        ("flags", "u1"), ("channel_id", "u1"), ("action", "u1"), ("side", "u1"),
        ("ts_recv", "<u8"), ("ts_in_delta", "<i4"), ("sequence", "<u4"),
    ]
)  # fmt: skip


def _lifecycles(rng: np.random.Generator, orders: int, live_orders: int, tick: int):
    """Add times, end times, sides and prices of ``orders`` orders."""
    added = np.sort(rng.integers(0, DAY_NS, orders))
    # Most orders are cancelled within tens of milliseconds, the rest rest for long.
    rate = orders / DAY_NS
    quick = rng.random(orders) < 0.8
    long_mean = max((live_orders / rate - 0.8 * 50e6) / 0.2, 1e6)
    lifetime = np.where(quick, rng.exponential(50e6, orders), rng.exponential(long_mean, orders))
    lifetime = lifetime.astype(np.int64) + 1
    mid = 4_000 + np.cumsum(rng.choice([-1, 0, 1], orders, p=[0.002, 0.996, 0.002]))
    side = rng.integers(0, 2, orders)  # 0 bid, 1 ask
    depth = rng.geometric(0.3, orders)
    price = (mid + np.where(side == 0, -depth, depth)) * tick
    size = rng.integers(1, 50, orders)
    return added, added + lifetime, side, price, size


def write_dbn_day(
    path: Path,
    records: int,
    *,
    seed: int = 1,
    live_orders: int = 50_000,
    segment_records: int = 10_000_000,
    count_only: bool = False,
) -> int:
    """Write about ``records`` MBO records as a zstd-compressed DBN v2 file; returns the
    number written. The day is written in segments of about ``segment_records`` records
    (orders end within their segment), so that the writer's memory stays bounded. With
    ``count_only``, the file is already there (same arguments): only count its records."""
    import zstandard

    if count_only:
        with (
            path.open("rb") as f,
            zstandard.ZstdDecompressor().stream_reader(f, read_across_frames=True) as reader,
        ):
            total = 0
            while chunk := reader.read(1 << 24):
                total += len(chunk)
        return (total - len(_dbn_header())) // MBO_DTYPE.itemsize

    segments = max(1, -(-records // segment_records))
    written = 0
    with path.open("wb") as f:
        compressor = zstandard.ZstdCompressor(level=3, write_checksum=True)
        f.write(compressor.compress(_dbn_header()))
        with compressor.stream_writer(f, closefd=False) as writer:
            for segment in range(segments):
                out = _dbn_segment(
                    np.random.default_rng([seed, segment]),
                    records // segments,
                    live_orders,
                    segment,
                    segments,
                )
                step = 1 << 20
                for start in range(0, len(out), step):
                    writer.write(out[start : start + step].tobytes())
                written += len(out)
    return written


def write_dbn_instruments_day(
    path: Path, instruments: int, records_each: int, *, seed: int = 1, live_orders: int = 20_000
) -> list[str]:
    """Write a zstd-compressed DBN v2 file of ``instruments`` instruments (ids 1, 2, ...,
    symbols "I001", "I002", ...), about ``records_each`` MBO records each, interleaved by
    receive time as one venue's feed sends them; returns the symbols. Each instrument's day
    is its own (seeded by ``seed`` and its id), so that its records are the same whatever
    the number of instruments beside it."""
    import zstandard

    symbols = [f"I{i:03d}" for i in range(1, instruments + 1)]
    days = []
    for instrument_id in range(1, instruments + 1):
        day = _dbn_segment(
            np.random.default_rng([seed, instrument_id]), records_each, live_orders, 0, 1
        )
        day["instrument_id"] = instrument_id
        days.append(day)
    merged = np.concatenate(days)
    # By time; at equal times by instrument, each instrument's records in their own order.
    order = np.lexsort((np.arange(len(merged)), merged["instrument_id"], merged["ts_recv"]))
    merged = merged[order]
    merged["sequence"] = np.arange(len(merged), dtype=np.uint32)
    header = _dbn_header(symbols=dict(zip(symbols, range(1, instruments + 1), strict=True)))
    with path.open("wb") as f:
        compressor = zstandard.ZstdCompressor(level=3, write_checksum=True)
        f.write(compressor.compress(header))
        with compressor.stream_writer(f, closefd=False) as writer:
            step = 1 << 20
            for start in range(0, len(merged), step):
                writer.write(merged[start : start + step].tobytes())
    return symbols


def _dbn_segment(
    rng: np.random.Generator, records: int, live_orders: int, segment: int, segments: int
) -> np.ndarray:
    orders = records * 10 // 27  # 2.7 records per order on average
    # The segment's orders come in 1/segments of the day: as many live orders as asked.
    day_added, day_ended, side, price, size = _lifecycles(
        rng, orders, max(live_orders // segments, 1), 250_000_000
    )
    span = DAY_NS // segments
    added = segment * span + day_added // segments
    ended = np.minimum(added + (day_ended - day_added), (segment + 1) * span - 1)
    end_kind = rng.choice(3, orders, p=[0.6, 0.2, 0.2])  # cancel, fill, modify then cancel
    ids = np.arange(1, orders + 1, dtype=np.uint64) + np.uint64(segment * orders)
    side_byte = np.where(side == 0, ord("B"), ord("A")).astype(np.uint8)
    parts = []  # (time, sub-order, action, side, price, size, id, flags)

    def part(t, sub, action, sides, prices, sizes, order_ids, flags):
        parts.append((t, np.full(len(t), sub), action, sides, prices, sizes, order_ids, flags))

    part(added, 0, ord("A"), side_byte, price, size, ids, 0x80)
    fill = end_kind == 1
    aggressor = np.where(side_byte[fill] == ord("B"), ord("A"), ord("B")).astype(np.uint8)
    part(ended[fill], 1, ord("T"), aggressor, price[fill], size[fill], ids[fill] + 2**40, 0)
    part(ended[fill], 2, ord("F"), side_byte[fill], price[fill], size[fill], ids[fill], 0)
    cancel = end_kind != 1
    part(ended[cancel], 3, ord("C"), side_byte[cancel], price[cancel], size[cancel],
         ids[cancel], 0x80)  # fmt: skip
    part(ended[fill], 3, ord("C"), side_byte[fill], price[fill], size[fill], ids[fill], 0x80)
    moved = end_kind == 2
    midway = added[moved] + (ended[moved] - added[moved]) // 2
    part(midway, 0, ord("M"), side_byte[moved], price[moved], np.maximum(size[moved] // 2, 1),
         ids[moved], 0x80)  # fmt: skip
    columns = [np.concatenate([np.broadcast_to(p[k], len(p[0])) for p in parts]) for k in range(8)]
    order = np.lexsort((columns[1], columns[0]))
    out = np.zeros(len(order), dtype=MBO_DTYPE)
    out["length"], out["rtype"], out["publisher_id"], out["instrument_id"] = 14, 0xA0, 1, 5602
    out["ts_recv"] = START_NS + columns[0][order]
    out["ts_event"] = out["ts_recv"] - 1_000
    for name, k in (("action", 2), ("side", 3), ("price", 4), ("size", 5), ("order_id", 6),
                    ("flags", 7)):  # fmt: skip
        out[name] = columns[k][order]
    out["sequence"] = np.arange(len(out), dtype=np.uint32)
    return out


def _dbn_header(
    symbol: str = "ESM4", instrument: int = 5602, *, symbols: dict[str, int] | None = None
) -> bytes:
    """The DBN v2 metadata of one instrument, or of ``symbols`` (symbol -> instrument id)."""

    def cstr(text: str) -> bytes:
        return text.encode().ljust(71, b"\0")

    mapping = symbols if symbols is not None else {symbol: instrument}
    fixed = cstr("GLBX.MDP3")[:16] + struct.pack("<HQQQ", 0, START_NS, START_NS + DAY_NS, 0)
    fixed = (fixed + struct.pack("<BBBH", 1, 0, 0, 71)).ljust(100, b"\0")
    tail = struct.pack("<I", 0) + struct.pack("<I", len(mapping))
    tail += b"".join(cstr(name) for name in mapping) + struct.pack("<II", 0, 0)
    tail += struct.pack("<I", len(mapping))
    for name, instrument_id in mapping.items():
        tail += cstr(name) + struct.pack("<III", 1, 20240508, 20240509) + cstr(str(instrument_id))
    metadata = fixed + tail
    metadata = metadata.ljust(-(-len(metadata) // 8) * 8, b"\0")
    return b"DBN\x02" + struct.pack("<I", len(metadata)) + metadata


# ITCH message layouts: the 2-byte length, then the message (big-endian).
_HEAD = [("length", ">u2"), ("type", "S1"), ("locate", ">u2"), ("tracking", ">u2"),
         ("ts_hi", ">u2"), ("ts_lo", ">u4")]  # fmt: skip
ITCH_DTYPES = {
    "A": np.dtype(
        [
            *_HEAD,
            ("ref", ">u8"),
            ("side", "S1"),
            ("shares", ">u4"),
            ("stock", "S8"),
            ("price", ">u4"),
        ]
    ),
    "D": np.dtype([*_HEAD, ("ref", ">u8")]),
    "E": np.dtype([*_HEAD, ("ref", ">u8"), ("shares", ">u4"), ("match", ">u8")]),
    "X": np.dtype([*_HEAD, ("ref", ">u8"), ("shares", ">u4")]),
    "U": np.dtype(
        [*_HEAD, ("ref", ">u8"), ("new_ref", ">u8"), ("shares", ">u4"), ("price", ">u4")]
    ),
    "R": np.dtype([*_HEAD, ("stock", "S8"), ("rest", "S20")]),
}


def write_itch_day(
    path: Path,
    messages: int,
    *,
    seed: int = 1,
    live_orders: int = 50_000,
    segment_messages: int = 10_000_000,
) -> int:
    """Write about ``messages`` ITCH 5.0 messages, 90% of them for stock AAPL (locate 13),
    the rest for MSFT (14); returns the number written. The day is written in segments of
    about ``segment_messages`` (orders end within their segment), so that the writer's
    memory stays bounded."""
    segments = max(1, -(-messages // segment_messages))
    directory = b"".join(_itch_directory())
    with path.open("wb") as out:
        out.write(directory)
        written = 2
        for segment in range(segments):
            rng = np.random.default_rng(seed if segments == 1 else [seed, segment])
            buffer, count = _itch_segment(rng, messages // segments, live_orders, segment, segments)
            out.write(buffer)
            written += count
    return written


def _itch_segment(
    rng: np.random.Generator, messages: int, live_orders: int, segment: int, segments: int
) -> tuple[bytes, int]:
    orders = messages * 100 // 245  # 2.45 messages per order on average
    day_added, day_ended, side, price, size = _lifecycles(
        rng, orders, max(live_orders // segments, 1), 100
    )
    span = DAY_NS // segments
    added = segment * span + day_added // segments
    ended = np.minimum(added + (day_ended - day_added), (segment + 1) * span - 1)
    end_kind = rng.choice(4, orders, p=[0.5, 0.2, 0.15, 0.15])  # D, E, X then D, U
    refs = np.arange(1, orders + 1, dtype=np.uint64) + np.uint64(segment * orders)
    locate = np.where(rng.random(orders) < 0.9, 13, 14).astype(np.uint16)
    events: list[tuple[str, np.ndarray, np.ndarray, dict[str, np.ndarray]]] = []
    events.append(("A", added, np.arange(orders), {
        "ref": refs, "side": np.where(side == 0, b"B", b"S"), "shares": size,
        "stock": np.where(locate == 13, b"AAPL    ", b"MSFT    "), "price": price}))  # fmt: skip
    for kind, code in (("D", 0), ("E", 1), ("U", 3)):
        pick = np.flatnonzero(end_kind == code)
        fields: dict[str, np.ndarray] = {"ref": refs[pick]}
        if kind == "E":
            fields |= {"shares": size[pick], "match": refs[pick]}
        if kind == "U":
            fields |= {"new_ref": refs[pick] + 2**40, "shares": size[pick], "price": price[pick]}
        events.append((kind, ended[pick], pick, fields))
    pick = np.flatnonzero(end_kind == 3)  # the replacing order is deleted in turn
    later = ended[pick] + rng.exponential(50e6, len(pick)).astype(np.int64) + 1
    later = np.minimum(later, (segment + 1) * span - 1)  # within the segment
    events.append(("D", later, pick, {"ref": refs[pick] + 2**40}))
    pick = np.flatnonzero(end_kind == 2)
    midway = added[pick] + (ended[pick] - added[pick]) // 2
    events.append(
        ("X", midway, pick, {"ref": refs[pick], "shares": np.maximum(size[pick] // 2, 1)})
    )
    events.append(("D", ended[pick], pick, {"ref": refs[pick]}))
    times = np.concatenate([e[1] for e in events])
    kinds = np.concatenate([np.full(len(e[1]), i) for i, e in enumerate(events)])
    order = np.argsort(times, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    lengths = np.array([ITCH_DTYPES[e[0]].itemsize for e in events])[kinds[order]]
    offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    buffer = np.zeros(int(lengths.sum()), dtype=np.uint8)
    start = 0
    for kind, t, who, fields in events:
        dtype = ITCH_DTYPES[kind]
        rows = np.zeros(len(t), dtype=dtype)
        rows["length"], rows["type"] = dtype.itemsize - 2, kind.encode()
        rows["locate"] = locate[who]
        rows["ts_hi"], rows["ts_lo"] = (t + 34_200 * 10**9) >> 32, (t + 34_200 * 10**9) & 0xFFFFFFFF
        for name, values in fields.items():
            rows[name] = values
        at = offsets[rank[start : start + len(t)]]
        raw = rows.view(np.uint8).reshape(len(t), dtype.itemsize)
        step = 1 << 18
        for s in range(0, len(t), step):
            buffer[at[s : s + step, None] + np.arange(dtype.itemsize)] = raw[s : s + step]
        start += len(t)
    return buffer.tobytes(), len(times)


def _itch_directory() -> list[bytes]:
    out = []
    for locate, symbol in ((13, b"AAPL    "), (14, b"MSFT    ")):
        row = np.zeros(1, dtype=ITCH_DTYPES["R"])
        row["length"], row["type"], row["locate"], row["stock"] = 39, b"R", locate, symbol
        out.append(row.tobytes())
    return out


def write_lobster_day(
    path: Path, messages: int, *, seed: int = 1, live_orders: int = 50_000
) -> int:
    """Write about ``messages`` LOBSTER message rows (adds; then a delete, an execution, or
    a partial cancel and a delete), seconds after midnight from 09:30; returns the number."""
    rng = np.random.default_rng(seed)
    orders = messages * 100 // 235
    added, ended, side, price, size = _lifecycles(rng, orders, live_orders, 100)
    end_kind = rng.choice(3, orders, p=[0.6, 0.25, 0.15])  # delete, execution, partial+delete
    ids = np.arange(1, orders + 1)
    direction = np.where(side == 0, 1, -1)
    parts = [(added, np.full(orders, 1), ids, size, price, direction)]
    for code, kind in ((0, 3), (1, 4)):
        pick = np.flatnonzero(end_kind == code)
        parts.append((ended[pick], np.full(len(pick), kind), ids[pick], size[pick], price[pick],
                      direction[pick]))  # fmt: skip
    pick = np.flatnonzero(end_kind == 2)
    half = np.maximum(size[pick] // 2, 1)
    midway = added[pick] + (ended[pick] - added[pick]) // 2
    parts.append((midway, np.full(len(pick), 2), ids[pick], half, price[pick], direction[pick]))
    parts.append((ended[pick], np.full(len(pick), 3), ids[pick], size[pick] - half, price[pick],
                  direction[pick]))  # fmt: skip
    columns = [np.concatenate(c) for c in zip(*parts, strict=True)]
    order = np.argsort(columns[0], kind="stable")
    t, kind, oid, sz, px, dr = (c[order] for c in columns)
    t = t + 34_200 * 10**9
    seconds, nanos = np.divmod(t, 10**9)
    text = np.char.add(np.char.add(seconds.astype(str), "."), np.char.zfill(nanos.astype(str), 9))
    rows = [text] + [c.astype(str) for c in (kind, oid, sz, px, dr)]
    with path.open("w") as out:
        step = 1 << 20
        for s in range(0, len(t), step):
            block = rows[0][s : s + step]
            for column in rows[1:]:
                block = np.char.add(np.char.add(block, ","), column[s : s + step])
            out.write("\n".join(block.tolist()))
            out.write("\n")
    return len(t)
