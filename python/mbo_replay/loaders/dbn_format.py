"""Reading Databento Binary Encoding (DBN) files of the MBO schema, versions 1 to 3.

A file is "DBN", a version byte, a little-endian u32 metadata length, the metadata, then
fixed-size records; the whole may be zstd-compressed, in one or more frames. The records are
viewed in place as a numpy structured array (no per-record Python work), which is what makes
decoding fast: the view costs nothing, and each field is then one strided numpy array.
"""

from __future__ import annotations

import io
import struct
from collections.abc import Iterator
from dataclasses import dataclass
from os import PathLike
from pathlib import Path
from typing import BinaryIO

import numpy as np

from mbo_replay.errors import DataFormatError

SUPPORTED_VERSIONS = (1, 2, 3)
MBO_SCHEMA = 0
MBO_RTYPE = 0xA0
MBO_RECORD_BYTES = 56
UNDEFINED_PRICE = np.iinfo(np.int64).max
PRICE_UNITS_PER_CURRENCY = 1_000_000_000

# Bits of the record flags.
FLAG_LAST = 0x80
FLAG_TOB = 0x40
FLAG_SNAPSHOT = 0x20
FLAG_BAD_TS_RECV = 0x08

# The MBO record, little-endian, 56 bytes.
MBO_DTYPE = np.dtype(
    [
        ("length", "u1"),  # in 4-byte words
        ("rtype", "u1"),
        ("publisher_id", "<u2"),
        ("instrument_id", "<u4"),
        ("ts_event", "<u8"),
        ("order_id", "<u8"),
        ("price", "<i8"),  # 1e-9 currency units; int64 max means undefined
        ("size", "<u4"),
        ("flags", "u1"),
        ("channel_id", "u1"),
        ("action", "u1"),
        ("side", "u1"),
        ("ts_recv", "<u8"),
        ("ts_in_delta", "<i4"),
        ("sequence", "<u4"),
    ]
)
assert MBO_DTYPE.itemsize == MBO_RECORD_BYTES
# With ts_out, live data carries the gateway's send time after every record.
MBO_TS_OUT_DTYPE = np.dtype([*MBO_DTYPE.descr, ("ts_out", "<u8")])

_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_FIXED_METADATA_BYTES = 100  # dataset .. reserved, the same size in versions 1 to 3
_V1_SYMBOL_CSTR_LEN = 22


@dataclass(frozen=True)
class DbnMetadata:
    """The parts of a DBN header the loaders use."""

    version: int
    dataset: str
    schema: int
    start_ns: int
    end_ns: int
    ts_out: bool
    symbols: tuple[str, ...]
    # instrument id (as text, as the file stores it) -> raw symbol
    instrument_symbols: dict[str, str]


@dataclass(frozen=True)
class DbnFile:
    """A decoded DBN MBO file: its header and its records, viewed in place."""

    path: str
    metadata: DbnMetadata
    records: np.ndarray  # of MBO_DTYPE (or a wider dtype holding it, with ts_out)


def read_dbn(path: str | PathLike[str]) -> DbnFile:
    """Read and check a ``.dbn`` or ``.dbn.zst`` file of MBO records.

    Raises DataFormatError naming the file when it cannot be read as such: a broken zstd
    stream, a truncated header or record, an unknown version or schema, or a record that is
    not an MBO record.
    """
    data = Path(path).read_bytes()
    if data[:4] == _ZSTD_MAGIC:
        data = decompress(path, data)
    return decode_dbn(path, data)


def decompress(path: str | PathLike[str], data: bytes) -> bytes:
    """Decompress every zstd frame of ``data``; a cut or damaged stream raises."""
    return b"".join(_decompressed(path, io.BytesIO(data)))


# Compressed bytes read at a time by a decompression as it goes.
_COMPRESSED_READ_BYTES = 1 << 20
# A stream decompressing to more than this many times the compressed bytes read (checked once
# _BOMB_FLOOR_BYTES have come out) is refused as a decompression bomb, as the native reader
# refuses it.
_BOMB_RATIO = 1000
_BOMB_FLOOR_BYTES = 64 << 20
# Compressed bytes handed to the decompressor at a time. A call's output has no limit of its
# own, and zstd makes up to 128 KiB of a 4-byte block: pieces this small keep what one call
# can make to about 64 MiB, so the ratio is checked before a bomb fills the memory.
_FEED_BYTES = 2048


