"""What a replay produced: fills, orders, the mid, position and PnL, and a summary."""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from os import PathLike
from typing import TYPE_CHECKING

import numpy as np

from mbo_replay.analytics.fill_analytics import FillAnalytics, analyse
from mbo_replay.analytics.markouts import DEFAULT_HORIZONS_NS, format_horizon
from mbo_replay.analytics.pnl import DEFAULT_INTERVAL_NS
from mbo_replay.driver.orders import FILL_RULES, Fill, OrderRecord

if TYPE_CHECKING:
    import pandas as pd

    from mbo_replay.quality import DataQuality


@dataclass(frozen=True)
class PnlCurve:
    """Position and mark-to-mid PnL (currency, after fees) at each change of either.

    ``pnl`` is NaN before the first mid while a position is held.
    """

    ts_ns: np.ndarray
    position: np.ndarray
    pnl: np.ndarray


@dataclass(frozen=True)
class Summary:
    """Figures of one replay that depend only on its inputs (no timings), so runs compare equal.

    PnL figures are in currency after marking the final position to the last mid (to
    the last fill price when the book never had both sides). ``max_drawdown`` is the
    largest fall of the mark-to-mid PnL from an earlier high.

    The fill analytics at their defaults (see :mod:`mbo_replay.analytics`) follow:
    gross PnL split into ``spread_capture`` and ``inventory_pnl``; ``turnover`` (traded
    value); ``fill_ratio`` (size filled over size placed); ``sharpe_per_minute`` of the
    PnL changes per minute; ``markout_ticks`` as (horizon ns, size-weighted mean markout
    per unit in ticks, None when no fill is observed that far) pairs; and the median
    ``time_in_queue_s`` of resting fills. Undefined figures are None. ``currency``
    names the currency of the money figures (None: not known, the figures are then
    price units times size).

    ``crossed_book_fills`` counts the fills made while the public book was locked or
    crossed (``crossed_book_taker_fills`` those of them that took liquidity).
    ``rule_fills`` holds (rule, fills, net PnL) for each rule that made a fill, in the
    order of ``FILL_RULES``: a fill's PnL is its size times the move from its price to
    the final mark, less its fee, so the rules' figures add up to ``net_pnl``.
    """

    events: int
    orders_sent: int
    orders_cancelled: int
    late_cancels: int
    fills: int
    maker_fills: int
    taker_fills: int
    crossed_book_taker_fills: int
    bought: int
    sold: int
    final_position: int
    max_abs_position: int
    fees: float
    gross_pnl: float
    net_pnl: float
    max_drawdown: float
    spread_capture: float = 0.0
    inventory_pnl: float = 0.0
    turnover: float = 0.0
    fill_ratio: float | None = None
    sharpe_per_minute: float | None = None
    markout_ticks: tuple[tuple[int, float | None], ...] = ()
    time_in_queue_s: float | None = None
    crossed_book_fills: int = 0
    rule_fills: tuple[tuple[str, int, float], ...] = ()
    currency: str | None = None

    def figures(self) -> dict[str, object]:
        """The figures as one flat mapping, for tables: the markouts as one
        ``markout_<horizon>_ticks`` entry each, the fills by rule as ``fills_<rule>`` and
        ``pnl_<rule>`` for every rule (0 where none)."""
        flat = {k: v for k, v in dataclasses.asdict(self).items()}
        for horizon, mean in flat.pop("markout_ticks"):
            flat[f"markout_{format_horizon(horizon).replace(' ', '')}_ticks"] = mean
        by_rule = {rule: (count, pnl) for rule, count, pnl in flat.pop("rule_fills")}
        for rule in FILL_RULES:
            count, pnl = by_rule.get(rule, (0, 0.0))
            flat[f"fills_{rule}"] = count
            flat[f"pnl_{rule}"] = pnl
        return flat

    def format(self) -> str:
        """A few lines of text for a terminal."""
        unit = f" {self.currency}" if self.currency else ""
        lines = (
            f"events replayed   {self.events:,}",
            (
                f"orders            {self.orders_sent:,} sent, {self.orders_cancelled:,} "
                f"cancelled, {self.late_cancels:,} cancels too late"
            ),
            (
                f"fills             {self.fills:,} ({self.maker_fills:,} maker, "
                f"{self.taker_fills:,} taker); bought {self.bought:,}, sold {self.sold:,}"
            ),
            *(
                (
                    "fills by rule     "
                    + ", ".join(
                        f"{rule.replace('_', ' ')} {count:,} ({pnl:+,.2f}{unit})"
                        for rule, count, pnl in self.rule_fills
                    ),
                )
                if self.rule_fills
                else ()
            ),
            *(
                (
                    f"warning           {self.crossed_book_fills:,} fills in a locked or crossed "
                    f"public book ({self.crossed_book_taker_fills:,} taker fills taken from a "
                    f"crossed book, {self.crossed_book_fills - self.crossed_book_taker_fills:,} "
                    "maker): not prices a real order would get",
                )
                if self.crossed_book_fills
                else ()
            ),
            f"position          final {self.final_position:+,}, largest {self.max_abs_position:,}",
            (
                f"PnL (mark to mid) gross {self.gross_pnl:+,.2f}{unit}, fees {self.fees:,.2f}{unit}, "
                f"net {self.net_pnl:+,.2f}{unit}, max drawdown {self.max_drawdown:,.2f}{unit}"
            ),
            (
                f"PnL split         spread capture {self.spread_capture:+,.2f}{unit}, inventory "
                f"{self.inventory_pnl:+,.2f}{unit}; turnover {self.turnover:,.2f}{unit}"
            ),
            *(
                (
                    "markout (ticks)   "
                    + ", ".join(
                        f"{format_horizon(h)} {'-' if m is None else format(m, '+.3f')}"
                        for h, m in self.markout_ticks
                    ),
                )
                if self.fills
                else ()
            ),
            (
                f"fill ratio        {_optional(self.fill_ratio, '.3f')} of size placed; "
                f"median time in queue {_optional(self.time_in_queue_s, '.3g', ' s')}; "
                f"Sharpe per minute {_optional(self.sharpe_per_minute, '+.3f')}"
            ),
        )
        return "\n".join(lines)


