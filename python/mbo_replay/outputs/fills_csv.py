"""A replay's fills as a CSV file, one line per fill."""

from __future__ import annotations

import csv
from os import PathLike
from typing import TYPE_CHECKING

from mbo_replay.driver.timefmt import format_ts
from mbo_replay.outputs.atomic import replaced_when_done

if TYPE_CHECKING:
    from mbo_replay.driver.portfolio import PortfolioResult
    from mbo_replay.driver.results import ReplayResult


def write_fills_csv(result: ReplayResult | PortfolioResult, path: str | PathLike[str]) -> None:
    """Write one line per fill of ``result``: time (UTC ns, and text in the venue's local
    time with its zone), order, side, price (ticks and currency), size, liquidity, fee,
    the rule that made the fill, and whether the public book was locked or crossed then.
    A replay of several instruments has the fills of all, in time order, each line naming
    its instrument first and priced in that instrument's tick.

    The file appears under ``path`` only once complete (``outputs.atomic``).
    """
    from mbo_replay.driver.portfolio import PortfolioResult

    several = isinstance(result, PortfolioResult)
    with replaced_when_done(path) as part, open(part, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(
            [
                *(["instrument"] if several else []),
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
        )
        for f in result.fills:
            own = result[f.instrument or ""] if isinstance(result, PortfolioResult) else result
            writer.writerow(
                [
                    *([f.instrument] if several else []),
                    f.ts_ns,
                    format_ts(f.ts_ns, own.timezone),
                    f.client_id,
                    f.side,
                    f.price_ticks,
                    repr(f.price_ticks * own.tick_size),
                    f.size,
                    f.liquidity,
                    repr(f.fee),
                    f.rule,
                    int(f.crossed_book),
                ]
            )
