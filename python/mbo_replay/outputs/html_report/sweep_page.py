"""A sweep's results as a heat map page: one cell per pair of parameter values, coloured
by a summary figure, one map per source."""

from __future__ import annotations

from os import PathLike
from typing import Any

import numpy as np

from mbo_replay.outputs.html_report.bokeh_import import require_bokeh, write_page


def save_sweep_html(
    table: Any, path: str | PathLike[str], *, x: str, y: str, value: str = "net_pnl"
) -> None:
    """Write heat maps of ``value`` over parameters ``x`` and ``y`` of a sweep's tidy
    table (``sweep_frame``), one per source, to ``path``. Raises ValueError when a
    column is missing."""
    require_bokeh()
    from bokeh.layouts import column
    from bokeh.models import BasicTicker, ColorBar, ColumnDataSource, LinearColorMapper
    from bokeh.palettes import RdYlGn11
    from bokeh.plotting import figure

    for name in (x, y, value, "source"):
        if name not in table.columns:
            raise ValueError(
                f"the sweep table has no column {name!r}; it has {list(table.columns)}"
            )
    values = table[value].astype(float).to_numpy()
    finite = values[np.isfinite(values)]
    bound = float(np.abs(finite).max()) if finite.size else 1.0
    mapper = LinearColorMapper(palette=RdYlGn11[::-1], low=-bound, high=bound)
    maps = []
    for source, part in table.groupby("source", sort=False):
        xs = [str(v) for v in dict.fromkeys(part[x])]
        ys = [str(v) for v in dict.fromkeys(part[y])]
        fig = figure(
            name=f"heatmap_{source}",
            title=f"{value} on {source}",
            x_range=xs,
            y_range=ys,
            x_axis_label=x,
            y_axis_label=y,
            height=120 + 40 * len(ys),
            width=160 + 70 * len(xs),
            tools="hover,save",
            tooltips=[(x, "@x"), (y, "@y"), (value, "@value{0.00}")],
        )
        src = ColumnDataSource(
            {
                "x": part[x].astype(str).tolist(),
                "y": part[y].astype(str).tolist(),
                "value": part[value].astype(float).tolist(),
            }
        )
        fig.rect(
            "x",
            "y",
            1,
            1,
            source=src,
            fill_color={"field": "value", "transform": mapper},
            line_color="white",
        )
        fig.add_layout(ColorBar(color_mapper=mapper, ticker=BasicTicker()), "right")
        maps.append(fig)
    write_page(column(*maps), path, f"sweep: {value}")
