"""A one-page PNG of a replay of several instruments: each instrument's book (its mid with
the fills) and position, then the portfolio's PnL with each instrument's part of it.

Needs matplotlib (the ``plot`` extra).
"""

from __future__ import annotations

from os import PathLike
from typing import TYPE_CHECKING

import numpy as np

from mbo_replay.outputs import write_whole
from mbo_replay.outputs.report import (
    _draw_fills,
    _draw_mid,
    _fit_prices,
    _pyplot,
    _set_time_axis,
    _times,
    session_start,
)

if TYPE_CHECKING:
    from mbo_replay.driver.portfolio import PortfolioResult

# Instruments drawn at most, each its own panel; the portfolio panel counts them all.
MOST_BOOKS_DRAWN = 8


def save_portfolio_report(
    result: PortfolioResult, path: str | PathLike[str], *, title: str | None = None
) -> None:
    """Draw the report of a replay of several instruments and write it to ``path`` as PNG.

    One pair of panels per instrument (the first ``MOST_BOOKS_DRAWN``), each on its own
    venue's clock: the mid with the fills, and the position. The last panel is the
    portfolio's mark-to-mid PnL after fees in each currency, with each instrument's PnL
    beside it, on the replay's one clock (UTC).
    """
    plt = _pyplot()
    names = list(result.names)[:MOST_BOOKS_DRAWN]
    ratios = [r for _ in names for r in (2.0, 0.8)] + [2.0]
    fig = plt.figure(figsize=(12, 2.9 * len(names) + 3.0), layout="constrained")
    grid = fig.add_gridspec(len(ratios), 1, height_ratios=ratios)
    for i, name in enumerate(names):
        one = result[name]
        tz = one.timezone
        price_ax = fig.add_subplot(grid[2 * i])
        position_ax = fig.add_subplot(grid[2 * i + 1], sharex=price_ax)
        _draw_mid(price_ax, one)
        _draw_fills(price_ax, one, size=12)
        summary = one.summary
        money = f" {one.currency}" if one.currency else ""
        price_ax.set_title(
            f"{name}: {one.events:,} events, {summary.fills:,} fills, final position "
            f"{summary.final_position:+,}, net PnL {summary.net_pnl:+,.2f}{money}",
            fontsize=9,
            loc="left",
        )
        price_ax.set_ylabel("price")
        curve = one.pnl_curve()
        if curve.ts_ns.size:
            ts = _times(np.append(curve.ts_ns, one.last_ts_ns), tz)
            position_ax.step(
                ts, np.append(curve.position, curve.position[-1]), where="post", color="#4575b4"
            )
        position_ax.axhline(0, color="#999999", lw=0.6)
        position_ax.set_ylabel("position")
        _set_time_axis(position_ax, session_start(one), one.last_ts_ns, tz)
        _fit_prices(price_ax, one, session_start(one), one.last_ts_ns)
        price_ax.tick_params(labelbottom=False)
    pnl_ax = fig.add_subplot(grid[-1])
    lines = []
    for currency in result.currencies:
        total = result.currency_pnl(currency)
        unit = f" ({currency})" if currency else ""
        if total.ts_ns.size:
            ts = _times(np.append(total.ts_ns, result.last_ts_ns), None)
            pnl_ax.step(
                ts,
                np.append(total.pnl, total.pnl[-1]),
                where="post",
                lw=1.6,
                label=f"portfolio{unit}",
            )
            for name, values in total.by_instrument.items():
                pnl_ax.step(
                    ts, np.append(values, values[-1]), where="post", lw=0.8, label=f"{name}{unit}"
                )
        lines.append(result.summary.totals[result.currencies.index(currency)].line())
    pnl_ax.axhline(0, color="#999999", lw=0.6)
    pnl_ax.set_ylabel("PnL, net of fees")
    pnl_ax.set_title("portfolio PnL (one clock, UTC)", fontsize=9, loc="left")
    if pnl_ax.get_legend_handles_labels()[0]:
        pnl_ax.legend(fontsize=8, loc="upper left")
    _set_time_axis(pnl_ax, result.first_ts_ns, result.last_ts_ns, None)
    shown = "" if len(names) == len(result) else f" (the first {len(names)} drawn)"
    heading = title or f"{result.strategy_name}: {len(result)} instruments{shown}"
    fig.suptitle(
        heading + "\n" + "\n".join(" ".join(line.split()) for line in lines),
        fontsize=10,
        parse_math=False,  # names are drawn as written, "$" and all
    )
    for ax in fig.axes:
        ax.grid(True, color="#e0e0e0", lw=0.6)
    try:
        # Under a temporary name first: an interrupted run leaves no partial PNG.
        write_whole(path, lambda part: fig.savefig(part, dpi=90, format="png"))
    finally:
        plt.close(fig)
