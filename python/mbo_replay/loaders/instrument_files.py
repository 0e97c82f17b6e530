"""Market-data files of one or several instruments, opened for one replay.

``open_files`` reads what each file holds and chooses the instruments to replay:

- a DBN file names its instruments in its metadata (instrument id -> symbol); one of
  several is chosen by symbol or id;
- an ITCH file lists its stocks in its directory messages; one is chosen by symbol or
  locate code;
- a LOBSTER file holds the stock its name starts with (``AAPL_2012-06-21_..._message_10.csv``).

Files of the same instrument are parts of its day, in the order given; files of different
instruments replay side by side, merged by venue time: times are UTC nanoseconds of the
venue's clock (DBN, LOBSTER with its day), and at equal times the rows of one file come in its
record order, those of different files in the order the files were given. Files whose times
cannot share one clock (ITCH and a LOBSTER file without a day count from midnight, not from a
date) are refused beside dated ones; so are an instrument named that no file holds and files
whose ticks for one instrument share no grid, each in one line naming the file and the
instrument, before anything replays.
"""

from __future__ import annotations

import re
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field, replace
from fractions import Fraction
from os import PathLike
from pathlib import Path
from typing import Any

from mbo_replay.errors import DataFormatError
from mbo_replay.loaders.formats import FORMATS, iter_files, load_files, lobster_orderbook
from mbo_replay.loaders.instrument_streams import InstrumentStreams

# Instrument names listed in a message at most; a file of thousands is summarised.
_NAMES_LISTED = 12
_LOBSTER_SYMBOL = re.compile(r"^([A-Za-z0-9.\-]+)_\d{4}-\d{2}-\d{2}_")


@dataclass(frozen=True)
class Held:
    """One instrument a file holds: its name (the symbol where the file gives one, else
    the id as text) and how its loader chooses it (DBN instrument id, ITCH locate)."""

    name: str
    dbn_id: int | None = None
    locate: int | None = None
    aliases: tuple[str, ...] = ()  # other names it answers to (its id, its locate)
    # Whether its loader reads this instrument's records alone: not for a file's one
    # instrument taken unnamed, whose records may hold others its header does not list
    # (the loader then refuses the file as one of several instruments).
    chosen: bool = True


@dataclass(frozen=True)
class FileContents:
    """What one file holds, as its header or directory says (``held`` empty: one
    instrument the file does not name)."""

    path: Path
    format: str
    held: tuple[Held, ...] = ()
    dated: bool = True  # its times count from the epoch (not from midnight)
    orderbook: Path | None = None


def infer_format(path: str | PathLike[str]) -> str | None:
    """The format a file's name says: DBN (``.dbn``, ``.dbn.zst``), LOBSTER (``_message_``
    and ``.csv``), ITCH (``itch`` in the name); None when it says none."""
    name = Path(path).name.lower()
    if name.endswith((".dbn", ".dbn.zst")):
        return "dbn"
    if "_message_" in name and name.endswith(".csv"):
        return "lobster"
    if "itch" in name:
        return "itch"
    return None


def lobster_symbol(path: str | PathLike[str]) -> str | None:
    """The stock a LOBSTER file name starts with, if it has the usual form."""
    found = _LOBSTER_SYMBOL.match(Path(path).name)
    return found.group(1) if found else None


def contents(
    path: str | PathLike[str], fmt: str, *, day: str | None = None, orderbook: Path | None = None
) -> FileContents:
    """What ``path`` holds, read from its header (DBN), its directory (ITCH: one pass over
    the file) or its name (LOBSTER). Raises DataFormatError for a file its reader refuses
    there, ValueError for an unknown format."""
    path = Path(path)
    if fmt == "dbn":
        from mbo_replay import _decoders

        metadata = _decoders.DbnChunks(str(path), chunk_rows=1).metadata()
        held = []
        for raw_id, raw_symbol in metadata["instrument_symbols"]:
            text_id = raw_id.decode("ascii", errors="replace")
            symbol = raw_symbol.decode("ascii", errors="replace").strip()
            if not text_id.isdigit():
                continue
            held.append(Held(symbol or text_id, dbn_id=int(text_id), aliases=(text_id,)))
        return FileContents(path, fmt, tuple(held))
    if fmt == "itch":
        from mbo_replay import _decoders

        raw_symbols, present, _ = _decoders.scan_itch(str(path))
        held = []
        for locate in present:
            raw = raw_symbols.get(locate)
            symbol = raw.decode("ascii", errors="replace").strip() if raw else ""
            held.append(Held(symbol or str(locate), locate=locate, aliases=(str(locate),)))
        return FileContents(path, fmt, tuple(held), dated=False)
    if fmt == "lobster":
        from mbo_replay.loaders.lobster import name_date

        symbol = lobster_symbol(path)
        dated = day is not None or name_date(path) is not None
        return FileContents(
            path,
            fmt,
            (Held(symbol),) if symbol else (),
            dated=dated,
            orderbook=orderbook or lobster_orderbook(path),
        )
    raise ValueError(f"unknown format {fmt!r}: expected one of {', '.join(FORMATS)}")


