"""Exchange-local time zones: which IANA zone a venue's clock is read in.

Timestamps stay nanoseconds since the epoch (UTC) everywhere; tables, CSVs and reports
convert them to the venue's local time for display. DBN files name their dataset, which
gives the zone; LOBSTER times are placed in New York time by the loader.
"""

from __future__ import annotations

from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

# Databento dataset codes by their venue prefix (the part before the dot).
_DATASET_ZONES = {
    "GLBX": "America/Chicago",  # CME Globex
    "IFUS": "America/New_York",  # ICE Futures US
    "IFEU": "Europe/London",  # ICE Futures Europe
    "NDEX": "Europe/London",  # ICE Endex
    "XEUR": "Europe/Berlin",  # Eurex
    "XEEE": "Europe/Berlin",  # European Energy Exchange
}
_US_EQUITIES = "America/New_York"


def dataset_timezone(dataset: str) -> str | None:
    """The local zone of a Databento dataset ("GLBX.MDP3" gives "America/Chicago"); US
    equity and option venues (XNAS, XNYS, OPRA, DBEQ, ...) give New York; None when unknown."""
    venue = dataset.split(".", 1)[0].upper()
    if venue in _DATASET_ZONES:
        return _DATASET_ZONES[venue]
    if venue.startswith(
        (
            "XNAS",
            "XNYS",
            "XBOS",
            "XPSX",
            "XCHI",
            "XCIS",
            "ARCX",
            "BATS",
            "BATY",
            "EDGA",
            "EDGX",
            "IEXG",
            "MEMX",
            "EPRL",
            "DBEQ",
            "EQUS",
            "OPRA",
            "XASE",
        )
    ):
        return _US_EQUITIES
    return None


def venue_zone(timezone: str) -> ZoneInfo:
    """The zone named ``timezone`` (an IANA name such as "America/New_York"). Raises
    ValueError naming it for anything else: an empty name, an unknown one, or a folder of
    the zone database ("America")."""
    try:
        if not timezone:
            raise ValueError
        return ZoneInfo(timezone)
    except (ZoneInfoNotFoundError, ValueError, OSError):  # a folder: IsADirectoryError
        raise ValueError(
            f"unknown time zone {timezone!r}: expected an IANA name such as {_US_EQUITIES!r}"
        ) from None


# A dataset of each zone above, for files written from data that names no dataset.
_ZONE_DATASETS = {
    "America/Chicago": "GLBX.MDP3",
    "America/New_York": "XNAS.ITCH",
    "Europe/London": "IFEU.IMPACT",
    "Europe/Berlin": "XEUR.EOBI",
}


def timezone_dataset(timezone: str | None) -> str:
    """A Databento dataset code read in ``timezone`` (``dataset_timezone`` gives it back);
    "" for a zone of none."""
    return _ZONE_DATASETS.get(timezone or "", "")
