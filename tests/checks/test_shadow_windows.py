"""The shadow-order check in windows, riding on a backtest's replay: each window's shadows
fill on the same rows as in the whole day's check, whatever the strategy trading in the
replay, and the command line replays the data once for the backtest and its report."""

from __future__ import annotations

from typing import Any

import pytest

from mbo_replay import venue as venue_module
from mbo_replay.checks import shadow_check
from mbo_replay.checks.shadow_windows import ShadowWindows
from mbo_replay.cli import main
from mbo_replay.driver import ReplayConfig
from mbo_replay.driver.loop import Replay
from mbo_replay.loaders.events import EventColumns
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid
from mbo_replay.venue import FillModel

EVENTS = 40_000
# Small windows, so that a short day holds several.
WINDOWS = {"window_rows": 1_024, "rows_per_window": 4_096, "most_windows": 8}


class Idle:
    """Sends nothing."""


@pytest.fixture(scope="module")
def day() -> EventColumns:
    return synthetic_day(11, EVENTS, duration_s=600.0)


def windowed(day: EventColumns, strategy: object, model: FillModel | None = None) -> Any:
    windows = ShadowWindows(day, model, **WINDOWS)
    Replay(day, strategy, ReplayConfig(fill_model=model or FillModel()), checkpoints=windows).run()
    return windows.outcome()


@pytest.mark.parametrize(
    "model", [FillModel(), FillModel(taker_depletes=False, trade_through=False)], ids=str
)
def test_window_shadows_fill_where_the_whole_days_check_fills_them(day, model) -> None:
    found = windowed(day, Idle(), model)
    assert found.windows == 8 and 0 < found.share < 0.25
    assert found.checked > 20
    whole = {
        (s.placed_row, s.executed_row): s for s in shadow_check(day, model, sample=None).shadows
    }
    for shadow in found.shadows:
        same = whole[(shadow.placed_row, shadow.executed_row)]
        assert (shadow.due_row, shadow.filled_row, shadow.filled_ts_ns, shadow.rule) == (
            same.due_row,
            same.filled_row,
            same.filled_ts_ns,
            same.rule,
        )


@pytest.mark.parametrize("strategy", [JoinBestBid, QuoteAroundMid])
def test_the_strategys_orders_stay_out_of_the_windows(day, strategy) -> None:
    trading = strategy(timer_ns=200_000_000)
    found = windowed(day, trading)
    assert found == windowed(day, Idle())


def test_a_short_day_is_checked_whole_after_the_replay() -> None:
    short = synthetic_day(3, 1_500, duration_s=60.0)
    windows = ShadowWindows(short)
    assert not windows.rows.size
    Replay(short, Idle(), ReplayConfig(), checkpoints=windows).run()
    found = windows.outcome()
    whole = shadow_check(short, sample=200)
    assert (found.windows, found.share, found.shadows) == (1, 1.0, whole.shadows)
    assert "window" not in windows.summary().line()


@pytest.mark.parametrize(
    "settings", [{"window_rows": 0}, {"rows_per_window": 10, "window_rows": 20}]
)
def test_bad_window_settings_are_refused(day, settings) -> None:
    with pytest.raises(ValueError, match="expected at least 1 row"):
        ShadowWindows(day, **settings)


def test_the_command_line_replays_the_data_once(monkeypatch, capsys) -> None:
    given: list[int] = []

    class Counted(venue_module.VenueModel):  # type: ignore[misc]
        def set_events(self, ts_ns: Any, *rest: Any, **options: Any) -> None:
            given.append(len(ts_ns))
            super().set_events(ts_ns, *rest, **options)

    monkeypatch.setattr(venue_module, "VenueModel", Counted)
    events = 100_000
    assert main(["demo", "--events", str(events), "--no-progress"]) == 0
    # The backtest's venue model alone is handed the rows; the windows copy its market.
    assert given == [events]
    printed = capsys.readouterr().out
    shadow = next(line for line in printed.splitlines() if line.startswith("  shadow orders"))
    assert "filled early (must be 0)" in shadow
    assert " of 8,192 rows (" in shadow and "check shadow checks the whole day" in shadow
    assert printed.index("data quality") < printed.index("strategy QuoteAroundMid")