@dataclass
class _Instrument:
    """One instrument to replay: its name and its files, in order."""

    name: str
    format: str
    parts: list[tuple[FileContents, Held | None]] = field(default_factory=list)


def choose(files: Sequence[FileContents], wanted: Sequence[str] | None) -> list[_Instrument]:
    """The instruments to replay and their files: those named in ``wanted`` (symbols, DBN
    ids, ITCH locates), in that order; without it, every file's one instrument, in the
    order of the files. Raises DataFormatError for a name no file holds, for a file of
    several instruments none of which is named, and ValueError for one instrument in files
    of different formats."""
    chosen: dict[str, _Instrument] = {}

    def take(contents: FileContents, held: Held | None, name: str) -> None:
        instrument = chosen.setdefault(name, _Instrument(name, contents.format))
        if instrument.format != contents.format:
            first = instrument.parts[0][0].path
            raise ValueError(
                f"{contents.path}: instrument {name} is also in {first}, a {instrument.format} "
                f"file: one instrument's files must be of one format"
            )
        instrument.parts.append((contents, held))

    if wanted is None:
        for file in files:
            if len(file.held) > 1:
                raise DataFormatError(
                    file.path,
                    "instruments",
                    f"holds {len(file.held):,} instruments ({_listed(file.held)}); choose by "
                    "--instrument (repeatable)",
                )
            held = replace(file.held[0], chosen=False) if file.held else None
            take(file, held, held.name if held else file.path.name)
        return list(chosen.values())
    names = list(dict.fromkeys(wanted))
    for name in names:
        found = False
        for file in files:
            for held in file.held:
                if name == held.name or name in held.aliases:
                    take(file, held, held.name)
                    found = True
        if not found and name.isdigit():
            # A DBN file without a symbol map names no instruments in its header: an id is
            # taken as one of its records' (its reader refuses an id it does not hold).
            for file in files:
                if file.format == "dbn" and not file.held:
                    take(file, Held(name, dbn_id=int(name), aliases=(name,)), name)
                    found = True
        if not found:
            described = "; ".join(
                f"{file.path} holds {_listed(file.held) if file.held else 'one unnamed instrument'}"
                for file in files
            )
            raise DataFormatError(
                files[0].path if len(files) == 1 else ", ".join(str(f.path) for f in files),
                "instruments",
                f"no file holds instrument {name!r} ({described})",
            )
    # Files that hold none of the instruments named are left out, as a DBN file's other
    # instruments are.
    return list(chosen.values())


def _listed(held: Sequence[Held]) -> str:
    shown = ", ".join(h.name for h in held[:_NAMES_LISTED])
    more = len(held) - _NAMES_LISTED
    return f"{shown} and {more:,} more" if more > 0 else shown


def check_clocks(files: Sequence[FileContents]) -> None:
    """Refuse files whose times cannot be merged: counted from midnight (ITCH, LOBSTER
    without a day) beside files counted from a date."""
    dated = [f for f in files if f.dated]
    undated = [f for f in files if not f.dated]
    if dated and undated:
        raise DataFormatError(
            undated[0].path,
            "times",
            f"counts time from midnight, without a date, while {dated[0].path} counts it from "
            "a date: the two cannot be merged on one clock (a LOBSTER file takes --date)",
        )


