"""The interactive report: one self-contained HTML page (Bokeh) of a replay or a sweep.

Needs bokeh (the ``html`` extra: ``pip install '.[html]'`` from a checkout).
"""

from mbo_replay.outputs.html_report.page import report_layout, save_html_report
from mbo_replay.outputs.html_report.sweep_page import save_sweep_html

__all__ = ["report_layout", "save_html_report", "save_sweep_html"]