def _decompressed(path: str | PathLike[str], raw: BinaryIO) -> Iterator[bytes]:
    """The decompressed bytes of every zstd frame of ``raw``, piece by piece as ``raw`` is
    read; a cut or damaged stream raises, naming its frame, and so does a stream that
    decompresses to more than ``_BOMB_RATIO`` times its compressed size."""
    import zstandard

    decompressor = zstandard.ZstdDecompressor()
    stream = decompressor.decompressobj()
    frame = 0
    begun = False  # the frame has had input
    compressed = decoded = 0
    while data := raw.read(_COMPRESSED_READ_BYTES):
        view = memoryview(data)
        at = 0
        while at < len(view):
            begun = True
            feed = view[at : at + _FEED_BYTES]
            try:
                piece = stream.decompress(feed)
            except zstandard.ZstdError as error:
                raise DataFormatError(
                    path, f"zstd frame {frame}", f"corrupt data ({error})"
                ) from None
            used = len(feed) - (len(stream.unused_data) if stream.eof else 0)
            at += used
            compressed += used
            decoded += len(piece)
            if decoded >= _BOMB_FLOOR_BYTES and decoded // _BOMB_RATIO > compressed:
                raise DataFormatError(
                    path,
                    f"zstd frame {frame}",
                    f"decompresses to more than {_BOMB_RATIO} times its compressed size "
                    f"({decoded} bytes from {compressed}); refused as a decompression bomb",
                )
            if piece:
                yield piece
            if stream.eof:
                stream = decompressor.decompressobj()
                frame += 1
                begun = False
    if begun:
        raise DataFormatError(path, f"zstd frame {frame}", "truncated compressed stream")


def decode_dbn(path: str | PathLike[str], data: bytes) -> DbnFile:
    """Decode an uncompressed DBN buffer; ``path`` is only used in error messages."""
    metadata, body_start = _decode_header(path, data)
    return DbnFile(str(path), metadata, _decode_records(path, metadata, data, body_start))


def iter_dbn_records(path: str | PathLike[str], block: int) -> Iterator[np.ndarray]:
    """Yield the records of a ``.dbn`` or ``.dbn.zst`` file of MBO records ``block`` at a
    time (the last block may be shorter), decompressed as they are taken, so memory stays
    one block whatever the size of the file.

    The checks and errors are ``read_dbn``'s, raised by the block that meets the fault.
    """
    with open(path, "rb") as raw:
        compressed = raw.read(4) == _ZSTD_MAGIC
        raw.seek(0)
        pieces = (
            _decompressed(path, raw)
            if compressed
            else iter(lambda: raw.read(_COMPRESSED_READ_BYTES), b"")
        )
        held = bytearray()  # read and not yet taken

        def take(count: int) -> bytes:
            """Up to ``count`` bytes: fewer only at the end of the file."""
            while len(held) < count and (piece := next(pieces, None)) is not None:
                held.extend(piece)
            with memoryview(held) as view:
                taken = bytes(view[:count])
            del held[:count]
            return taken

        header = take(8)
        if len(header) == 8 and header[:3] == b"DBN":
            header += take(int.from_bytes(header[4:8], "little"))
        metadata, _ = _decode_header(path, header)
        first = 0  # records of the blocks before
        while data := take(_record_bytes(metadata) * block):
            records = _decode_records(path, metadata, data, 0, first)
            yield records
            first += len(records)


def _decode_header(path: str | PathLike[str], data: bytes) -> tuple[DbnMetadata, int]:
    """The metadata at the start of ``data`` and where the records start after it."""
    if len(data) < 8 or data[:3] != b"DBN":
        raise DataFormatError(path, "header", "not a DBN file (no 'DBN' signature)")
    version = data[3]
    if version not in SUPPORTED_VERSIONS:
        raise DataFormatError(
            path, "header", f"unsupported DBN version {version} (supported: 1, 2, 3)"
        )
    (metadata_bytes,) = struct.unpack_from("<I", data, 4)
    body_start = 8 + metadata_bytes
    if metadata_bytes < _FIXED_METADATA_BYTES or len(data) < body_start:
        raise DataFormatError(
            path, "header", f"truncated metadata ({len(data) - 8} of {metadata_bytes} bytes)"
        )
    metadata = _parse_metadata(path, version, memoryview(data)[8:body_start])
    if metadata.schema != MBO_SCHEMA:
        raise DataFormatError(
            path, "header", f"unsupported schema {metadata.schema} (only MBO, schema 0)"
        )
    return metadata, body_start