def _optional(value: float | None, style: str, unit: str = "") -> str:
    """``value`` formatted by ``style`` (a format() pattern) with its unit, or "-"."""
    return "-" if value is None else format(value, style) + unit


@dataclass(frozen=True, eq=False)
class ReplayResult:
    """Everything one replay recorded.

    ``mark_ts_ns`` and ``mark_sum_ticks`` hold the public best bid + best ask (twice the
    mid, in ticks) at each change. ``queue_*`` hold the size queued ahead of each resting
    own order (by client id) at every point where the replay stopped. ``venue_counts``
    tallies venue events the venue model could not apply as given (unknown ids, ...).
    ``timezone`` is the venue's (times stay UTC ns; text and plots show local time),
    ``session_start_ns`` where trading starts after an opening snapshot, and ``quality``
    the data-quality report of the input, measured on this replay. ``level_depth`` is the
    depth of a price-level feed (None: order-level data, whose queue places are exact).

    Prices are ticks of ``tick_size`` price units; money (PnL, fees, turnover) is in
    ``currency`` (None: not known), one tick of one unit being worth ``tick_value``
    (``tick_size`` x the contract ``multiplier``).
    """

    strategy_name: str
    events: int
    tick_size: float
    maker_fee: float
    taker_fee: float
    fills: tuple[Fill, ...]
    orders: tuple[OrderRecord, ...]
    mark_ts_ns: np.ndarray
    mark_sum_ticks: np.ndarray
    queue_ts_ns: np.ndarray
    queue_client_id: np.ndarray
    queue_ahead: np.ndarray
    first_ts_ns: int
    last_ts_ns: int
    elapsed_s: float
    venue_counts: Mapping[str, int] = field(default_factory=dict)
    timezone: str | None = None
    session_start_ns: int | None = None
    quality: DataQuality | None = None
    multiplier: float = 1.0
    currency: str | None = None
    level_depth: int | None = None
    summary: Summary = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "summary", _summarise(self))

    @property
    def tick_value(self) -> float:
        """Currency value of one tick of one unit: ``tick_size`` x ``multiplier``."""
        return self.tick_size * self.multiplier

    @property
    def mid_ticks(self) -> np.ndarray:
        """The mid price in ticks at each mark."""
        mids: np.ndarray = self.mark_sum_ticks / 2
        return mids

    @property
    def events_per_second(self) -> float:
        """Replay speed, wall clock."""
        return self.events / self.elapsed_s if self.elapsed_s > 0 else float("inf")

    def pnl_curve(self) -> PnlCurve:
        """Position and mark-to-mid PnL after every fill and every change of the mid.

        Computed once (the summary, the analytics and the reports all draw on it); its
        arrays are read-only.
        """
        curve = self.__dict__.get("_pnl_curve")
        if curve is None:
            curve = self._compute_pnl_curve()
            _read_only(curve)
            object.__setattr__(self, "_pnl_curve", curve)
        return curve

    def _compute_pnl_curve(self) -> PnlCurve:
        fill_ts = np.array([f.ts_ns for f in self.fills], dtype=np.int64)
        signed = np.array([f.signed_size for f in self.fills], dtype=np.int64)
        price = np.array([f.price_ticks for f in self.fills], dtype=np.int64)
        fees = np.array([f.fee for f in self.fills], dtype=np.float64)
        ts, mark = _curve_times(self.mark_ts_ns, fill_ts)
        # State after everything stamped at or before each time.
        done = np.searchsorted(fill_ts, ts, "right")
        position = np.concatenate([[0], np.cumsum(signed)])[done]
        cash_ticks = np.concatenate([[0], np.cumsum(-signed * price)])[done]
        fees_paid = np.concatenate([[0.0], np.cumsum(fees)])[done]
        mid = np.full(len(ts), np.nan)
        seen = mark >= 0
        mid[seen] = self.mid_ticks[mark[seen]]
        held = np.where(position != 0, position * mid, 0.0)
        pnl = (cash_ticks + held) * self.tick_value - fees_paid
        return PnlCurve(ts, position, pnl)

    def analytics(
        self,
        *,
        horizons_ns: Sequence[int] = DEFAULT_HORIZONS_NS,
        interval_ns: int = DEFAULT_INTERVAL_NS,
    ) -> FillAnalytics:
        """Fill analytics: markouts at ``horizons_ns``, queue statistics, fill ratio by
        distance from the touch, maker/taker split, PnL split, turnover, Sharpe of the PnL
        per ``interval_ns``, drawdown (see :class:`~mbo_replay.analytics.FillAnalytics`).

        Computed once per choice of horizons and interval (the summary, the reports and the
        tables ask for the same ones); its arrays are read-only.
        """
        key = (tuple(horizons_ns), interval_ns)
        cache: dict[tuple[tuple[int, ...], int], FillAnalytics] = self.__dict__.setdefault(
            "_analytics", {}
        )
        figures = cache.get(key)
        if figures is None:
            figures = analyse(self, horizons_ns=key[0], interval_ns=interval_ns)
            _read_only(figures)
            cache[key] = figures
        return figures

    def fills_frame(self, *, horizons_ns: Sequence[int] = DEFAULT_HORIZONS_NS) -> pd.DataFrame:
        """One row per fill with its markouts and queue figures, as a pandas DataFrame
        with exchange-local times (needs the ``frames`` extra)."""
        from mbo_replay.outputs.frames import fills_frame

        return fills_frame(self, horizons_ns=horizons_ns)

    def orders_frame(self) -> pd.DataFrame:
        """One row per order: its life, its distance from the touch and its size ahead at
        entry, as a pandas DataFrame (needs the ``frames`` extra)."""
        from mbo_replay.outputs.frames import orders_frame

        return orders_frame(self)

    def marks_frame(self) -> pd.DataFrame:
        """The mid at each change, with position and PnL at the same times, as a pandas
        DataFrame (needs the ``frames`` extra)."""
        from mbo_replay.outputs.frames import marks_frame

        return marks_frame(self)

    def write_fills_csv(self, path: str | PathLike[str]) -> None:
        """Write one CSV line per fill, whole or not at all (``outputs.fills_csv``)."""
        from mbo_replay.outputs.fills_csv import write_fills_csv

        write_fills_csv(self, path)


