"""The queue-model check: a queue model measured against the exact order-level answer of the
same day, fill by fill.

Price-level data shows each level's size, not its orders, so a backtest on it estimates
where its orders stand in their queues (a queue model). An MBO day holds the exact answer:
the check derives from it the price-level feed the venue would have published
(``mbo_replay.loaders.level_feed``, MBP-10 by default), runs a strategy on the MBO day with
the exact venue model, and replays the very orders it sent, each arriving and cancelled when
it did there, on the level feed under the queue model. Every lot the two fill is compared:

- *matched*: the level model filled the lot at the time the venue did;
- *early*: before it (optimistic: the queue model put the order nearer the front);
- *late*: after it (pessimistic);
- *missing*: the venue filled it, the level model did not;
- *extra*: the level model filled a lot the venue did not.

matched + early + late + missing is the exact run's lots, matched + early + late + extra the
level run's. The report adds the PnL and the 1 s markout of the same orders under both, and
the strategy run on the level feed on its own (what a user with only that feed would see).
A search over the model's parameters (``search``) gives a table and a plot of the share of
lots that differ.

``check_queue_model(columns, strategy, ...)`` runs it; ``python -m mbo_replay check
queue-model`` is the command line's face of it.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from os import PathLike
from typing import Any

import numpy as np

from mbo_replay.analytics.mid import mid_at
from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.context import StrategyContext
from mbo_replay.driver.loop import Replay
from mbo_replay.driver.orders import OrderRecord
from mbo_replay.driver.strategy import Strategy
from mbo_replay.driver.timefmt import format_ts
from mbo_replay.loaders.events import EventColumns
from mbo_replay.loaders.level_feed import DEFAULT_DEPTH, derive_levels
from mbo_replay.venue import FillModel, QueueModel, new_level_venue, new_venue
from mbo_replay.wording import counted

MATCHED, EARLY, LATE, MISSING, EXTRA = "matched", "early", "late", "missing", "extra"
KINDS = (MATCHED, EARLY, LATE, MISSING, EXTRA)
# The horizon of the markouts compared.
MARKOUT_NS = 1_000_000_000
# The parameter values a search tries, by model.
SEARCH_GRID: dict[str, tuple[float, ...]] = {
    "power": (0.5, 1.0, 2.0, 3.0, 5.0, 10.0),
    "log": (0.1, 1.0, 10.0, 100.0, 1000.0),
}
# Lots named in a report at most, of each kind that differs.
DEFAULT_SHOWN = 3

ProgressCallback = Callable[[int, int], None]
StrategyFactory = Callable[[], object]


class QueueProbe(Strategy):
    """The check's default strategy: every ``timer_ns`` it joins the public best bid and the
    best ask with an order of ``size`` unless one of its own already rests there, and lets
    every order rest until it fills (at most ``most_resting`` a side): orders join their
    queues at every depth and wait there, so their fills show where a queue model puts
    them. Nothing is sent while the venue is not matching or the public book is crossed."""

    def __init__(self, timer_ns: int = 100 * 1_000_000, size: int = 1, most_resting: int = 50):
        if timer_ns <= 0 or size < 1 or most_resting < 1:
            raise ValueError(
                f"need timer_ns > 0, size >= 1 and most_resting >= 1, got {timer_ns}, {size}, "
                f"{most_resting}"
            )
        self.timer_ns = timer_ns
        self.size = size
        self.most_resting = most_resting

    def on_start(self, ctx: StrategyContext) -> None:
        self.on_timer(ctx)

    def on_timer(self, ctx: StrategyContext) -> None:
        if not ctx.matching or ctx.crossed:
            return
        top = ctx.public_book_top()
        for side, price in zip(("B", "A"), top, strict=True):
            if price is None:
                continue
            mine = [t for t in ctx.open_orders if t.side == side]
            if len(mine) < self.most_resting and all(t.price_ticks != price for t in mine):
                ctx.place_limit(side, price, self.size)


@dataclass(frozen=True)
class FillLot:
    """One lot of one own order (``client_id``, its ``lot``-th, from 0): when the venue
    filled it (``exact_ts_ns``) and when the level model did (``level_ts_ns``); None where
    one did not."""

    client_id: int
    lot: int
    side: str
    price_ticks: int
    exact_ts_ns: int | None
    level_ts_ns: int | None

    @property
    def kind(self) -> str:
        if self.exact_ts_ns is None:
            return EXTRA
        if self.level_ts_ns is None:
            return MISSING
        if self.level_ts_ns == self.exact_ts_ns:
            return MATCHED
        return EARLY if self.level_ts_ns < self.exact_ts_ns else LATE


@dataclass(frozen=True)
class OrderFills:
    """What one replay of the orders did: the fills of each order as (client id, ts_ns,
    price, size, side), in fill order; the final position and the cash in ticks."""

    fills: tuple[tuple[int, int, int, int, str], ...]

    def lots(self) -> dict[int, list[tuple[int, int, str]]]:
        """Per order, each filled lot's (ts_ns, price, side), in fill order."""
        out: dict[int, list[tuple[int, int, str]]] = {}
        for client_id, ts_ns, price, size, side in self.fills:
            out.setdefault(client_id, []).extend([(ts_ns, price, side)] * size)
        return out

    def pnl_ticks(self, final_mid_ticks: float) -> float:
        """Cash plus the position valued at ``final_mid_ticks``, in ticks."""
        cash = 0.0
        position = 0
        for _, _, price, size, side in self.fills:
            sign = 1 if side == "B" else -1
            cash -= sign * price * size
            position += sign * size
        return cash + position * final_mid_ticks if position else cash

    def markout_ticks(self, mark_ts: np.ndarray, mid: np.ndarray, last_ts: int) -> float | None:
        """The size-weighted mean markout at MARKOUT_NS, in ticks per lot (None: none seen)."""
        if not self.fills:
            return None
        ts = np.array([f[1] for f in self.fills], dtype=np.int64) + MARKOUT_NS
        price = np.array([f[2] for f in self.fills], dtype=np.float64)
        size = np.array([f[3] for f in self.fills], dtype=np.float64)
        sign = np.array([1.0 if f[4] == "B" else -1.0 for f in self.fills])
        seen = ts <= last_ts
        if not seen.any():
            return None
        marks = sign * (mid_at(mark_ts, mid, ts) - price)
        keep = seen & np.isfinite(marks)
        if not keep.any():
            return None
        return float((marks[keep] * size[keep]).sum() / size[keep].sum())


