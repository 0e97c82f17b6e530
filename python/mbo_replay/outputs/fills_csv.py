"""A replay's fills as a CSV file, one line per fill."""

from __future__ import annotations

import csv
from collections.abc import Iterator
from os import PathLike
from typing import TYPE_CHECKING

from mbo_replay.driver.timefmt import format_ts
from mbo_replay.outputs.atomic import replaced_when_done

if TYPE_CHECKING:
    from mbo_replay.driver.orders import Fill
    from mbo_replay.driver.portfolio import PortfolioResult
    from mbo_replay.driver.results import ReplayResult

_COLUMNS = [
    "ts_ns",
    "time_local",
    "client_id",
    "side",
    "price_ticks",
    "price",
    "size",
    "liquidity",
    "fee",
    "rule",
    "crossed_book",
]


def write_fills_csv(result: ReplayResult | PortfolioResult, path: str | PathLike[str]) -> None:
    """Write one line per fill of ``result``: time (UTC ns, and text in the venue's local
    time with its zone), order, side, price (ticks and currency), size, liquidity, fee,
    the rule that made the fill, and whether the public book was locked or crossed then.
    A replay of several instruments writes every instrument's fills in time order, each
    line naming its instrument in a first column ``instrument``.

    The file appears under ``path`` only once complete (``outputs.atomic``).
    """
    from mbo_replay.driver.portfolio import PortfolioResult

    several = isinstance(result, PortfolioResult)
    with replaced_when_done(path) as part, open(part, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow((["instrument"] if several else []) + _COLUMNS)
        for name, one, f in _fills(result):
            writer.writerow(
                ([name] if several else [])
                + [
                    f.ts_ns,
                    format_ts(f.ts_ns, one.timezone),
                    f.client_id,
                    f.side,
                    f.price_ticks,
                    repr(f.price_ticks * one.tick_size),
                    f.size,
                    f.liquidity,
                    repr(f.fee),
                    f.rule,
                    int(f.crossed_book),
                ]
            )


def _fills(result: ReplayResult | PortfolioResult) -> Iterator[tuple[str, ReplayResult, Fill]]:
    """(instrument, its result, fill) for every fill, in time order (ties: an instrument's
    own order, instruments in replay order)."""
    from mbo_replay.driver.portfolio import PortfolioResult

    if not isinstance(result, PortfolioResult):
        for f in result.fills:
            yield "", result, f
        return
    every = [
        (f.ts_ns, rank, i, name, one, f)
        for rank, (name, one) in enumerate(result.instruments.items())
        for i, f in enumerate(one.fills)
    ]
    every.sort(key=lambda row: row[:3])
    for *_, name, one, f in every:
        yield name, one, f
