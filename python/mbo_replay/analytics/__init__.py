"""Fill analytics of a replay: markouts, queue statistics, fill ratio by distance from the
touch, maker/taker split, PnL split, turnover, Sharpe and drawdown.

``analyse(result)`` (or ``result.analytics()``) converts the fills and orders to columns
once and computes everything over whole arrays.
"""

from mbo_replay.analytics.fill_analytics import FillAnalytics, LiquidityRow, analyse
from mbo_replay.analytics.markouts import DEFAULT_HORIZONS_NS, MarkoutRow, format_horizon
from mbo_replay.analytics.placement import PlacementRow
from mbo_replay.analytics.pnl import DEFAULT_INTERVAL_NS
from mbo_replay.analytics.tables import FillColumns, OrderColumns

__all__ = [
    "DEFAULT_HORIZONS_NS",
    "DEFAULT_INTERVAL_NS",
    "FillAnalytics",
    "FillColumns",
    "LiquidityRow",
    "MarkoutRow",
    "OrderColumns",
    "PlacementRow",
    "analyse",
    "format_horizon",
]
