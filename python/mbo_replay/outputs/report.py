"""A one-page PNG of a replay: mid and quotes with fills, position, PnL, queue ahead.

Needs matplotlib (the ``plot`` extra: ``pip install '.[plot]'`` from a checkout).
"""

from __future__ import annotations

from os import PathLike
from typing import TYPE_CHECKING, Any

import numpy as np

from mbo_replay.driver import PortfolioResult, ReplayResult
from mbo_replay.driver.timefmt import local_times, utc_offset_ns
from mbo_replay.extras import require
from mbo_replay.outputs import write_whole

if TYPE_CHECKING:
    from matplotlib.axes import Axes

_BUY_COLOUR = "#1a9850"
_SELL_COLOUR = "#d73027"
_MID_COLOUR = "#404040"
# The shortest stretch a time axis shows (shorter ones are centred in it).
_SHORTEST_AXIS_NS = 1_000_000


def _pyplot() -> Any:
    require("plot", "the report")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _times(ts_ns: np.ndarray, timezone: str | None) -> np.ndarray:
    """UTC ns as the venue's local wall-clock times, for the time axes."""
    return local_times(np.asarray(ts_ns, dtype=np.int64), timezone)


def session_start(result: ReplayResult) -> int:
    """Where the overview starts: the trading session, not an opening snapshot before it."""
    start = result.session_start_ns
    if start is None or not result.first_ts_ns <= start <= result.last_ts_ns:
        return result.first_ts_ns
    return start


def save_report(
    result: ReplayResult | PortfolioResult,
    path: str | PathLike[str],
    *,
    title: str | None = None,
    zoom_ns: tuple[int, int] | None = None,
) -> None:
    """Draw the report of ``result`` and write it to ``path`` as PNG.

    The upper three panels cover the whole replay: the mid price with the fills, the
    position, and the mark-to-mid PnL after fees. The lower two zoom into a window
    (``zoom_ns`` = (start, end) in engine ns; by default the stretch of 1/30 of the
    replay that holds the most fills): the mid with the strategy's resting quotes as
    segments and its fills as triangles, and the size queued ahead of each resting own
    order. Times are the venue's local time (UTC when the input names no zone); the
    overview starts where trading does, after an opening snapshot. A replay of several
    instruments draws each book and the portfolio's PnL (``outputs.portfolio_report``).
    """
    if isinstance(result, PortfolioResult):
        from mbo_replay.outputs.portfolio_report import save_portfolio_report

        save_portfolio_report(result, path, title=title)
        return
    plt = _pyplot()
    tz = result.timezone
    fig = plt.figure(figsize=(12, 12.5), layout="constrained")
    grid = fig.add_gridspec(5, 1, height_ratios=[2.2, 1.0, 1.0, 2.6, 1.5])
    day_ax = fig.add_subplot(grid[0])
    position_ax = fig.add_subplot(grid[1], sharex=day_ax)
    pnl_ax = fig.add_subplot(grid[2], sharex=day_ax)
    zoom_ax = fig.add_subplot(grid[3])
    queue_ax = fig.add_subplot(grid[4], sharex=zoom_ax)

    start, end = zoom_ns or _busiest_window(result)
    _draw_mid(day_ax, result)
    _draw_fills(day_ax, result, size=8)
    day_ax.axvspan(*_times(np.array([start, end]), tz), color="#fee08b", alpha=0.5, lw=0)
    day_ax.set_ylabel("price")
    day_ax.set_title("whole replay (the shaded stretch is shown below)", fontsize=9, loc="left")
    curve = result.pnl_curve()
    if curve.ts_ns.size:
        ts = _times(np.append(curve.ts_ns, result.last_ts_ns), tz)
        position_ax.step(
            ts, np.append(curve.position, curve.position[-1]), where="post", color="#4575b4", lw=1.0
        )
        # The PnL is marked at the marks and holds between them, as the position does.
        pnl_ax.step(ts, np.append(curve.pnl, curve.pnl[-1]), where="post", color="#762a83", lw=1.0)
    for ax in (position_ax, pnl_ax):
        ax.axhline(0, color="#999999", lw=0.6)
    position_ax.set_ylabel("position")
    pnl_ax.set_ylabel(f"PnL, net of fees{f' ({result.currency})' if result.currency else ''}")
    _set_time_axis(pnl_ax, session_start(result), result.last_ts_ns, tz)
    _fit_prices(day_ax, result, session_start(result), result.last_ts_ns)
    for ax in (day_ax, position_ax):
        ax.tick_params(labelbottom=False)

    _draw_mid(zoom_ax, result)
    _draw_quotes(zoom_ax, result, start, end)
    _draw_fills(zoom_ax, result, size=40)
    _legend(zoom_ax)
    zoom_ax.set_ylabel("price")
    zoom_ax.set_title("zoom: mid, own resting quotes and fills", fontsize=9, loc="left")
    _draw_queue(queue_ax, result, start, end)
    _set_time_axis(queue_ax, start, end, tz)
    zoom_ax.tick_params(labelbottom=False)
    _fit_prices(zoom_ax, result, start, end)

    summary = result.summary
    money = f" {result.currency}" if result.currency else ""
    heading = title or f"{result.strategy_name}: {result.events:,} events"
    fig.suptitle(
        f"{heading}\n{summary.fills:,} fills ({summary.bought:,} bought, {summary.sold:,} sold), "
        f"final position {summary.final_position:+,}, net PnL {summary.net_pnl:+,.2f}{money}, "
        f"max drawdown {summary.max_drawdown:,.2f}{money}",
        fontsize=11,
        parse_math=False,  # a strategy name is drawn as written, "$" and all
    )
    for ax in fig.axes:
        ax.grid(True, color="#e0e0e0", lw=0.6)
    try:
        # Under a temporary name first: an interrupted run leaves no partial PNG.
        write_whole(path, lambda part: fig.savefig(part, dpi=100, format="png"))
    finally:
        plt.close(fig)


