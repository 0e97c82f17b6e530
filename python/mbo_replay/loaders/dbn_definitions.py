"""Instrument definitions from DBN files of the definition schema (versions 1 to 3): the
contract multiplier, currency, tick and symbol the venue gives each instrument.

An MBO file carries no definitions; the venue's definitions come as a file of their own
(schema "definition", record type 0x13), read here into :class:`Instrument` values. The
multiplier is the definition's ``unit_of_measure_qty`` (the contract size: 50 index
points on the E-mini S&P 500), else its ``contract_multiplier``, else 1.

The record's fields this reads, by DBN version (byte offsets in the record):

================================= ====== ====== ======
field                              v1     v2     v3
================================= ====== ====== ======
instrument_id (u32, header)        4      4      4
min_price_increment (i64, 1e-9)    24     24     24
unit_of_measure_qty (i64, 1e-9)    88     88     80
contract_multiplier (i32)          160    164    176
currency (char[4])                 186    186    224
raw_symbol (char[22], [71] v2+)    200    200    238
================================= ====== ====== ======
"""

from __future__ import annotations

import struct
from decimal import Decimal
from os import PathLike
from pathlib import Path

from mbo_replay.errors import DataFormatError
from mbo_replay.instruments import Instrument

DEFINITION_SCHEMA = 9
MIXED_SCHEMA = 0xFFFF
MBO_SCHEMA = 0
DEFINITION_RTYPE = 0x13
_SUPPORTED_VERSIONS = (1, 2, 3)
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_UNDEFINED_I64 = 2**63 - 1
_UNDEFINED_I32 = 2**31 - 1
_NANO = Decimal(1_000_000_000)

# (unit_of_measure_qty, contract_multiplier, currency, raw_symbol, symbol length, record
# bytes) by version.
_LAYOUT = {
    1: (88, 160, 186, 200, 22, 360),
    2: (88, 164, 186, 200, 71, 400),
    3: (80, 176, 224, 238, 71, 520),
}


def read_definitions(path: str | PathLike[str]) -> dict[int, Instrument]:
    """The instruments a DBN definition file defines, by instrument id (a later definition
    of an id replaces an earlier one).

    Raises DataFormatError naming the file for a file that is not DBN, a version other
    than 1 to 3, a schema other than definitions (or mixed), or a definition record cut
    short.
    """
    name = str(path)
    data = Path(path).read_bytes()
    if data[:4] == _ZSTD_MAGIC:
        from mbo_replay.loaders.dbn_format import decompress

        data = decompress(path, data)
    if len(data) < 8 or data[:3] != b"DBN":
        raise DataFormatError(name, "header", "not a DBN file (no 'DBN' signature)")
    version = data[3]
    if version not in _SUPPORTED_VERSIONS:
        raise DataFormatError(
            name, "header", f"unsupported DBN version {version} (supported: 1, 2, 3)"
        )
    (metadata_bytes,) = struct.unpack_from("<I", data, 4)
    if len(data) < 8 + 18 or len(data) < 8 + metadata_bytes:
        raise DataFormatError(name, "header", "truncated metadata")
    (schema,) = struct.unpack_from("<H", data, 8 + 16)
    if schema not in (DEFINITION_SCHEMA, MIXED_SCHEMA):
        what = "an MBO file" if schema == MBO_SCHEMA else f"schema {schema}"
        raise DataFormatError(
            name,
            "header",
            f"{what}, not instrument definitions (schema {DEFINITION_SCHEMA}, 'definition')",
        )
    instruments: dict[int, Instrument] = {}
    qty_at, multiplier_at, currency_at, symbol_at, symbol_len, record_bytes = _LAYOUT[version]
    pos = 8 + metadata_bytes
    index = 0
    while pos < len(data):
        length = data[pos] * 4
        if length == 0 or pos + length > len(data):
            raise DataFormatError(name, f"record {index}", "truncated or zero-length record")
        if data[pos + 1] == DEFINITION_RTYPE:
            if length < record_bytes:
                raise DataFormatError(
                    name,
                    f"record {index}",
                    f"a definition of {length} bytes, DBN version {version} needs {record_bytes}",
                )
            record = data[pos : pos + length]
            (instrument_id,) = struct.unpack_from("<I", record, 4)
            instruments[instrument_id] = Instrument(
                multiplier=_multiplier(record, qty_at, multiplier_at),
                currency=_text(record, currency_at, 4) or None,
                symbol=_text(record, symbol_at, symbol_len) or None,
                instrument_id=instrument_id,
                tick_size=_price(record, 24),
            )
        pos += length
        index += 1
    return instruments


def instrument_for(
    definitions: dict[int, Instrument],
    *,
    instrument_id: int | None,
    symbol: str | None,
    source: str,
) -> Instrument:
    """The definition of the replayed instrument: by id where the data has one, else by
    symbol. Raises ValueError naming what was looked for and how to give the terms."""
    if instrument_id is not None and instrument_id in definitions:
        return definitions[instrument_id]
    if symbol is not None:
        for instrument in definitions.values():
            if instrument.symbol == symbol:
                return instrument
    wanted = " ".join(
        part
        for part in (
            f"instrument {instrument_id}" if instrument_id is not None else "",
            f"symbol {symbol!r}" if symbol is not None else "",
        )
        if part
    )
    known = (
        ", ".join(f"{i.instrument_id} ({i.symbol})" for i in list(definitions.values())[:5])
        or "none"
    )
    raise ValueError(
        f"definitions file {source!r} does not define the replayed "
        f"{wanted or 'instrument'} (it defines {known}); give the contract terms with "
        "--multiplier and --currency instead"
    )


def _multiplier(record: bytes, qty_at: int, multiplier_at: int) -> Decimal:
    (qty,) = struct.unpack_from("<q", record, qty_at)
    if 0 < qty < _UNDEFINED_I64:
        return Decimal(qty) / _NANO
    (multiplier,) = struct.unpack_from("<i", record, multiplier_at)
    if 0 < multiplier < _UNDEFINED_I32:
        return Decimal(multiplier)
    return Decimal(1)


def _price(record: bytes, at: int) -> Decimal | None:
    (raw,) = struct.unpack_from("<q", record, at)
    if not 0 < raw < _UNDEFINED_I64:
        return None
    return (Decimal(raw) / _NANO).normalize()


def _text(record: bytes, at: int, length: int) -> str:
    return record[at : at + length].split(b"\0", 1)[0].decode("ascii", errors="replace").strip()
