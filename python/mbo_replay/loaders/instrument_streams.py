"""The events of several instruments, to replay side by side in one backtest.

``InstrumentStreams`` names each instrument's events (whole columns, or chunks in time order)
and the feed each came from. A replay merges them by venue time; rows of one time come in the
order of their feeds: the rows of one multi-instrument file in its record order (its records
interleave as the venue sent them), those of several files in the order the files were given.
A plain mapping of names to columns is taken the same way, each instrument its own feed, in
the mapping's order.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any

from mbo_replay.instruments import Instrument


@dataclass(frozen=True, eq=False)
class InstrumentStreams:
    """Several instruments' events, by name, in the order they are replayed.

    ``streams`` maps each name to its events: an ``EventColumns`` (or six arrays), or an
    iterable of chunks in time order. ``feeds`` gives each the number of the feed it came
    from (instruments of one multi-instrument file share one): at equal times, rows of a
    lower feed go first, and rows of one feed in the order of their ``record_index`` (a
    file's record order). ``sources`` names where each came from (its file or files), for
    messages; ``terms`` holds the contract terms a definition gave, where one did;
    ``ids`` the instrument id a DBN file gives each, and ``formats`` each one's file format,
    where known (to look up its definition and its default currency).
    ``chunk_rows`` is about how many merged rows the replay takes at a time (None: its
    default); the instruments' own chunks are read as it needs them.

    Raises ValueError for no instruments, a name that is not a non-empty string, or a feed
    or source for an instrument not in ``streams``.
    """

    streams: Mapping[str, Any]
    feeds: Mapping[str, int] = field(default_factory=dict)
    sources: Mapping[str, str] = field(default_factory=dict)
    terms: Mapping[str, Instrument] = field(default_factory=dict)
    chunk_rows: int | None = None
    ids: Mapping[str, int] = field(default_factory=dict)
    formats: Mapping[str, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        streams = dict(self.streams)
        if not streams:
            raise ValueError("a replay of several instruments needs at least one instrument")
        for name in streams:
            if not isinstance(name, str) or not name:
                raise ValueError(f"instrument names must be non-empty strings, got {name!r}")
        for label, named in (
            ("feed", self.feeds),
            ("source", self.sources),
            ("terms", self.terms),
            ("id", self.ids),
            ("format", self.formats),
        ):
            unknown = [name for name in named if name not in streams]
            if unknown:
                raise ValueError(
                    f"a {label} for {unknown[0]!r}, which is not one of the instruments "
                    f"({', '.join(streams)})"
                )
        feeds = {name: int(self.feeds.get(name, rank)) for rank, name in enumerate(streams)}
        sources = {name: str(self.sources.get(name, name)) for name in streams}
        object.__setattr__(self, "streams", MappingProxyType(streams))
        object.__setattr__(self, "feeds", MappingProxyType(feeds))
        object.__setattr__(self, "sources", MappingProxyType(sources))
        object.__setattr__(self, "terms", MappingProxyType(dict(self.terms)))
        object.__setattr__(self, "ids", MappingProxyType(dict(self.ids)))
        object.__setattr__(self, "formats", MappingProxyType(dict(self.formats)))

    @property
    def names(self) -> tuple[str, ...]:
        """The instruments, in replay order (the first is the strategy's default)."""
        return tuple(self.streams)

    def __len__(self) -> int:
        return len(self.streams)

    def only(self, names: Iterable[str]) -> InstrumentStreams:
        """These instruments alone, in the order given. Raises ValueError naming one that is
        not here."""
        chosen = list(names)
        for name in chosen:
            if name not in self.streams:
                raise ValueError(
                    f"no instrument {name!r} here (instruments: {', '.join(self.streams)})"
                )
        return InstrumentStreams(
            {name: self.streams[name] for name in chosen},
            feeds={name: self.feeds[name] for name in chosen},
            sources={name: self.sources[name] for name in chosen},
            terms={name: self.terms[name] for name in chosen if name in self.terms},
            chunk_rows=self.chunk_rows,
            ids={name: self.ids[name] for name in chosen if name in self.ids},
            formats={name: self.formats[name] for name in chosen if name in self.formats},
        )

    def with_terms(self, terms: Mapping[str, Instrument]) -> InstrumentStreams:
        """The same streams with these contract terms (by name) in place of their own."""
        return InstrumentStreams(
            self.streams,
            feeds=self.feeds,
            sources=self.sources,
            terms={**self.terms, **terms},
            chunk_rows=self.chunk_rows,
            ids=self.ids,
            formats=self.formats,
        )


def is_instrument_mapping(columns: object) -> bool:
    """Whether ``columns`` names several instruments' events (an ``InstrumentStreams`` or a
    mapping of names to events) rather than one instrument's."""
    return isinstance(columns, (InstrumentStreams, Mapping))


def as_instrument_streams(columns: InstrumentStreams | Mapping[str, Any]) -> InstrumentStreams:
    """``columns`` as InstrumentStreams (a mapping: each instrument its own feed, in order)."""
    return columns if isinstance(columns, InstrumentStreams) else InstrumentStreams(columns)