def _busiest_window(result: ReplayResult) -> tuple[int, int]:
    """The stretch of 1/30 of the replay (at least a minute) holding the most fills."""
    first, last = session_start(result), result.last_ts_ns
    width = max((last - first) // 30, 60_000_000_000)
    fill_ts = np.array([f.ts_ns for f in result.fills], dtype=np.int64)
    if fill_ts.size == 0 or last - first <= width:
        return first, min(last, first + width) if last > first else first + 1
    # Count the fills in windows starting at each fill; take the first fullest one.
    counts = np.searchsorted(fill_ts, fill_ts + width, "right") - np.arange(fill_ts.size)
    begin = int(fill_ts[int(np.argmax(counts))])
    begin = min(max(first, begin - width // 10), last - width)
    return begin, begin + width


def _set_time_axis(ax: Axes, start: int, end: int, tz: str | None) -> None:
    from matplotlib import dates as mdates

    locator = mdates.AutoDateLocator(minticks=5, maxticks=16)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    _, name = utc_offset_ns(start, tz)
    ax.set_xlabel(f"time ({tz}, {name})" if tz else "time (UTC)")
    if end - start < _SHORTEST_AXIS_NS:
        # An input spanning no time (or less than the axis can tell apart) is shown in a
        # millisecond around it, not in matplotlib's default span of years.
        middle = start + (end - start) // 2
        start, end = middle - _SHORTEST_AXIS_NS // 2, middle + _SHORTEST_AXIS_NS // 2
    ax.set_xlim(*_times(np.array([start, end]), tz))


def _fit_prices(ax: Axes, result: ReplayResult, start: int, end: int) -> None:
    """Scale the price axis to what is visible in the window."""
    prices = []
    ts = result.mark_ts_ns
    if ts.size:
        lo = max(int(np.searchsorted(ts, start, "right")) - 1, 0)
        hi = int(np.searchsorted(ts, end, "right"))
        prices.append(result.mid_ticks[lo:hi])
    quotes = [
        o.price_ticks
        for o in result.orders
        if o.price_ticks is not None
        and o.arrival_ns is not None
        and o.arrival_ns <= end
        and (o.end_ns is None or o.end_ns >= start)
    ]
    prices.append(np.array(quotes, dtype=np.float64))
    visible = np.concatenate(prices) if prices else np.empty(0)
    if visible.size:
        low, high = float(visible.min()), float(visible.max())
        pad = max((high - low) * 0.08, 1.0)
        ax.set_ylim((low - pad) * result.tick_size, (high + pad) * result.tick_size)


def _draw_mid(ax: Axes, result: ReplayResult) -> None:
    if result.mark_ts_ns.size:
        ts = _times(np.append(result.mark_ts_ns, result.last_ts_ns), result.timezone)
        mid = np.append(result.mid_ticks, result.mid_ticks[-1]) * result.tick_size
        ax.step(ts, mid, where="post", color=_MID_COLOUR, lw=0.8)


def _draw_quotes(ax: Axes, result: ReplayResult, start: int, end: int) -> None:
    """Each resting own order as a segment at its price, for the orders seen in the window."""
    from matplotlib import dates as mdates
    from matplotlib.collections import LineCollection

    for side, colour in (("B", _BUY_COLOUR), ("A", _SELL_COLOUR)):
        rested = [
            span
            for o in result.orders
            if o.side == side
            for span in o.resting_spans(result.last_ts_ns)  # one a price an amend moved it to
        ]
        spans = np.array([r for r in rested if r[0] <= end and r[1] >= start], dtype=np.int64)
        if spans.size == 0:
            continue
        x = mdates.date2num(_times(spans[:, :2].ravel(), result.timezone).reshape(-1, 2))
        y = spans[:, 2] * result.tick_size
        segments = np.stack([np.column_stack([x[:, 0], y]), np.column_stack([x[:, 1], y])], axis=1)
        ax.add_collection(LineCollection(list(segments), colors=colour, linewidths=3, alpha=0.45))


def _draw_fills(ax: Axes, result: ReplayResult, size: float) -> None:
    for side, colour, marker in (("B", _BUY_COLOUR, "^"), ("A", _SELL_COLOUR, "v")):
        fills = [f for f in result.fills if f.side == side]
        if fills:
            ax.scatter(
                _times(np.array([f.ts_ns for f in fills]), result.timezone),
                np.array([f.price_ticks for f in fills]) * result.tick_size,
                marker=marker,
                s=size,
                color=colour,
                edgecolors="black",
                linewidths=0.4,
                zorder=3,
            )


def _legend(ax: Axes) -> None:
    from matplotlib.lines import Line2D

    ax.legend(
        handles=[
            Line2D([], [], color=_MID_COLOUR, lw=0.8, label="mid"),
            Line2D([], [], color=_BUY_COLOUR, lw=3, alpha=0.45, label="own bid resting"),
            Line2D([], [], color=_SELL_COLOUR, lw=3, alpha=0.45, label="own ask resting"),
            Line2D(
                [],
                [],
                color=_BUY_COLOUR,
                marker="^",
                ls="",
                markeredgecolor="black",
                label="buy fill",
            ),
            Line2D(
                [],
                [],
                color=_SELL_COLOUR,
                marker="v",
                ls="",
                markeredgecolor="black",
                label="sell fill",
            ),
        ],
        loc="upper left",
        ncols=5,
        fontsize=8,
        framealpha=0.9,
    )


def _draw_queue(ax: Axes, result: ReplayResult, start: int, end: int) -> None:
    """The size ahead of each own order seen in the window, as steps between samples."""
    # Each order's last sample before the window holds until its next one: keep it, so a
    # size ahead that has not changed since before the window is drawn too.
    shown = (result.queue_ts_ns >= start) & (result.queue_ts_ns <= end)
    resting = [o.client_id for o in result.orders if o.end_ns is None or o.end_ns >= start]
    before = np.flatnonzero((result.queue_ts_ns < start) & np.isin(result.queue_client_id, resting))
    if before.size:
        ids_before = result.queue_client_id[before]
        last = np.unique(ids_before[::-1], return_index=True)[1]
        shown[before[::-1][last]] = True
    sides = {o.client_id: o.side for o in result.orders}
    ids = result.queue_client_id[shown]
    ts = result.queue_ts_ns[shown]
    ahead = result.queue_ahead[shown]
    for client_id in np.unique(ids):
        rows = ids == client_id
        colour = _BUY_COLOUR if sides[int(client_id)] == "B" else _SELL_COLOUR
        ax.step(
            _times(np.maximum(ts[rows], start), result.timezone),
            ahead[rows],
            where="post",
            color=colour,
            lw=0.8,
            alpha=0.8,
        )
    ax.set_ylabel("size queued ahead\nof own orders")
    ax.set_ylim(0, max(float(ahead.max()) * 1.08 if ahead.size else 1.0, 1.0))
    ax.set_title("size queued ahead of each resting own order", fontsize=9, loc="left")
