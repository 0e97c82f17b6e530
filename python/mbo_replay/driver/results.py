"""What a replay produced: fills, orders, the mid, position and PnL, and a summary."""

from __future__ import annotations

import csv
from collections.abc import Mapping
from dataclasses import dataclass, field
from os import PathLike

import numpy as np

from mbo_replay.driver.orders import Fill, OrderRecord
from mbo_replay.driver.timefmt import format_ts
from mbo_replay.outputs import replaced_when_done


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

    def format(self) -> str:
        """A few lines of text for a terminal."""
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
                    f"warning           {self.crossed_book_taker_fills:,} taker fills taken from "
                    "a crossed book (pre-open or auction: not a price a real order would get)",
                )
                if self.crossed_book_taker_fills
                else ()
            ),
            f"position          final {self.final_position:+,}, largest {self.max_abs_position:,}",
            (
                f"PnL (mark to mid) gross {self.gross_pnl:+,.2f}, fees {self.fees:,.2f}, "
                f"net {self.net_pnl:+,.2f}, max drawdown {self.max_drawdown:,.2f}"
            ),
        )
        return "\n".join(lines)


@dataclass(frozen=True, eq=False)
class ReplayResult:
    """Everything one replay recorded.

    ``mark_ts_ns`` and ``mark_sum_ticks`` hold the public best bid + best ask (twice the
    mid, in ticks) at each change. ``queue_*`` hold the size queued ahead of each resting
    own order (by client id) at every point where the replay stopped. ``venue_counts``
    tallies venue events the venue model could not apply as given (unknown ids, ...).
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
    summary: Summary = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "summary", _summarise(self))

    @property
    def mid_ticks(self) -> np.ndarray:
        """The mid price in ticks at each mark."""
        return self.mark_sum_ticks / 2

    @property
    def events_per_second(self) -> float:
        """Replay speed, wall clock."""
        return self.events / self.elapsed_s if self.elapsed_s > 0 else float("inf")

    def pnl_curve(self) -> PnlCurve:
        """Position and mark-to-mid PnL after every fill and every change of the mid."""
        fill_ts = np.array([f.ts_ns for f in self.fills], dtype=np.int64)
        signed = np.array([f.signed_size for f in self.fills], dtype=np.int64)
        price = np.array([f.price_ticks for f in self.fills], dtype=np.int64)
        fees = np.array([f.fee for f in self.fills], dtype=np.float64)
        ts = np.sort(np.concatenate([fill_ts, self.mark_ts_ns]))
        ts = ts[np.concatenate([[True], ts[1:] != ts[:-1]])] if ts.size else ts
        # State after everything stamped at or before each time.
        done = np.searchsorted(fill_ts, ts, "right")
        position = np.concatenate([[0], np.cumsum(signed)])[done]
        cash_ticks = np.concatenate([[0], np.cumsum(-signed * price)])[done]
        fees_paid = np.concatenate([[0.0], np.cumsum(fees)])[done]
        mark = np.searchsorted(self.mark_ts_ns, ts, "right") - 1
        mid = np.where(mark >= 0, self.mid_ticks[np.maximum(mark, 0)], np.nan)
        held = np.where(position != 0, position * mid, 0.0)
        pnl = (cash_ticks + held) * self.tick_size - fees_paid
        return PnlCurve(ts, position, pnl)

    def write_fills_csv(self, path: str | PathLike[str]) -> None:
        """Write one line per fill: time, order, side, price (ticks and currency), size, fee.

        The file appears under ``path`` only once complete (see ``mbo_replay.outputs``).
        """
        with replaced_when_done(path) as part, open(part, "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(
                [
                    "ts_ns",
                    "time_utc",
                    "client_id",
                    "side",
                    "price_ticks",
                    "price",
                    "size",
                    "liquidity",
                    "fee",
                ]
            )
            for f in self.fills:
                writer.writerow(
                    [
                        f.ts_ns,
                        format_ts(f.ts_ns),
                        f.client_id,
                        f.side,
                        f.price_ticks,
                        repr(f.price_ticks * self.tick_size),
                        f.size,
                        f.liquidity,
                        repr(f.fee),
                    ]
                )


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
    gross = (cash_ticks + held_ticks) * result.tick_size
    curve = result.pnl_curve()
    pnl = np.concatenate([[0.0], curve.pnl[np.isfinite(curve.pnl)]])
    drawdown = float(np.max(np.maximum.accumulate(pnl) - pnl))
    return Summary(
        events=result.events,
        orders_sent=len(orders),
        orders_cancelled=sum(o.end_reason == "cancelled" for o in orders),
        late_cancels=sum(o.cancel_result == "too_late" for o in orders),
        fills=len(fills),
        maker_fills=sum(f.liquidity == "maker" for f in fills),
        taker_fills=sum(f.liquidity == "taker" for f in fills),
        crossed_book_taker_fills=sum(f.crossed_book for f in fills),
        bought=bought,
        sold=sold,
        final_position=position,
        max_abs_position=int(np.max(np.abs(curve.position))) if curve.position.size else 0,
        fees=fees,
        gross_pnl=gross,
        net_pnl=gross - fees,
        max_drawdown=drawdown,
    )
