"""Every fill analytic of one replay, computed together from the result's columns."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from mbo_replay.analytics import markouts as mk
from mbo_replay.analytics import placement, pnl, queue
from mbo_replay.analytics.tables import MISSING, FillColumns, OrderColumns

if TYPE_CHECKING:
    from mbo_replay.driver.results import ReplayResult


@dataclass(frozen=True)
class LiquidityRow:
    """Fills of one liquidity ("maker" or "taker"): count, size, fees and spread capture."""

    liquidity: str
    fills: int
    size: int
    fees: float
    spread_capture: float


@dataclass(frozen=True, eq=False)
class FillAnalytics:
    """What a researcher judges a passive strategy's fills by.

    Per fill (arrays in fill order): ``reference_mid_ticks`` (the mid it met),
    ``markout_ticks`` (one column per horizon of ``horizons_ns``; NaN past the data),
    ``spread_capture`` (currency), ``ahead_at_fill`` and ``time_in_queue_ns`` (NaN for
    taker fills). Per order (by client id): ``ahead_at_entry`` and ``distance_ticks``
    (MISSING without a touch). PnL figures are currency; gross = spread capture +
    inventory, net = gross - fees. ``sharpe`` is per ``interval_ns`` of engine time, not
    annualised.
    """

    horizons_ns: tuple[int, ...]
    interval_ns: int
    tick_size: float
    fills: FillColumns
    orders: OrderColumns
    reference_mid_ticks: np.ndarray
    markout_ticks: np.ndarray
    spread_capture: np.ndarray
    ahead_at_fill: np.ndarray
    time_in_queue_ns: np.ndarray
    ahead_at_entry: np.ndarray
    distance_ticks: np.ndarray
    markouts: tuple[mk.MarkoutRow, ...]
    fill_ratio_by_distance: tuple[placement.PlacementRow, ...]
    liquidity: tuple[LiquidityRow, ...]
    gross_pnl: float
    spread_capture_total: float
    inventory_pnl: float
    fees: float
    net_pnl: float
    turnover: float
    fill_ratio: float | None
    interval_pnl: np.ndarray
    sharpe: float | None
    max_drawdown: float

    def format(self) -> str:
        """Markouts, the PnL split, queue figures and fill ratio by distance as text."""
        lines = [
            "markouts (ticks per unit, negative = adverse)",
            f"  {'horizon':>8} {'fills':>8} {'mean':>8} {'adverse':>8} {'total':>12}",
        ]
        for row in self.markouts:
            mean = "-" if row.mean_ticks is None else f"{row.mean_ticks:+.3f}"
            adverse = "-" if row.adverse_share is None else f"{row.adverse_share:.0%}"
            lines.append(
                f"  {mk.format_horizon(row.horizon_ns):>8} {row.fills:>8,} {mean:>8} "
                f"{adverse:>8} {row.total:>+12,.2f}"
            )
        lines.append(
            f"PnL split: spread capture {self.spread_capture_total:+,.2f}, inventory "
            f"{self.inventory_pnl:+,.2f}, fees {self.fees:,.2f}, net {self.net_pnl:+,.2f}"
        )
        resting = np.isfinite(self.time_in_queue_ns)
        if resting.any():
            ahead = self.ahead_at_entry[np.isfinite(self.ahead_at_entry)]
            lines.append(
                f"queue: median time to fill {np.median(self.time_in_queue_ns[resting]) / 1e9:.3g} s"
                + (f", median size ahead at entry {np.median(ahead):g}" if ahead.size else "")
            )
        if self.fill_ratio_by_distance:
            lines.append(
                "fill ratio by ticks behind the touch: "
                + ", ".join(
                    f"{row.distance_ticks:+d}: {row.fill_ratio:.2f} ({row.orders:,})"
                    for row in self.fill_ratio_by_distance
                )
            )
        return "\n".join(lines)


def analyse(
    result: ReplayResult,
    *,
    horizons_ns: Sequence[int] = mk.DEFAULT_HORIZONS_NS,
    interval_ns: int = pnl.DEFAULT_INTERVAL_NS,
) -> FillAnalytics:
    """Compute the fill analytics of ``result``: markouts at ``horizons_ns`` (engine ns)
    and the Sharpe of the PnL per ``interval_ns``. Raises ValueError for a negative or
    non-integer horizon or an interval that is not positive."""
    horizons = mk.check_horizons(horizons_ns)
    if (
        isinstance(interval_ns, bool)
        or not isinstance(interval_ns, (int, np.integer))
        or interval_ns <= 0
    ):
        raise ValueError(
            f"the Sharpe interval must be a positive integer of ns, got {interval_ns!r}"
        )
    tick = result.tick_size
    # Money is in currency: a tick of one unit is worth the tick value.
    money = result.tick_value
    fills = FillColumns.of(result.fills)
    orders = OrderColumns.of(result.orders)
    mark_ts, mid = result.mark_ts_ns, result.mid_ticks

    reference = pnl.reference_mid(fills, mark_ts, mid)
    capture = pnl.spread_capture(fills, reference, money)
    markouts = mk.markout_ticks(fills, mark_ts, mid, horizons, result.last_ts_ns)
    samples = (result.queue_ts_ns, result.queue_client_id, result.queue_ahead)

    position = int((fills.sign * fills.size).sum())
    cash_ticks = int((-fills.sign * fills.size * fills.price_ticks).sum())
    if position == 0:
        held_ticks = 0.0
    elif len(result.mark_sum_ticks):
        held_ticks = position * float(result.mark_sum_ticks[-1]) / 2
    else:
        held_ticks = float(position * fills.price_ticks[-1])
    gross = (cash_ticks + held_ticks) * money
    fees = float(fills.fee.sum())
    capture_total = float(capture.sum())

    arrived = orders.arrival_ns != MISSING
    placed = int(orders.size[arrived].sum())
    curve = result.pnl_curve()
    changes = pnl.interval_pnl(
        curve.ts_ns, curve.pnl, result.first_ts_ns, result.last_ts_ns, int(interval_ns)
    )
    liquidity = tuple(
        LiquidityRow(
            name,
            int(chosen.sum()),
            int(fills.size[chosen].sum()),
            float(fills.fee[chosen].sum()),
            float(capture[chosen].sum()),
        )
        for name, chosen in (("maker", fills.maker), ("taker", ~fills.maker))
    )
    return FillAnalytics(
        horizons_ns=horizons,
        interval_ns=int(interval_ns),
        tick_size=tick,
        fills=fills,
        orders=orders,
        reference_mid_ticks=reference,
        markout_ticks=markouts,
        spread_capture=capture,
        ahead_at_fill=queue.ahead_at_fill(fills, *samples),
        time_in_queue_ns=queue.time_in_queue_ns(fills, orders),
        ahead_at_entry=queue.ahead_at_entry(orders, *samples),
        distance_ticks=placement.distance_ticks(orders),
        markouts=tuple(mk.markout_rows(fills, markouts, horizons, money)),
        fill_ratio_by_distance=tuple(placement.fill_ratio_by_distance(orders)),
        liquidity=liquidity,
        gross_pnl=gross,
        spread_capture_total=capture_total,
        inventory_pnl=gross - capture_total,
        fees=fees,
        net_pnl=gross - fees,
        turnover=pnl.turnover(fills, money),
        fill_ratio=int(orders.filled[arrived].sum()) / placed if placed else None,
        interval_pnl=changes,
        sharpe=pnl.sharpe(changes),
        max_drawdown=pnl.max_drawdown(curve.pnl),
    )
