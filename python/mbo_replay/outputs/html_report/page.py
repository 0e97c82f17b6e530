"""The report page of one replay: linked, zoomable time panels and the fill analytics.

Panels sharing one time axis (zooming or panning one moves them all): the mid with the
strategy's resting quotes and its fills, the position, the PnL after fees, and the size
queued ahead of each own order. Below: markout curves (mean markout per unit against the
horizon, buys and sells apart), the summary and the markout table. Long series are
thinned for drawing (see ``thinning``); fills and quotes are drawn in full. Times are the
venue's local wall-clock time (UTC where the result names no zone).
"""

from __future__ import annotations

from os import PathLike
from typing import TYPE_CHECKING, Any

import numpy as np

from mbo_replay.analytics import format_horizon
from mbo_replay.outputs.html_report.bokeh_import import require_bokeh, write_page
from mbo_replay.outputs.html_report.thinning import thin_indices
from mbo_replay.outputs.report import session_start

if TYPE_CHECKING:
    from mbo_replay.driver.portfolio import PortfolioResult
    from mbo_replay.driver.results import ReplayResult

# Buckets per series over the replay's span: at most four points each are drawn.
DRAW_BUCKETS = 4_000
# Most queue samples drawn; beyond that every k-th change of size ahead is kept.
MOST_QUEUE_POINTS = 40_000
# Horizons of the markout curves, engine ns.
CURVE_HORIZONS_NS = tuple(
    int(s * 1e9) for s in (0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60, 120, 300)
)
TIME_PANELS = ("price", "position", "pnl", "queue")
_BUY, _SELL, _MID, _LINE = "#1a9850", "#d73027", "#404040", "#4575b4"


def wall_clock_ms(ts_ns: np.ndarray, timezone: str | None) -> np.ndarray:
    """Epoch milliseconds of the local wall-clock time, as a datetime axis draws them."""
    ts = np.asarray(ts_ns, dtype=np.int64)
    if timezone is None or not len(ts):
        return ts / 1e6
    from zoneinfo import ZoneInfo

    # Zone offsets change at most a few times a day: look them up per distinct hour.
    hours = ts // 3_600_000_000_000
    unique, index = np.unique(hours, return_inverse=True)
    zone = ZoneInfo(timezone)
    import datetime as dt

    offset_s: list[float] = []
    for hour in unique:
        offset = dt.datetime.fromtimestamp(int(hour) * 3600, dt.UTC).astimezone(zone).utcoffset()
        offset_s.append(offset.total_seconds() if offset is not None else 0.0)
    offsets = np.array(offset_s, dtype=np.float64)
    local_ms: np.ndarray = ts / 1e6 + offsets[index] * 1e3
    return local_ms


def _step_source(
    ts: np.ndarray, values: np.ndarray, end_ns: int, zone: str | None
) -> dict[str, np.ndarray]:
    """A step series extended to ``end_ns``, thinned."""
    if len(ts):
        ts = np.append(ts, end_ns)
        values = np.append(values, values[-1])
    keep = thin_indices(ts, values.astype(np.float64), DRAW_BUCKETS)
    return {"x": wall_clock_ms(ts[keep], zone), "y": values[keep].astype(np.float64)}