@dataclass(frozen=True)
class QueueModelRun:
    """One queue model against the exact fills of the same orders."""

    queue_model: QueueModel
    lots: tuple[FillLot, ...]
    pnl: float  # of the orders' fills on the level feed, in currency
    markout_ticks: float | None
    counts: dict[str, int] = field(default_factory=dict)

    @classmethod
    def of(
        cls, queue_model: QueueModel, lots: Sequence[FillLot], pnl: float, markout: float | None
    ) -> QueueModelRun:
        counts = dict.fromkeys(KINDS, 0)
        for lot in lots:
            counts[lot.kind] += 1
        return cls(queue_model, tuple(lots), pnl, markout, counts)

    @property
    def exact_lots(self) -> int:
        return self.counts[MATCHED] + self.counts[EARLY] + self.counts[LATE] + self.counts[MISSING]

    @property
    def level_lots(self) -> int:
        return self.counts[MATCHED] + self.counts[EARLY] + self.counts[LATE] + self.counts[EXTRA]

    @property
    def differing(self) -> int:
        return len(self.lots) - self.counts[MATCHED]

    @property
    def difference(self) -> float:
        """The share of lots (filled by either) that the two did not fill alike."""
        return self.differing / len(self.lots) if self.lots else 0.0

    def median_offset_ms(self, kind: str) -> float | None:
        """The median time by which early or late lots were off, in ms."""
        offsets = [
            abs(lot.level_ts_ns - lot.exact_ts_ns) / 1e6
            for lot in self.lots
            if lot.kind == kind and lot.level_ts_ns is not None and lot.exact_ts_ns is not None
        ]
        return float(np.median(offsets)) if offsets else None