def open_files(
    paths: Sequence[str | PathLike[str]],
    formats: Sequence[str],
    *,
    instruments: Sequence[str] | None = None,
    chunk_rows: int | None = None,
    tick_size: str | None = None,
    orderbook: str | PathLike[str] | None = None,
    day: str | None = None,
    timezone: str | None = None,
) -> tuple[list[str], Any]:
    """The instruments to replay from ``paths`` (``formats[i]`` the format of file i) and
    their events: for one instrument its columns (or, with ``chunk_rows``, an iterator of
    chunks) as ``load_files`` and ``iter_files`` give them; for several, InstrumentStreams.
    Returns (the instruments' names, the events).

    ``instruments`` chooses by symbol, DBN id or ITCH locate (None: each file's one
    instrument). ``tick_size``, ``day`` and ``timezone`` are as for ``load_files``;
    ``orderbook`` goes with one LOBSTER message file. Raises DataFormatError and
    ValueError, naming the file and the instrument, before reading any event.
    """
    if len(paths) != len(formats):
        raise ValueError(f"{len(paths)} files but {len(formats)} formats")
    lobster_files = [p for p, f in zip(paths, formats, strict=True) if f == "lobster"]
    if orderbook is not None and len(lobster_files) != 1:
        raise ValueError("an orderbook file goes with one LOBSTER message file")
    opened = [
        contents(
            path,
            fmt,
            day=day,
            orderbook=Path(orderbook) if orderbook is not None and fmt == "lobster" else None,
        )
        for path, fmt in zip(paths, formats, strict=True)
    ]
    chosen = choose(opened, instruments)
    check_clocks([part for instrument in chosen for part, _ in instrument.parts])
    rank_of = {file.path: rank for rank, file in enumerate(opened)}
    streams: dict[str, Any] = {}
    feeds: dict[str, int] = {}
    sources: dict[str, str] = {}
    ids: dict[str, int] = {}
    for instrument in chosen:
        files = [part.path for part, _ in instrument.parts]
        held = instrument.parts[0][1]
        options: dict[str, Any] = {
            "tick_size": tick_size,
            "instrument_id": held.dbn_id if held is not None and held.chosen else None,
            "stock": str(held.locate)
            if held is not None and held.chosen and held.locate is not None
            else None,
        }
        if instrument.format == "lobster":
            options["day"] = day
            if timezone is not None:
                options["timezone"] = timezone
            if len(files) == 1:
                options["orderbook"] = instrument.parts[0][0].orderbook
        streams[instrument.name] = _events(files, instrument, options, chunk_rows)
        feeds[instrument.name] = rank_of[files[0]]
        sources[instrument.name] = str(files[0]) if len(files) == 1 else f"{len(files)} files"
        if held is not None and held.dbn_id is not None:
            ids[instrument.name] = held.dbn_id
    names = [instrument.name for instrument in chosen]
    if len(chosen) == 1:
        return names, streams[names[0]]
    return names, InstrumentStreams(
        streams,
        feeds=feeds,
        sources=sources,
        chunk_rows=chunk_rows,
        ids=ids,
        formats={instrument.name: instrument.format for instrument in chosen},
    )


def _events(
    files: list[Path], instrument: _Instrument, options: dict[str, Any], chunk_rows: int | None
) -> Any:
    """One instrument's events from its files: whole, or chunks that name the instrument
    in their errors."""
    held = instrument.parts[0][1]
    if held is not None and not held.chosen:
        # A file's one instrument, not chosen by name: its errors are the file's.
        if chunk_rows is None:
            return load_files(files, instrument.format, **options)
        return iter_files(files, instrument.format, chunk_rows=chunk_rows, **options)
    try:
        if chunk_rows is None:
            return load_files(files, instrument.format, **options)
        return _naming(
            instrument.name,
            iter_files(files, instrument.format, chunk_rows=chunk_rows, **options),
        )
    except DataFormatError as exc:
        raise _with_instrument(exc, instrument.name) from None


def _naming(name: str, chunks: Iterator[Any]) -> Iterator[Any]:
    """The chunks, their errors naming the instrument."""
    try:
        yield from chunks
    except DataFormatError as exc:
        raise _with_instrument(exc, name) from None


def _with_instrument(exc: DataFormatError, name: str) -> DataFormatError:
    if f"instrument {name}" in exc.where:
        return exc
    return DataFormatError(exc.path, f"instrument {name}, {exc.where}", exc.problem)


def ticks_nest(first: Fraction, second: Fraction) -> bool:
    """Whether one tick is a whole multiple of the other (one grid seen finer or coarser)."""
    larger, smaller = max(first, second), min(first, second)
    return (larger / smaller).denominator == 1