def _record_bytes(metadata: DbnMetadata) -> int:
    return MBO_RECORD_BYTES + (8 if metadata.ts_out else 0)


def _decode_records(
    path: str | PathLike[str], metadata: DbnMetadata, data: bytes, start: int, first: int = 0
) -> np.ndarray:
    """The records of ``data`` from byte ``start`` on, viewed in place; ``first`` is the
    file's number of the first of them, for the errors."""
    record_bytes = _record_bytes(metadata)
    whole, tail = divmod(len(data) - start, record_bytes)
    if tail:
        raise DataFormatError(
            path,
            f"record {first + whole}",
            f"truncated: the last record has {tail} of {record_bytes} bytes",
        )
    dtype = MBO_TS_OUT_DTYPE if metadata.ts_out else MBO_DTYPE
    records = np.frombuffer(data, dtype=dtype, offset=start, count=whole)
    bad = np.flatnonzero(
        (records["rtype"] != MBO_RTYPE) | (records["length"].astype(np.int64) * 4 != record_bytes)
    )
    if bad.size:
        found = records[int(bad[0])]
        raise DataFormatError(
            path,
            f"record {first + int(bad[0])}",
            f"record type 0x{int(found['rtype']):02X} of {int(found['length']) * 4} bytes where "
            f"an MBO record (type 0x{MBO_RTYPE:02X}, {record_bytes} bytes) was expected",
        )
    return records


class _Cursor:
    """Bounds-checked little-endian reads over the metadata block."""

    def __init__(self, path: str | PathLike[str], block: memoryview) -> None:
        self.path = path
        self.block = block
        self.pos = 0

    def take(self, count: int) -> memoryview:
        if self.pos + count > len(self.block):
            raise DataFormatError(self.path, "header", "metadata ends inside a field")
        piece = self.block[self.pos : self.pos + count]
        self.pos += count
        return piece

    def u32(self) -> int:
        return int.from_bytes(self.take(4), "little")

    def count(self, entry_bytes: int, what: str) -> int:
        """Read a u32 count of entries of at least ``entry_bytes`` bytes each, refusing one
        that the rest of the block cannot hold (so a damaged count cannot make the reader
        loop over millions of empty entries)."""
        number = self.u32()
        room = len(self.block) - self.pos
        if number * entry_bytes > room:
            raise DataFormatError(
                self.path,
                "header",
                f"{what} count {number} does not fit the {room} bytes of metadata left "
                f"(at least {entry_bytes} bytes each)",
            )
        return number

    def cstr(self, length: int) -> str:
        raw = bytes(self.take(length)).split(b"\0", 1)[0]
        return raw.decode("ascii", errors="replace")


def _parse_metadata(path: str | PathLike[str], version: int, block: memoryview) -> DbnMetadata:
    dataset = bytes(block[:16]).split(b"\0", 1)[0].decode("ascii", errors="replace")
    schema, start_ns, end_ns = struct.unpack_from("<HQQ", block, 16)
    if version == 1:
        ts_out = bool(block[52])  # after limit and record_count
        cstr_len = _V1_SYMBOL_CSTR_LEN
    else:
        ts_out = bool(block[44])  # after limit, stype_in and stype_out
        (cstr_len,) = struct.unpack_from("<H", block, 45)
    if cstr_len == 0:
        raise DataFormatError(path, "header", "symbol length of 0 in the metadata")
    cursor = _Cursor(path, block)
    cursor.pos = _FIXED_METADATA_BYTES
    if cursor.u32() != 0:
        raise DataFormatError(path, "header", "embedded schema definitions are not supported")
    symbols = tuple(cursor.cstr(cstr_len) for _ in range(cursor.count(cstr_len, "symbol")))
    for what in ("partial symbol", "not-found symbol"):
        for _ in range(cursor.count(cstr_len, what)):
            cursor.cstr(cstr_len)
    instrument_symbols: dict[str, str] = {}
    for _ in range(cursor.count(cstr_len + 4, "mapping")):
        raw_symbol = cursor.cstr(cstr_len)
        for _ in range(cursor.count(8 + cstr_len, "mapping interval")):
            cursor.take(8)  # start and end dates
            instrument_symbols.setdefault(cursor.cstr(cstr_len), raw_symbol)
    return DbnMetadata(
        version=version,
        dataset=dataset,
        schema=schema,
        start_ns=start_ns,
        end_ns=end_ns,
        ts_out=ts_out,
        symbols=symbols,
        instrument_symbols=instrument_symbols,
    )