@dataclass(frozen=True)
class QueueModelCheck:
    """The outcome: the exact run's figures, the chosen model's run (``runs[0]``) and the
    search's (the rest), and the strategy run on the level feed by itself."""

    source: str
    depth: int
    strategy: str
    orders: int
    tick_size: float
    exact_pnl: float
    exact_markout_ticks: float | None
    runs: tuple[QueueModelRun, ...]
    free_run_fills: int
    free_run_pnl: float
    exact_run_fills: int
    exact_run_pnl: float
    level_rows: int
    events: int
    timezone: str | None = None

    @property
    def chosen(self) -> QueueModelRun:
        return self.runs[0]

    @property
    def best(self) -> QueueModelRun:
        """The run whose lots differ least (then whose PnL is nearest the exact one)."""
        return min(self.runs, key=lambda run: (run.difference, abs(run.pnl - self.exact_pnl)))

    def format(self, shown: int = DEFAULT_SHOWN) -> str:
        """The report: the figures of the chosen model, the lots that differ first, and the
        search's table when there was one."""
        run = self.chosen
        c = run.counts
        feed = f"MBP-{self.depth}" if self.depth else "every level"
        lines = [
            f"queue-model check  {self.source}: {counted(self.events, 'event')}; level feed "
            f"derived ({feed}): {counted(self.level_rows, 'row')}",
            f"  strategy        {self.strategy}: {counted(self.orders, 'order')} replayed on "
            f"both; {counted(run.exact_lots, 'lot')} filled on order-level data",
            f"  queue model     {run.queue_model.describe()}: {counted(run.level_lots, 'lot')} "
            "filled on the level feed",
            f"  fills           matched {c[MATCHED]:,}, early {c[EARLY]:,}, late {c[LATE]:,}, "
            f"missing {c[MISSING]:,}, extra {c[EXTRA]:,} ({run.difference:.1%} of lots differ)",
        ]
        early, late = run.median_offset_ms(EARLY), run.median_offset_ms(LATE)
        if early is not None or late is not None:
            lines.append(
                "  timing          "
                + "; ".join(
                    f"{kind} by a median {_duration(value)}"
                    for kind, value in ((EARLY, early), (LATE, late))
                    if value is not None
                )
            )
        lines.append(
            f"  PnL             order-level {self.exact_pnl:+,.2f}, level feed {run.pnl:+,.2f} "
            f"(difference {run.pnl - self.exact_pnl:+,.2f})"
        )
        lines.append(
            f"  markout 1 s     order-level {_ticks(self.exact_markout_ticks)}, level feed "
            f"{_ticks(run.markout_ticks)} (ticks per lot)"
        )
        lines.append(
            f"  on its own      the strategy on the level feed: "
            f"{counted(self.free_run_fills, 'fill')}, PnL {self.free_run_pnl:+,.2f} (on "
            f"order-level data: {counted(self.exact_run_fills, 'fill')}, PnL "
            f"{self.exact_run_pnl:+,.2f})"
        )
        for kind in (EARLY, LATE, MISSING, EXTRA):
            offenders = [lot for lot in run.lots if lot.kind == kind]
            for lot in offenders[:shown]:
                lines.append(f"  {kind:<15} {self._describe(lot)}")
            if shown and len(offenders) > shown:
                lines.append(f"  {kind:<15} ... and {len(offenders) - shown:,} more")
        if len(self.runs) > 1:
            lines.append("")
            lines.extend(self.table_lines())
        return "\n".join(lines)

    def table_lines(self) -> list[str]:
        """The search as a table, one model a row, the best marked."""
        header = (
            f"  {'queue model':<22}{'matched':>8}{'early':>7}{'late':>7}{'missing':>8}"
            f"{'extra':>7}{'differ':>8}{'PnL diff':>10}"
        )
        rows = [f"search             {len(self.runs)} models; the best marked *", header]
        best = self.best
        for run in self.runs:
            c = run.counts
            mark = "*" if run is best else " "
            rows.append(
                f"{mark} {run.queue_model.describe():<22}{c[MATCHED]:>8,}{c[EARLY]:>7,}"
                f"{c[LATE]:>7,}{c[MISSING]:>8,}{c[EXTRA]:>7,}{run.difference:>8.1%}"
                f"{run.pnl - self.exact_pnl:>+10,.2f}"
            )
        return rows

    def _describe(self, lot: FillLot) -> str:
        side = "bid" if lot.side == "B" else "ask"
        text = (
            f"order {lot.client_id} ({side} {lot.price_ticks * self.tick_size:g}), lot {lot.lot}: "
        )

        def when(ts_ns: int | None) -> str:
            return "not filled" if ts_ns is None else f"filled {format_ts(ts_ns, self.timezone)}"

        return text + f"order-level {when(lot.exact_ts_ns)}, level feed {when(lot.level_ts_ns)}"

    def save_plot(self, path: str | PathLike[str]) -> None:
        """A PNG of the search: the share of lots that differ, and early, late, missing and
        extra lots, by model (needs matplotlib). Written whole or not at all."""
        from mbo_replay.extras import require
        from mbo_replay.outputs.atomic import write_whole

        require("plot", "the queue-model plot")
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import MaxNLocator

        # Along the grid: the risk-averse baseline, then the parameter's values in order.
        runs = sorted(
            self.runs,
            key=lambda run: (
                run.queue_model.name != "risk-averse",
                run.queue_model.name,
                list(run.queue_model.params.values()),
            ),
        )
        labels = [run.queue_model.describe() for run in runs]
        x = np.arange(len(runs))
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 6), sharex=True)
        top.plot(x, [100 * run.difference for run in runs], marker="o")
        top.set_ylabel("lots that differ (%)")
        feed = f"MBP-{self.depth}" if self.depth else "every level"
        # A long path would run off the figure: its end names the file.
        source = self.source if len(self.source) <= 80 else "..." + self.source[-77:]
        top.set_title(
            f"Queue models against order-level fills: {self.strategy}, {feed}\n{source}",
            fontsize="medium",
        )
        width = 0.2
        for offset, kind in zip((-1.5, -0.5, 0.5, 1.5), (EARLY, LATE, MISSING, EXTRA), strict=True):
            bottom.bar(x + offset * width, [run.counts[kind] for run in runs], width, label=kind)
        bottom.set_ylabel("lots")
        bottom.yaxis.set_major_locator(MaxNLocator(integer=True))
        bottom.legend(ncols=4, fontsize="small")
        bottom.set_xticks(x, labels, rotation=20, ha="right", fontsize="small")
        fig.tight_layout()
        try:
            write_whole(path, lambda part: fig.savefig(part, format="png", dpi=100))
        finally:
            plt.close(fig)