def _queue_source(result: ReplayResult, zone: str | None) -> dict[str, np.ndarray]:
    """Segments of size ahead between consecutive samples of each own order."""
    ts, ids, ahead = result.queue_ts_ns, result.queue_client_id, result.queue_ahead
    if not len(ts):  # no samples kept, or no order ever rested
        empty = np.zeros(0, dtype=np.float64)
        return {"x0": empty, "x1": empty, "y": empty, "colour": np.zeros(0, dtype=str)}
    order = np.lexsort((ts, ids))
    ts, ids, ahead = ts[order], ids[order], ahead[order]
    # A segment from each change of an order's size ahead to its next change (or to the
    # order's last sample).
    change = np.concatenate([[True], (ahead[1:] != ahead[:-1]) | (ids[1:] != ids[:-1])])
    run_end = np.concatenate([ids[1:] != ids[:-1], [True]])
    order_last = np.flatnonzero(run_end)[np.cumsum(np.concatenate([[0], run_end[:-1]]))]
    start = np.flatnonzero(change)
    following = np.concatenate([start[1:], [len(ts) - 1]])
    stop = np.minimum(following, order_last[start]) if len(start) else start
    if len(start) > MOST_QUEUE_POINTS:
        every = -(-len(start) // MOST_QUEUE_POINTS)
        start, stop = start[::every], stop[::every]
    sides = {o.client_id: 1 if o.side == "B" else -1 for o in result.orders}
    colour = np.array([_BUY if sides[int(i)] > 0 else _SELL for i in ids[start]])
    return {
        "x0": wall_clock_ms(ts[start], zone),
        "x1": wall_clock_ms(ts[stop], zone),
        "y": ahead[start].astype(np.float64),
        "colour": colour,
    }


# A panel's series: (source, field of the start time, field of the end time, field of the
# value); a point's start and end are one field, a segment is shown while it overlaps.
Series = tuple[Any, str, str, str]


def _fit_y_on_zoom(x_range: Any, panels: list[tuple[Any, list[Series]]]) -> Any:
    """A callback that rescales each panel's value axis to what the time window shows."""
    from bokeh.models import CustomJS

    return CustomJS(
        args={"xr": x_range, "panels": [(fig.y_range, series) for fig, series in panels]},
        code="""
const x0 = xr.start, x1 = xr.end;
for (const [yr, series] of panels) {
  let lo = Infinity, hi = -Infinity;
  for (const [src, xf, xef, yf] of series) {
    const xs = src.data[xf], xes = src.data[xef], ys = src.data[yf];
    for (let i = 0; i < xs.length; i++) {
      if (xs[i] <= x1 && xes[i] >= x0 && Number.isFinite(ys[i])) {
        if (ys[i] < lo) lo = ys[i];
        if (ys[i] > hi) hi = ys[i];
      }
    }
  }
  if (lo <= hi) {
    const pad = Math.max((hi - lo) * 0.08, 0.5);
    yr.start = lo - pad; yr.end = hi + pad;
  }
}
""",
    )


def report_layout(result: ReplayResult, *, title: str | None = None) -> Any:
    """The page's Bokeh layout (figures are named after ``TIME_PANELS`` and "markouts")."""
    require_bokeh()
    from bokeh.layouts import column, row
    from bokeh.models import (
        ColumnDataSource,
        DataTable,
        DatetimeTickFormatter,
        Div,
        HoverTool,
        Range1d,
        TableColumn,
    )
    from bokeh.plotting import figure

    zone = result.timezone
    tick = result.tick_size
    # The time panels open on the trading session, as the PNG report does: an opening
    # snapshot before it would squeeze the session and widen the price axis.
    first = session_start(result)
    last = max(result.last_ts_ns, first + 1)
    x_range = Range1d(*wall_clock_ms(np.array([first, last]), zone), name="time_range")
    tools = "xpan,xwheel_zoom,box_zoom,reset,save"

    def panel(name: str, label: str, height: int) -> Any:
        fig = figure(
            name=name,
            x_range=x_range,
            x_axis_type="datetime",
            height=height,
            sizing_mode="stretch_width",
            tools=tools,
            active_scroll="xwheel_zoom",
            active_drag="xpan",
            y_axis_label=label,
        )
        fig.xaxis.formatter = DatetimeTickFormatter(
            milliseconds="%H:%M:%S.%3N", seconds="%H:%M:%S", minsec="%H:%M:%S", minutes="%H:%M"
        )
        fig.y_range = Range1d(0, 1)
        return fig

    figures = analytics = result.analytics(horizons_ns=CURVE_HORIZONS_NS)
    del figures
    fills = analytics.fills

    price = panel("price", "price", 340)
    mid_src = ColumnDataSource(
        _step_source(result.mark_ts_ns, result.mid_ticks * tick, result.last_ts_ns, zone),
        name="mid_data",
    )
    price.step("x", "y", source=mid_src, mode="after", color=_MID, legend_label="mid")
    quote_series = []
    for side, colour, label in (("B", _BUY, "own bid resting"), ("A", _SELL, "own ask resting")):
        # One segment a price each order rested at (an amend to a new price starts one).
        spans = np.array(
            [
                span
                for o in result.orders
                if o.side == side
                for span in o.resting_spans(result.last_ts_ns)
            ],
            dtype=np.int64,
        ).reshape(-1, 3)
        src = ColumnDataSource(
            {
                "x0": wall_clock_ms(spans[:, 0], zone),
                "x1": wall_clock_ms(spans[:, 1], zone),
                "y": spans[:, 2] * tick,
            },
            name=f"quotes_{'bid' if side == 'B' else 'ask'}",
        )
        price.segment(
            "x0",
            "y",
            "x1",
            "y",
            source=src,
            color=colour,
            line_width=4,
            alpha=0.4,
            legend_label=label,
        )
        quote_series.append((src, "x0", "x1", "y"))
    shown = [
        i
        for i, h in enumerate(analytics.horizons_ns)
        if h in (100_000_000, 1_000_000_000, 10_000_000_000, 60_000_000_000)
    ]
    fill_series = []
    for sign, colour, marker, label in (
        (1, _BUY, "triangle", "buy fill"),
        (-1, _SELL, "inverted_triangle", "sell fill"),
    ):
        chosen = fills.sign == sign
        data: dict[str, Any] = {
            "x": wall_clock_ms(fills.ts_ns[chosen], zone),
            "y": fills.price_ticks[chosen] * tick,
            "size": fills.size[chosen],
            "liquidity": np.where(fills.maker[chosen], "maker", "taker"),
            "rule": [rule.replace("_", " ") for rule in fills.rule[chosen].tolist()],
            "ahead": analytics.ahead_at_fill[chosen],
        }
        for column_index in shown:
            data[f"m{column_index}"] = analytics.markout_ticks[chosen, column_index]
        src = ColumnDataSource(data, name=f"fills_{'buy' if sign > 0 else 'sell'}")
        renderer = price.scatter(
            "x",
            "y",
            source=src,
            marker=marker,
            size=9,
            color=colour,
            line_color="black",
            legend_label=label,
        )
        tooltips = [
            ("time", "@x{%H:%M:%S.%3N}"),
            ("price", "@y"),
            ("size", "@size"),
            ("liquidity", "@liquidity"),
            ("rule", "@rule"),
            ("size ahead before", "@ahead"),
        ]
        tooltips += [
            (f"markout {format_horizon(analytics.horizons_ns[c])}", f"@m{c}{{+0.00}}")
            for c in shown
        ]
        price.add_tools(
            HoverTool(renderers=[renderer], tooltips=tooltips, formatters={"@x": "datetime"})
        )
        fill_series.append((src, "x", "x", "y"))
    price.legend.location = "top_left"
    price.legend.orientation = "horizontal"
    price.legend.click_policy = "hide"

    curve = result.pnl_curve()
    position = panel("position", "position", 160)
    pos_src = ColumnDataSource(
        _step_source(curve.ts_ns, curve.position, result.last_ts_ns, zone), name="position_data"
    )
    position.step("x", "y", source=pos_src, mode="after", color=_LINE)
    pnl_panel = panel(
        "pnl", f"PnL after fees{f' ({result.currency})' if result.currency else ''}", 180
    )
    pnl_src = ColumnDataSource(
        _step_source(curve.ts_ns, curve.pnl, result.last_ts_ns, zone), name="pnl_data"
    )
    pnl_panel.step("x", "y", source=pnl_src, mode="after", color="#762a83")
    queue_panel = panel("queue", "size ahead", 180)
    queue_src = ColumnDataSource(_queue_source(result, zone), name="queue_data")
    queue_panel.segment(
        "x0", "y", "x1", "y", source=queue_src, color="colour", line_width=2, alpha=0.7
    )

    panels = [
        (price, [(mid_src, "x", "x", "y"), *quote_series, *fill_series]),
        (position, [(pos_src, "x", "x", "y")]),
        (pnl_panel, [(pnl_src, "x", "x", "y")]),
        (queue_panel, [(queue_src, "x0", "x1", "y")]),
    ]
    fit = _fit_y_on_zoom(x_range, panels)
    x_range.js_on_change("start", fit)
    x_range.js_on_change("end", fit)
    # The first fit, done here by the callback's rule so the page opens fitted.
    x0, x1 = x_range.start, x_range.end
    for fig, series in panels:
        visible: list[np.ndarray] = [
            np.asarray(s.data[yf], dtype=np.float64)[
                (np.asarray(s.data[xf], dtype=np.float64) <= x1)
                & (np.asarray(s.data[xef], dtype=np.float64) >= x0)
            ]
            for s, xf, xef, yf in series
        ]
        ys = np.concatenate(visible or [np.zeros(0)])
        ys = ys[np.isfinite(ys)]
        lo, hi = (float(ys.min()), float(ys.max())) if ys.size else (0.0, 1.0)
        pad = max((hi - lo) * 0.08, 0.5)
        fig.y_range.start, fig.y_range.end = lo - pad, hi + pad

    markouts = figure(
        name="markouts",
        height=300,
        width=520,
        x_axis_type="log",
        x_range=Range1d(CURVE_HORIZONS_NS[0] / 2e9, CURVE_HORIZONS_NS[-1] * 2 / 1e9),
        tools="pan,wheel_zoom,box_zoom,reset,save",
        x_axis_label="horizon (s)",
        y_axis_label="mean markout per unit (ticks)",
        title="markouts (negative = adverse)",
    )
    horizons_s = np.array(analytics.horizons_ns) / 1e9
    curve_series = (
        ("all", np.ones(len(fills), bool), "#000000"),
        ("buys", fills.sign > 0, _BUY),
        ("sells", fills.sign < 0, _SELL),
    )
    for label, chosen, colour in curve_series:
        values = analytics.markout_ticks[chosen]
        weights = fills.size[chosen][:, None] * np.isfinite(values)
        total = weights.sum(axis=0)
        mean = np.where(
            total > 0, np.nansum(values * weights, axis=0) / np.maximum(total, 1), np.nan
        )
        src = ColumnDataSource({"x": horizons_s, "y": mean}, name=f"markout_{label}")
        markouts.line("x", "y", source=src, color=colour, legend_label=label, line_width=2)
        markouts.scatter("x", "y", source=src, color=colour, size=5)
    markouts.legend.location = "bottom_left"

    summary = result.summary
    money = f" {result.currency}" if result.currency else ""
    rows = [
        ("events", f"{summary.events:,}"),
        ("orders sent / cancelled", f"{summary.orders_sent:,} / {summary.orders_cancelled:,}"),
        (
            "fills (maker / taker)",
            f"{summary.fills:,} ({summary.maker_fills:,} / {summary.taker_fills:,})",
        ),
        *(
            (f"fills by {rule.replace('_', ' ')} (PnL)", f"{count:,} ({pnl:+,.2f})")
            for rule, count, pnl in summary.rule_fills
        ),
        ("fills in a locked or crossed book", f"{summary.crossed_book_fills:,}"),
        ("bought / sold", f"{summary.bought:,} / {summary.sold:,}"),
        ("final / largest position", f"{summary.final_position:+,} / {summary.max_abs_position:,}"),
        ("gross PnL", f"{summary.gross_pnl:+,.2f}{money}"),
        ("spread capture", f"{summary.spread_capture:+,.2f}{money}"),
        ("inventory PnL", f"{summary.inventory_pnl:+,.2f}{money}"),
        ("fees", f"{summary.fees:,.2f}{money}"),
        ("net PnL", f"{summary.net_pnl:+,.2f}{money}"),
        ("max drawdown", f"{summary.max_drawdown:,.2f}{money}"),
        ("turnover", f"{summary.turnover:,.2f}{money}"),
        ("fill ratio", "-" if summary.fill_ratio is None else f"{summary.fill_ratio:.3f}"),
        (
            "Sharpe per minute",
            "-" if summary.sharpe_per_minute is None else f"{summary.sharpe_per_minute:+.3f}",
        ),
        (
            "median time in queue",
            "-" if summary.time_in_queue_s is None else f"{summary.time_in_queue_s:.3g} s",
        ),
    ]
    summary_table = DataTable(
        name="summary",
        width=420,
        height=420 + 26 * (len(summary.rule_fills) + 1),
        index_position=None,
        source=ColumnDataSource(
            {"figure": [r[0] for r in rows], "value": [r[1] for r in rows]}, name="summary_rows"
        ),
        columns=[
            TableColumn(field="figure", title="figure", width=200),
            TableColumn(field="value", title="value"),
        ],
    )
    standard = result.analytics()
    markout_table = DataTable(
        name="markout_table",
        width=420,
        height=160,
        index_position=None,
        source=ColumnDataSource(
            {
                "horizon": [format_horizon(r.horizon_ns) for r in standard.markouts],
                "fills": [f"{r.fills:,}" for r in standard.markouts],
                "mean": [
                    "-" if r.mean_ticks is None else f"{r.mean_ticks:+.3f}"
                    for r in standard.markouts
                ],
                "adverse": [
                    "-" if r.adverse_share is None else f"{r.adverse_share:.0%}"
                    for r in standard.markouts
                ],
                "total": [f"{r.total:+,.2f}" for r in standard.markouts],
            },
            name="markout_rows",
        ),
        columns=[
            TableColumn(field="horizon", title="horizon"),
            TableColumn(field="fills", title="fills"),
            TableColumn(field="mean", title="mean (ticks)"),
            TableColumn(field="adverse", title="adverse share"),
            TableColumn(field="total", title="total"),
        ],
    )
    heading = title or f"{result.strategy_name}: {result.events:,} events"
    zone_text = f"times in {zone}" if zone else "times as recorded (UTC or venue-local)"
    head = Div(
        text=f"<h2 style='margin:4px 0'>{_escape(heading)}</h2><p style='margin:0'>"
        f"{summary.fills:,} fills, net PnL {summary.net_pnl:+,.2f}{money}, max drawdown "
        f"{summary.max_drawdown:,.2f}{money}; {zone_text}. Scroll to zoom time on any panel, drag to pan; "
        "the four time panels move together.</p>",
        sizing_mode="stretch_width",
    )
    return column(
        head,
        price,
        position,
        pnl_panel,
        queue_panel,
        row(
            markouts,
            summary_table,
            column(Div(text="<b>markouts at the summary's horizons</b>"), markout_table),
        ),
        sizing_mode="stretch_width",
    )


def _escape(text: str) -> str:
    import html

    return html.escape(text)


def save_html_report(
    result: ReplayResult | PortfolioResult, path: str | PathLike[str], *, title: str | None = None
) -> None:
    """Write the report page of ``result`` to ``path``: one HTML file that needs no network
    (for several instruments, ``portfolio_page``'s)."""
    from mbo_replay.driver.portfolio import PortfolioResult

    if isinstance(result, PortfolioResult):
        from mbo_replay.outputs.html_report.portfolio_page import save_portfolio_html

        save_portfolio_html(result, path, title=title)
        return
    layout = report_layout(result, title=title)
    write_page(layout, path, title or f"{result.strategy_name} replay report")
