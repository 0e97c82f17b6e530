"""Bokeh, imported on first use with a message that says how to install it."""

from __future__ import annotations

from typing import Any

from mbo_replay.extras import require


def require_bokeh() -> Any:
    """The bokeh package, or RuntimeError naming the extra that brings it."""
    require("html", "the interactive report")
    import bokeh

    return bokeh


def write_page(layout: Any, path: Any, title: str) -> None:
    """Write ``layout`` as one self-contained HTML file (BokehJS inlined, no network)."""
    from pathlib import Path

    from bokeh.embed import file_html
    from bokeh.resources import INLINE

    from mbo_replay.outputs.atomic import write_whole

    html = file_html(layout, INLINE, title)
    write_whole(path, lambda target: Path(target).write_text(html, encoding="utf-8"))
