"""The report page of a replay of several instruments: the portfolio's PnL with each
instrument's part of it, then each instrument's own report (its book, position, PnL, queue
and markouts), one after another on one page."""

from __future__ import annotations

from os import PathLike
from typing import TYPE_CHECKING, Any

from mbo_replay.outputs.html_report.bokeh_import import require_bokeh, write_page
from mbo_replay.outputs.html_report.page import _escape, _step_source, report_layout

if TYPE_CHECKING:
    from mbo_replay.driver.portfolio import PortfolioResult

_PALETTE = ("#762a83", "#1b7837", "#2166ac", "#b2182b", "#e08214", "#542788", "#4d4d4d")


def portfolio_layout(result: PortfolioResult, *, title: str | None = None) -> Any:
    """The page's Bokeh layout: a heading with the portfolio's totals, its PnL panel
    (named "portfolio_pnl"), then each instrument's report layout under its name."""
    require_bokeh()
    from bokeh.layouts import column
    from bokeh.models import Div
    from bokeh.plotting import figure

    pnl = figure(
        name="portfolio_pnl",
        height=280,
        sizing_mode="stretch_width",
        x_axis_type="datetime",
        title="portfolio PnL, net of fees, mark to mid (one clock, UTC)",
        tools="xwheel_zoom,xpan,box_zoom,reset,save",
        active_scroll="xwheel_zoom",
    )
    colour = 0
    for currency in result.currencies:
        curve = result.currency_pnl(currency)
        unit = f" ({currency})" if currency else ""
        series = [(f"portfolio{unit}", curve.pnl, 2.2)]
        series += [(f"{n}{unit}", v, 1.0) for n, v in curve.by_instrument.items()]
        for label, values, width in series:
            source = _step_source(curve.ts_ns, values, result.last_ts_ns, None)
            pnl.step(
                source["x"],
                source["y"],
                mode="after",
                line_width=width,
                color=_PALETTE[colour % len(_PALETTE)],
                legend_label=label,
            )
            colour += 1
    if pnl.legend:
        pnl.legend.location = "top_left"
        pnl.legend.click_policy = "hide"
    heading = title or f"{result.strategy_name}: {len(result)} instruments"
    totals = "".join(f"<li>{_escape(t.line())}</li>" for t in result.summary.totals)
    positions = ", ".join(f"{_escape(n)} {p:+,}" for n, p in result.positions().items())
    head = Div(
        text=f"<h2 style='margin:4px 0'>{_escape(heading)}</h2><ul style='margin:0'>{totals}"
        f"</ul><p style='margin:0'>final positions: {positions}. Each instrument's report "
        "follows, on its own venue's clock.</p>",
        sizing_mode="stretch_width",
    )
    parts = [head, pnl]
    for name, one in result.instruments.items():
        parts.append(report_layout(one, title=f"{name} ({result.strategy_name})"))
    return column(*parts, sizing_mode="stretch_width")


def save_portfolio_html(
    result: PortfolioResult, path: str | PathLike[str], *, title: str | None = None
) -> None:
    """Write the report page of a replay of several instruments to ``path``: one HTML file
    that needs no network."""
    write_page(
        portfolio_layout(result, title=title), path, title or f"{result.strategy_name} report"
    )
