"""A replay's fills, orders, marks and queue samples as pandas DataFrames.

Needs pandas (the ``frames`` extra). Every table keeps the engine's ``*_ns`` integer
times and adds readable times in the venue's local zone (``result.timezone``; where the
result has none, the times as they are, without a zone). Missing values are pandas' NA
in integer columns and NaN in float columns.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from mbo_replay.analytics import DEFAULT_HORIZONS_NS, FillAnalytics, format_horizon
from mbo_replay.analytics.mid import mid_at
from mbo_replay.analytics.tables import MISSING
from mbo_replay.extras import require

if TYPE_CHECKING:
    import pandas as pd

    from mbo_replay.driver.results import ReplayResult


def pandas() -> Any:
    """The pandas module, or RuntimeError saying how to install it."""
    require("frames", "a table")
    import pandas as pd

    return pd


def markout_column(horizon_ns: int) -> str:
    """The column name of one markout horizon: markout_100ms, markout_1s, markout_1min."""
    return "markout_" + format_horizon(horizon_ns).replace(" ", "")


def local_times(ts_ns: np.ndarray, timezone: str | None) -> pd.Series | pd.DatetimeIndex:
    """Engine times as pandas timestamps in ``timezone`` (naive when None)."""
    pd = pandas()
    times = pd.to_datetime(np.asarray(ts_ns, dtype=np.int64), unit="ns", utc=timezone is not None)
    return times.tz_convert(timezone) if timezone is not None else times


def _nullable(values: np.ndarray) -> pd.arrays.IntegerArray:
    """int64 values with MISSING as pandas' NA."""
    pd = pandas()
    missing = values == MISSING
    return pd.arrays.IntegerArray(np.where(missing, 0, values).astype(np.int64), missing)


def _nullable_times(values: np.ndarray, timezone: str | None) -> pd.Series:
    pd = pandas()
    times = local_times(np.where(values == MISSING, 0, values), timezone)
    return pd.Series(times).where(values != MISSING)


def fills_frame(
    result: ReplayResult,
    *,
    horizons_ns: Sequence[int] = DEFAULT_HORIZONS_NS,
    analytics: FillAnalytics | None = None,
) -> pd.DataFrame:
    """One row per fill: time, order, side, price, size, liquidity, fee, whether the public
    book was locked or crossed, the rule that made it, the mid it met, its spread capture
    (currency), markouts per unit in ticks (one column per horizon), the size ahead last
    seen before it and its time in queue (resting fills)."""
    pd = pandas()
    figures = analytics or result.analytics(horizons_ns=horizons_ns)
    fills = figures.fills
    tick = result.tick_size
    table: dict[str, Any] = {
        "time": local_times(fills.ts_ns, result.timezone),
        "ts_ns": fills.ts_ns,
        "client_id": fills.client_id,
        "side": np.where(fills.sign > 0, "B", "A"),
        "price_ticks": fills.price_ticks,
        "price": fills.price_ticks * tick,
        "size": fills.size,
        "liquidity": np.where(fills.maker, "maker", "taker"),
        "fee": fills.fee,
        "crossed_book": fills.crossed_book,
        "rule": pd.array(fills.rule.tolist(), dtype="string"),
        "mid_ticks": figures.reference_mid_ticks,
        "spread_capture": figures.spread_capture,
    }
    for column, horizon in enumerate(figures.horizons_ns):
        table[markout_column(horizon)] = figures.markout_ticks[:, column]
    table["ahead_at_fill"] = figures.ahead_at_fill
    table["time_in_queue_s"] = figures.time_in_queue_ns / 1e9
    return pd.DataFrame(table)


def orders_frame(result: ReplayResult, *, analytics: FillAnalytics | None = None) -> pd.DataFrame:
    """One row per order: what was sent, when it reached the book and left it and why,
    what filled, the cancel's fate, the touch at arrival, the distance from it, the size
    ahead at entry, and its amends (how many, and the price and size they left)."""
    pd = pandas()
    figures = analytics or result.analytics()
    orders = figures.orders
    records = result.orders
    zone = result.timezone

    def optional_ns(values: list[int | None]) -> np.ndarray:
        return np.array([MISSING if v is None else v for v in values], dtype=np.int64)

    cancel_sent = optional_ns([o.cancel_sent_ns for o in records])
    cancel_arrival = optional_ns([o.cancel_arrival_ns for o in records])
    price = orders.price_ticks
    return pd.DataFrame(
        {
            "client_id": orders.client_id,
            "side": np.where(orders.sign > 0, "B", "A"),
            "price_ticks": _nullable(price),
            "price": np.where(price == MISSING, np.nan, price * result.tick_size),
            "size": orders.size,
            "tif": [o.tif for o in records],
            "sent": local_times(orders.sent_ns, zone),
            "sent_ns": orders.sent_ns,
            "arrival": _nullable_times(orders.arrival_ns, zone),
            "arrival_ns": _nullable(orders.arrival_ns),
            "end": _nullable_times(orders.end_ns, zone),
            "end_ns": _nullable(orders.end_ns),
            "end_reason": pd.array([o.end_reason for o in records], dtype="string"),
            "filled": orders.filled,
            "cancel_sent_ns": _nullable(cancel_sent),
            "cancel_arrival_ns": _nullable(cancel_arrival),
            "cancel_result": pd.array([o.cancel_result for o in records], dtype="string"),
            "touch_ticks": _nullable(orders.touch_ticks),
            "distance_ticks": _nullable(figures.distance_ticks),
            "ahead_at_entry": figures.ahead_at_entry,
            "post_only": [o.post_only for o in records],
            "amends": [len(o.amends) for o in records],
            "current_price_ticks": _nullable(optional_ns([o.current_price_ticks for o in records])),
            "current_size": [o.current_size for o in records],
        }
    )


def marks_frame(result: ReplayResult) -> pd.DataFrame:
    """One row at every change of the mid or of the position: the mid in force (ticks
    and currency; NaN before the first two-sided book), the position and the
    mark-to-mid PnL after fees (the PnL curve the summary's drawdown is taken from)."""
    pd = pandas()
    curve = result.pnl_curve()
    mid = mid_at(result.mark_ts_ns, result.mid_ticks, curve.ts_ns)
    return pd.DataFrame(
        {
            "time": local_times(curve.ts_ns, result.timezone),
            "ts_ns": curve.ts_ns,
            "mid_ticks": mid,
            "mid": mid * result.tick_size,
            "position": curve.position,
            "pnl": curve.pnl,
        }
    )


def queue_frame(result: ReplayResult) -> pd.DataFrame:
    """The size queued ahead of each resting own order, at every point the replay sampled it."""
    pd = pandas()
    return pd.DataFrame(
        {
            "time": local_times(result.queue_ts_ns, result.timezone),
            "ts_ns": result.queue_ts_ns,
            "client_id": result.queue_client_id,
            "ahead": result.queue_ahead,
        }
    )
