"""Loading a market-data file by the name of its format, as the command line offers it."""

from __future__ import annotations

from os import PathLike
from pathlib import Path

from mbo_replay.events import EventColumns

FORMATS = ("dbn", "lobster")


def load_file(
    path: str | PathLike[str],
    fmt: str,
    *,
    tick_size: str | None = None,
    orderbook: str | PathLike[str] | None = None,
    day: str | None = None,
    timezone: str | None = None,
    instrument_id: int | None = None,
) -> EventColumns:
    """Read ``path`` as ``fmt`` ("dbn" or "lobster") with the package's loaders.

    For LOBSTER, ``orderbook`` defaults to the orderbook file beside the message file
    (``..._message_N.csv`` -> ``..._orderbook_N.csv``) when there is one; ``day`` and
    ``timezone`` (LOBSTER only) place its times. ``instrument_id`` chooses one instrument of
    a DBN file that holds several. Raises ValueError for an unknown format or an instrument
    id given for LOBSTER, and what the loader raises otherwise.
    """
    from mbo_replay.loaders import load_dbn, load_lobster

    if fmt == "dbn":
        return load_dbn(path, tick_size=tick_size, instrument_id=instrument_id)
    if instrument_id is not None:
        raise ValueError("an instrument id applies to DBN files only (LOBSTER holds one)")
    if fmt == "lobster":
        venue_time = {"timezone": timezone} if timezone is not None else {}
        return load_lobster(
            path,
            orderbook or lobster_orderbook(Path(path)),
            tick_size=tick_size,
            day=day,
            **venue_time,
        )
    raise ValueError(f"unknown format {fmt!r}: expected one of {', '.join(FORMATS)}")


def lobster_orderbook(message_path: Path) -> Path | None:
    """The orderbook file LOBSTER ships beside a message file, if it is there."""
    name = message_path.name
    if "_message_" not in name:
        return None
    candidate = message_path.with_name(name.replace("_message_", "_orderbook_"))
    return candidate if candidate.is_file() else None
