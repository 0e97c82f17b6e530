"""Markouts: how the mid moved after each fill, signed so that negative means adverse.

The markout of a fill at horizon h is side * (mid at fill time + h - fill price), in
ticks per unit: a buy at 100 followed by a mid of 99.5 one second later has a 1 s
markout of -0.5. A horizon that reaches past the last event is not observed (NaN).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from mbo_replay.analytics.mid import mid_at
from mbo_replay.analytics.tables import FillColumns

NS_PER_MS = 1_000_000
# 100 ms, 1 s, 10 s and 60 s of engine time.
DEFAULT_HORIZONS_NS: tuple[int, ...] = (
    100 * NS_PER_MS,
    1_000 * NS_PER_MS,
    10_000 * NS_PER_MS,
    60_000 * NS_PER_MS,
)


def check_horizons(horizons_ns: Sequence[int]) -> tuple[int, ...]:
    """Return the horizons as a tuple; ValueError unless each is an integer of at least 0."""
    out = []
    for h in horizons_ns:
        if isinstance(h, bool) or not isinstance(h, (int, np.integer)) or h < 0:
            raise ValueError(
                f"markout horizons must be integer nanoseconds of at least 0, got {h!r}"
            )
        out.append(int(h))
    return tuple(out)


def markout_ticks(
    fills: FillColumns,
    mark_ts_ns: np.ndarray,
    mid_ticks: np.ndarray,
    horizons_ns: Sequence[int],
    last_ts_ns: int,
) -> np.ndarray:
    """Markouts per unit in ticks, one row per fill and one column per horizon."""
    out = np.full((len(fills), len(horizons_ns)), np.nan)
    for column, horizon in enumerate(horizons_ns):
        at = fills.ts_ns + horizon
        mid = mid_at(mark_ts_ns, mid_ticks, at)
        seen = at <= last_ts_ns
        out[seen, column] = (fills.sign * (mid - fills.price_ticks))[seen]
    return out


@dataclass(frozen=True)
class MarkoutRow:
    """One horizon over all fills observed at it: ``mean_ticks`` per unit (size-weighted),
    ``total`` in currency, and the share of filled size with a negative markout."""

    horizon_ns: int
    fills: int
    size: int
    mean_ticks: float | None
    total: float
    adverse_share: float | None


def markout_rows(
    fills: FillColumns, markouts: np.ndarray, horizons_ns: Sequence[int], tick_value: float
) -> list[MarkoutRow]:
    """Summarise each horizon's column of ``markouts`` (totals in currency, a tick of one
    unit being worth ``tick_value``)."""
    rows = []
    for column, horizon in enumerate(horizons_ns):
        values = markouts[:, column]
        seen = np.isfinite(values)
        size = fills.size[seen]
        weighted = values[seen] * size
        total_size = int(size.sum())
        rows.append(
            MarkoutRow(
                horizon_ns=horizon,
                fills=int(seen.sum()),
                size=total_size,
                mean_ticks=float(weighted.sum() / total_size) if total_size else None,
                total=float(weighted.sum() * tick_value),
                adverse_share=float(size[values[seen] < 0].sum() / total_size)
                if total_size
                else None,
            )
        )
    return rows


def format_horizon(horizon_ns: int) -> str:
    """A horizon as short text: 100 ms, 1 s, 2 min."""
    if horizon_ns % (60 * 1_000 * NS_PER_MS) == 0 and horizon_ns:
        return f"{horizon_ns // (60 * 1_000 * NS_PER_MS)} min"
    if horizon_ns % (1_000 * NS_PER_MS) == 0 and horizon_ns:
        return f"{horizon_ns // (1_000 * NS_PER_MS)} s"
    if horizon_ns % NS_PER_MS == 0 and horizon_ns:
        return f"{horizon_ns // NS_PER_MS} ms"
    if horizon_ns % 1_000 == 0 and horizon_ns:
        return f"{horizon_ns // 1_000} us"
    return f"{horizon_ns} ns"
