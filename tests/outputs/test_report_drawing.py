"""What the PNG report and the report page draw for awkward replays: a strategy name with
math-text characters, a PnL held between marks, an input spanning no time, no queue samples."""

from __future__ import annotations

from pathlib import Path

import pytest

from fixtures.driver_helpers import Scripted, buy, columns
from mbo_replay.driver import ReplayConfig, replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import QuoteAroundMid

pytest.importorskip("matplotlib", reason="the PNG report needs matplotlib (the plot extra)")

# A book, a buy that fills and a trade, all at one time on 2024-01-02: a replay spanning no
# time.
NOON_NS = 1_704_196_800_000_000_000
AT_ONE_TIME = columns(
    (NOON_NS, "A", "B", 100, 1, 1),
    (NOON_NS, "A", "A", 102, 5, 2),
    (NOON_NS, "T", "B", 100, 3, 0),
    (NOON_NS, "A", "B", 101, 1, 3),
)


def drawn_figure(result, path: Path, monkeypatch: pytest.MonkeyPatch):
    """Save the PNG report of ``result`` and return its figure, left open."""
    import matplotlib.pyplot as plt

    from mbo_replay.outputs.report import save_report

    monkeypatch.setattr(plt, "close", lambda fig: None)
    save_report(result, path)
    assert path.read_bytes()[:4] == b"\x89PNG"
    return plt.gcf()


class DollarName(QuoteAroundMid):
    name = r"spread$\frac$"


def test_png_draws_the_strategy_name_as_written(tmp_path: Path, monkeypatch) -> None:
    result = replay(synthetic_day(seed=3, n_events=5_000), DollarName())
    figure = drawn_figure(result, tmp_path / "r.png", monkeypatch)
    assert figure.get_suptitle().startswith(r"spread$\frac$: 5,000 events")


def test_png_pnl_holds_between_marks_as_the_position_does(tmp_path: Path, monkeypatch) -> None:
    result = replay(synthetic_day(seed=3, n_events=5_000), QuoteAroundMid())
    position_ax, pnl_ax = drawn_figure(result, tmp_path / "r.png", monkeypatch).axes[1:3]
    assert [line.get_drawstyle() for line in position_ax.lines[:1] + pnl_ax.lines[:1]] == [
        "steps-post",
        "steps-post",
    ]


def test_png_of_an_input_spanning_no_time_shows_a_millisecond(tmp_path: Path, monkeypatch):
    from matplotlib import dates as mdates

    result = replay(AT_ONE_TIME, Scripted(start=buy(100, 2)))
    figure = drawn_figure(result, tmp_path / "r.png", monkeypatch)
    for ax in (figure.axes[2], figure.axes[4]):  # the two time axes
        low, high = mdates.num2date(ax.get_xlim())
        assert low.year == 2024 and 0 < (high - low).total_seconds() <= 0.0011


@pytest.mark.parametrize(
    "columns_of",
    [lambda: synthetic_day(seed=3, n_events=5_000), lambda: AT_ONE_TIME],
    ids=["queue samples off", "no order ever rests"],
)
def test_page_is_drawn_without_queue_samples(tmp_path: Path, columns_of) -> None:
    pytest.importorskip("bokeh", reason="the report page needs bokeh (the html extra)")
    from mbo_replay.outputs.html_report import save_html_report

    result = replay(columns_of(), QuoteAroundMid(), ReplayConfig(sample_queue=False))
    assert result.queue_ts_ns.size == 0
    save_html_report(result, tmp_path / "r.html")
    assert "queue_data" in (tmp_path / "r.html").read_text()