def _curve_times(mark_ts: np.ndarray, fill_ts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The times of a PnL curve, each once and in order: every mark time and every fill
    time (both in time order). Returns them with, for each, the index of the last mark
    stamped at or before it (-1 before the first mark).

    A replay has few fills next to its marks, so the fill times are placed among the mark
    times by one search each instead of a sort of both and a search per mark.
    """
    if mark_ts.size:
        last = np.flatnonzero(np.append(mark_ts[1:] != mark_ts[:-1], True))
    else:
        last = np.zeros(0, dtype=np.int64)
    times = mark_ts[last]
    extra = np.unique(fill_ts)
    at = np.searchsorted(times, extra)
    if times.size:
        extra_mask = (at == times.size) | (times[np.minimum(at, times.size - 1)] != extra)
        at, extra = at[extra_mask], extra[extra_mask]
        before = np.where(at > 0, last[np.maximum(at - 1, 0)], -1)
    else:
        before = np.full(extra.size, -1, dtype=np.int64)
    return np.insert(times, at, extra), np.insert(last, at, before)


def _summarise(result: ReplayResult) -> Summary:
    fills = result.fills
    orders: tuple[OrderRecord, ...] = result.orders
    bought = sum(f.size for f in fills if f.side == "B")
    sold = sum(f.size for f in fills if f.side == "A")
    fees = float(sum(f.fee for f in fills))
    cash_ticks = sum(-f.signed_size * f.price_ticks for f in fills)
    position = bought - sold
    if position == 0:
        held_ticks = 0.0
    elif len(result.mark_sum_ticks):
        held_ticks = position * float(result.mark_sum_ticks[-1]) / 2
    else:
        held_ticks = float(position * fills[-1].price_ticks)
    gross = (cash_ticks + held_ticks) * result.tick_value
    curve = result.pnl_curve()
    pnl = np.concatenate([[0.0], curve.pnl[np.isfinite(curve.pnl)]])
    drawdown = float(np.max(np.maximum.accumulate(pnl) - pnl))
    figures = result.analytics()
    in_queue = figures.time_in_queue_ns[np.isfinite(figures.time_in_queue_ns)]
    # Each fill marked to where a position is valued at the end (the last mid, else the
    # last fill's price), so that the rules' PnL adds up to the net.
    if len(result.mark_sum_ticks):
        final_ticks = float(result.mark_sum_ticks[-1]) / 2
    else:
        final_ticks = float(fills[-1].price_ticks) if fills else 0.0
    by_rule: dict[str, list[float]] = {}
    for f in fills:
        tally = by_rule.setdefault(f.rule, [0, 0.0])
        tally[0] += 1
        tally[1] += f.signed_size * (final_ticks - f.price_ticks) * result.tick_value - f.fee
    return Summary(
        events=result.events,
        orders_sent=len(orders),
        orders_cancelled=sum(o.end_reason == "cancelled" for o in orders),
        late_cancels=sum(o.cancel_result == "too_late" for o in orders),
        fills=len(fills),
        maker_fills=sum(f.liquidity == "maker" for f in fills),
        taker_fills=sum(f.liquidity == "taker" for f in fills),
        crossed_book_taker_fills=sum(f.crossed_book and f.liquidity == "taker" for f in fills),
        bought=bought,
        sold=sold,
        final_position=position,
        max_abs_position=int(np.max(np.abs(curve.position))) if curve.position.size else 0,
        fees=fees,
        gross_pnl=gross,
        net_pnl=gross - fees,
        max_drawdown=drawdown,
        spread_capture=figures.spread_capture_total,
        inventory_pnl=gross - figures.spread_capture_total,
        turnover=figures.turnover,
        fill_ratio=figures.fill_ratio,
        sharpe_per_minute=figures.sharpe,
        markout_ticks=tuple((row.horizon_ns, row.mean_ticks) for row in figures.markouts),
        time_in_queue_s=float(np.median(in_queue)) / 1e9 if in_queue.size else None,
        crossed_book_fills=sum(f.crossed_book for f in fills),
        rule_fills=tuple(
            (rule, int(by_rule[rule][0]), float(by_rule[rule][1]))
            for rule in FILL_RULES
            if rule in by_rule
        ),
        currency=result.currency,
    )


def _read_only(figures: object) -> None:
    """Mark the arrays of a result's cached figures (and of their column groups) read-only,
    so that no caller changes what the next one reads."""
    for value in vars(figures).values():
        if isinstance(value, np.ndarray):
            value.flags.writeable = False
        elif hasattr(value, "__dataclass_fields__"):
            _read_only(value)