def _duration(ms: float) -> str:
    return f"{ms:.3g} ms" if ms < 1000 else f"{ms / 1000:.3g} s"


def _ticks(value: float | None) -> str:
    return "-" if value is None or not math.isfinite(value) else f"{value:+.3f}"


def replay_orders(venue: Any, columns: EventColumns, orders: Sequence[OrderRecord]) -> OrderFills:
    """Replay ``columns`` in ``venue`` with ``orders`` arriving and cancelled when they did
    (their ``arrival_ns`` and ``cancel_arrival_ns``), each after every event stamped then or
    earlier, and return their fills. Orders that never arrived are left out."""
    # At one time, what reaches the venue goes in the order it was sent; of a cancel and an
    # order sent at one time, the cancel first (a strategy cancels, then sends the order
    # that replaces it), unless it is that order's own cancel.
    actions: list[tuple[int, int, int, int, OrderRecord]] = []
    for record in orders:
        if record.arrival_ns is None:
            continue
        actions.append((record.arrival_ns, record.sent_ns, 1, record.client_id, record))
        if record.cancel_arrival_ns is not None and record.cancel_sent_ns is not None:
            own_moment = (record.cancel_arrival_ns, record.cancel_sent_ns) == (
                record.arrival_ns,
                record.sent_ns,
            )
            rank = 2 if own_moment else 0
            actions.append(
                (record.cancel_arrival_ns, record.cancel_sent_ns, rank, record.client_id, record)
            )
    actions.sort(key=lambda a: a[:4])
    venue.set_events(*columns.columns())
    rows = len(columns)
    owner: dict[int, int] = {}  # the venue's own-order id -> client id
    resting: dict[int, int] = {}  # client id -> resting venue id
    next_id = 1_000_000_000  # own ids are given one per placement, from this one
    fills: list[tuple[int, int, int, int, str]] = []

    def take() -> None:
        for own_id, side, price, size, ts_ns, _, _, _ in venue.take_fills():
            fills.append((owner[own_id], ts_ns, price, size, side))

    for when, _, kind, client_id, record in actions:
        venue.replay(rows, False, when)
        take()
        if kind == 1:
            owner[next_id] = client_id
            if record.price_ticks is None:
                venue.place_market(when, record.side, record.size)
            else:
                rested = venue.place_limit(
                    when, record.side, record.price_ticks, record.size, record.tif != "GTC"
                )
                if rested >= 0:
                    resting[client_id] = rested
            next_id += 1
        elif client_id in resting:
            venue.cancel(resting.pop(client_id))
        take()
    venue.replay(rows)
    take()
    return OrderFills(tuple(fills))


def compare_lots(
    exact: OrderFills, level: OrderFills, orders: Sequence[OrderRecord]
) -> list[FillLot]:
    """Every lot either replay filled, the k-th lot of an order in one paired with its k-th
    in the other."""
    prices = {record.client_id: record.price_ticks for record in orders}
    sides = {record.client_id: record.side for record in orders}
    exact_lots, level_lots = exact.lots(), level.lots()
    out: list[FillLot] = []
    for client_id in sorted(set(exact_lots) | set(level_lots)):
        a, b = exact_lots.get(client_id, []), level_lots.get(client_id, [])
        for k in range(max(len(a), len(b))):
            filled = a[k] if k < len(a) else b[k]
            price = prices.get(client_id)
            out.append(
                FillLot(
                    client_id,
                    k,
                    sides.get(client_id, filled[2]),
                    filled[1] if price is None else price,
                    a[k][0] if k < len(a) else None,
                    b[k][0] if k < len(b) else None,
                )
            )
    return out


def search_models(queue_model: QueueModel) -> list[QueueModel]:
    """The models a search compares: the risk-averse baseline and the chosen model's
    parameter over SEARCH_GRID (with the chosen value), or the chosen model alone."""
    models = [QueueModel("risk-averse")]
    grid = SEARCH_GRID.get(queue_model.name)
    if grid:
        (name,) = queue_model.params  # every searched model has one parameter
        values = sorted({*grid, queue_model.params[name]})
        models += [QueueModel(queue_model.name, {name: value}) for value in values]
    elif queue_model.name != "risk-averse":
        models.append(queue_model)
    # The chosen model goes first (the report's main figures).
    models.sort(key=lambda model: model != queue_model)
    return models


def check_queue_model(
    columns: EventColumns,
    strategy: StrategyFactory,
    *,
    queue_model: QueueModel | None = None,
    config: ReplayConfig | None = None,
    depth: int = DEFAULT_DEPTH,
    search: bool = False,
    progress: ProgressCallback | None = None,
) -> QueueModelCheck:
    """Run the queue-model check over order-level ``columns`` (an ``EventColumns``, whole):
    ``strategy()`` makes a fresh strategy for each run (the exact one, and the one on the
    level feed by itself); ``config`` sets latencies and the fill model (its queue model is
    not used: ``queue_model`` is checked, default risk-averse); ``depth`` is the derived
    feed's (10: MBP-10, 1: MBP-1, 0: every level). With ``search``, the models of
    ``search_models`` are run too. ``progress``, if given, is called as progress(runs done,
    runs in all). Raises ValueError for columns that are price levels already.
    """
    if columns.level_depth is not None:
        raise ValueError(
            f"{columns.source} holds price levels: the check needs order-level data (DBN MBO, "
            "ITCH, LOBSTER), from which it derives the level feed"
        )
    chosen = queue_model or QueueModel()
    base = config or ReplayConfig()
    rules: FillModel = base.fill_model
    models = search_models(chosen) if search else [chosen]
    total = 3 + len(models)
    done = 0

    def step() -> None:
        nonlocal done
        done += 1
        if progress is not None:
            progress(done, total)

    exact_run = Replay(columns, strategy(), _config(base, None)).run()
    step()
    orders = exact_run.orders
    levels = derive_levels(columns, depth)
    step()
    truth_venue = new_venue(rules, record_marks=True)
    exact = replay_orders(truth_venue, columns, orders)
    mark_ts, mark_sums = truth_venue.marks()
    mid = mark_sums / 2.0
    final_mid = _final_mid(mid, exact)
    last_ts = int(columns.ts_ns[-1]) if len(columns) else 0
    tick = float(columns.tick_size)
    runs = []
    for model in models:
        venue = new_level_venue(model, rules, feed_depth=depth)
        level = replay_orders(venue, levels, orders)
        runs.append(
            QueueModelRun.of(
                model,
                compare_lots(exact, level, orders),
                level.pnl_ticks(final_mid) * tick,
                level.markout_ticks(mark_ts, mid, last_ts),
            )
        )
        step()
    free = Replay(levels, strategy(), _config(base, chosen)).run()
    step()
    return QueueModelCheck(
        source=str(columns.source),
        depth=depth,
        strategy=exact_run.strategy_name,
        orders=len(orders),
        tick_size=tick,
        exact_pnl=exact.pnl_ticks(final_mid) * tick,
        exact_markout_ticks=exact.markout_ticks(mark_ts, mid, last_ts),
        runs=tuple(runs),
        free_run_fills=len(free.fills),
        free_run_pnl=free.summary.net_pnl,
        exact_run_fills=len(exact_run.fills),
        exact_run_pnl=exact_run.summary.net_pnl,
        level_rows=len(levels),
        events=len(columns),
        timezone=columns.timezone,
    )


def _final_mid(mid: np.ndarray, exact: OrderFills) -> float:
    """Where a position is valued at the end, as the replay's summary does: the last mid the
    book showed (a day may end with one side empty, or none), else the last fill's price."""
    if len(mid):
        return float(mid[-1])
    return float(exact.fills[-1][2]) if exact.fills else 0.0


def _config(base: ReplayConfig, queue_model: QueueModel | None) -> ReplayConfig:
    """``base`` with ``queue_model``, keeping what a replay records light."""
    from dataclasses import replace

    return replace(
        base, queue_model=queue_model, sample_queue=False, record_marks=base.record_marks
    )


__all__ = [
    "FillLot",
    "QueueModelCheck",
    "QueueModelRun",
    "QueueProbe",
    "check_queue_model",
    "compare_lots",
    "replay_orders",
    "search_models",
]
