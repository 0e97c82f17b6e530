"""The shadow-order check: own 1-lot orders placed right behind real orders, checked
against what the venue did with the real order ahead.

A real order that the venue added and later executed without any change in between (no
cancel, modify or move) is a *candidate*. Its shadow is an own 1-lot order on the same side
and price, placed right after the real order's add, so that it stands directly behind it.
By price-time priority:

- the shadow can never fill before the order ahead of it is first executed: a fill at an
  earlier row and an earlier time is *early* (ties in time, the rows of one venue event in
  another order, are not);
- from that execution on it must have filled by the first row where the venue executed an
  order queued behind it at its price (placed there after the shadow), or executed a
  resting order at a worse price on its side (an aggressor went through its price), or
  executed the order ahead beyond its shown size (displayed size ahead of a reserve keeps
  priority over it): that row is the shadow's *due* row, and a fill after it (at a later
  time), or none, is *late*.

The due rows are the venue's priority, whatever the fill model: early fills mean the fill
model hands out fills the venue could not have made; late ones measure how conservative it
is (a rule switched off shows as late fills where it would have applied). Each shadow is replayed alone in the book (shadows whose
lives overlap go to different passes over the rows), so shadows never share a volume.

``shadow_check(columns, fill_model)`` runs the check; ``python -m mbo_replay check shadow``
is the command line's face of it.
"""

from __future__ import annotations

import heapq
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

from mbo_replay.driver.timefmt import format_ts
from mbo_replay.loaders.events import (
    ADD,
    AGGRESSOR_FILL,
    BID,
    CANCEL,
    CLEAR,
    EXECUTE,
    MODIFY,
    TRADE,
)
from mbo_replay.venue import FillModel, new_venue
from mbo_replay.wording import counted

# Shadows placed by default: enough to see a fault that touches one order in a hundred.
DEFAULT_SAMPLE = 400
# Offending shadows named in a report, of each kind.
DEFAULT_SHOWN = 5

DUE_BEHIND = "an order queued behind it was executed"
DUE_THROUGH = "a resting order at a worse price was executed"
DUE_HIDDEN = "the order ahead was executed beyond its shown size"

ProgressCallback = Callable[[int, int], None]


@dataclass(frozen=True)
class ShadowOrder:
    """One shadow and what became of it (rows count over the columns, from 0).

    ``order_id``, ``side`` and ``price_ticks`` are the real order's, which the shadow stands
    behind: added at ``placed_row``, first executed at ``executed_row``. ``due_row`` is
    where the venue's priority says the shadow must have filled (None: nowhere before the
    end), for ``due_reason``. ``filled_row``, ``filled_ts_ns`` and ``rule`` describe the
    shadow's fill (None: it did not fill by its due row, or by its order's execution where
    it has none: it rests no longer).
    """

    order_id: int
    side: str
    price_ticks: int
    placed_row: int
    executed_row: int
    due_row: int | None
    due_reason: str | None
    filled_row: int | None = None
    filled_ts_ns: int | None = None
    rule: str | None = None

    @property
    def end_row(self) -> int:
        """The last row the shadow needs to rest through."""
        return self.executed_row if self.due_row is None else max(self.executed_row, self.due_row)


@dataclass(frozen=True)
class ShadowCheck:
    """The outcome of a shadow check: ``candidates`` real orders qualified, ``shadows`` of
    them were checked (all, or an even sample); ``early`` and ``late`` hold the offenders in
    row order, ``on_time`` counts the shadows that filled by their due row or had none."""

    source: str
    fill_model: FillModel
    candidates: int
    shadows: tuple[ShadowOrder, ...]
    early: tuple[ShadowOrder, ...]
    late: tuple[ShadowOrder, ...]
    rows: int
    timezone: str | None = None
    tick_size: float = 1.0
    record_index: np.ndarray | None = field(default=None, repr=False, compare=False)
    ts_ns: np.ndarray | None = field(default=None, repr=False, compare=False)

    @property
    def checked(self) -> int:
        return len(self.shadows)

    @property
    def on_time(self) -> int:
        return self.checked - len(self.early) - len(self.late)

    @property
    def passed(self) -> bool:
        """No shadow filled before the order ahead of it."""
        return not self.early

    def summary_line(self) -> str:
        """One line: how many filled early and late of how many checked."""
        if not self.checked:
            return "no real order was executed without a change in between: nothing to check"
        return (
            f"{len(self.early):,} of {counted(self.checked, 'shadow order')} filled early "
            f"(must be 0), {len(self.late):,} late; {self.candidates:,} real orders executed "
            "without change"
        )

    def format(self, shown: int = DEFAULT_SHOWN) -> str:
        """The report: the figures, then the first ``shown`` early and late shadows."""
        lines = [
            f"shadow check      {self.source}, {counted(self.rows, 'event')}, fill model: "
            f"{describe_fill_model(self.fill_model)}",
            f"  checked         {counted(self.checked, 'shadow order')} behind real orders the "
            f"venue executed without change (of {self.candidates:,})",
            f"  filled early    {len(self.early):,} (before the order ahead of it: must be 0)",
            f"  filled late     {len(self.late):,} (not by the row where the venue's priority "
            "had reached it)",
            f"  on time         {self.on_time:,}",
        ]
        for kind, offenders in (("early", self.early), ("late", self.late)):
            for shadow in offenders[:shown]:
                lines.append(f"  {kind:<15} {self._describe(shadow)}")
            if len(offenders) > shown:
                lines.append(f"  {kind:<15} ... and {len(offenders) - shown:,} more")
        return "\n".join(lines)

    def _describe(self, shadow: ShadowOrder) -> str:
        side = "bid" if shadow.side == "B" else "ask"
        price = f"{shadow.price_ticks * self.tick_size:g}"
        text = (
            f"behind order {shadow.order_id} ({side} {price}) added at {self._row(shadow.placed_row)}"
            f", first executed at {self._row(shadow.executed_row)}: "
        )
        if shadow.filled_row is None:
            filled = "not filled"
        else:
            filled = f"filled at {self._row(shadow.filled_row)} by {shadow.rule}"
        if shadow.due_row is not None:
            filled += f"; due at {self._row(shadow.due_row)} ({shadow.due_reason})"
        return text + filled

    def _row(self, row: int) -> str:
        text = f"row {row:,}"
        if self.record_index is not None and self.record_index[row] >= 0:
            text += f" (record {int(self.record_index[row]):,})"
        if self.ts_ns is not None:
            text += f" {format_ts(int(self.ts_ns[row]), self.timezone)}"
        return text


def describe_fill_model(model: FillModel) -> str:
    """The rules switched off, or "all rules"."""
    off = [
        name
        for name, on in (
            ("trade-through", model.trade_through),
            ("crossing", model.crossing),
            ("taker depletion", model.taker_depletes),
            ("hidden quantity", model.hidden_quantity),
        )
        if not on
    ]
    return "all rules" if not off else ", ".join(off) + " off"


def shadow_check(
    columns: Any,
    fill_model: FillModel | None = None,
    *,
    sample: int | None = DEFAULT_SAMPLE,
    seed: int = 0,
    progress: ProgressCallback | None = None,
) -> ShadowCheck:
    """Run the shadow check over ``columns`` (an ``EventColumns``, whole) under
    ``fill_model`` (default: all rules on).

    ``sample`` shadows at most are placed, drawn evenly at random by ``seed`` from the
    candidates (None: every candidate). ``progress``, if given, is called as progress(rows
    replayed, rows to replay) after each pass. Raises ValueError for a sample below 1.
    """
    rules = fill_model or FillModel()
    if sample is not None and sample < 1:
        raise ValueError(f"sample must be at least 1, got {sample}")
    cols = CheckColumns.of(columns)
    candidates = cols.candidates()
    chosen = candidates
    if sample is not None and len(candidates) > sample:
        pick = np.random.default_rng(seed).choice(len(candidates), sample, replace=False)
        chosen = candidates[np.sort(pick)]
    shadows = [cols.shadow(int(a), int(e)) for a, e in chosen.tolist()]
    shadows = _replay(cols, shadows, rules, progress)
    early, late = split_offenders(cols.ts, shadows)
    return ShadowCheck(
        source=str(getattr(columns, "source", "columns")),
        fill_model=rules,
        candidates=len(candidates),
        shadows=tuple(shadows),
        early=early,
        late=late,
        rows=cols.n,
        timezone=getattr(columns, "timezone", None),
        tick_size=float(getattr(columns, "tick_size", 1)),
        record_index=getattr(columns, "record_index", None),
        ts_ns=cols.ts,
    )


def split_offenders(
    ts: np.ndarray, shadows: Sequence[ShadowOrder]
) -> tuple[tuple[ShadowOrder, ...], tuple[ShadowOrder, ...]]:
    """The shadows that filled early and, of the others, those that filled late, in the
    order given (``ts``: the rows' times)."""
    early: list[ShadowOrder] = []
    late: list[ShadowOrder] = []
    for s in shadows:
        if is_early(ts, s):
            early.append(s)
        elif is_late(ts, s):
            late.append(s)
    return tuple(early), tuple(late)


def is_early(ts: np.ndarray, s: ShadowOrder) -> bool:
    """Whether shadow ``s`` filled before the order ahead of it was executed (``ts``: the
    rows' times)."""
    return (
        s.filled_row is not None
        and s.filled_row < s.executed_row
        and int(ts[s.filled_row]) < int(ts[s.executed_row])
    )


def is_late(ts: np.ndarray, s: ShadowOrder) -> bool:
    """Whether shadow ``s`` filled after its due row, or not at all though it had one."""
    if s.due_row is None:
        return False
    if s.filled_row is None:
        return True
    return s.filled_row > s.due_row and int(ts[s.filled_row]) > int(ts[s.due_row])


class CheckColumns:
    """The event columns with what the check derives from them once: for every execution,
    the level of the order it executed and the row where that order joined its queue."""

    def __init__(
        self,
        ts: np.ndarray,
        action: np.ndarray,
        side: np.ndarray,
        price: np.ndarray,
        size: np.ndarray,
        order_id: np.ndarray,
    ) -> None:
        self.ts, self.action, self.side = ts, action, side
        self.price, self.size, self.order_id = price, size, order_id
        self.n = len(ts)
        self.clears = np.flatnonzero(action == CLEAR)
        self._follow_orders()

    @classmethod
    def of(cls, columns: Any) -> CheckColumns:
        arrays = columns.columns() if hasattr(columns, "columns") else tuple(columns)
        ts, action, side, price, size, order_id = (np.asarray(a) for a in arrays)
        return cls(
            ts.astype(np.int64),
            action.astype(np.uint8),
            side.astype(np.uint8),
            price.astype(np.int64),
            size.astype(np.int64),
            order_id.astype(np.int64),
        )

    def _follow_orders(self) -> None:
        """Every row naming an order, by order then row, and where each order stood."""
        action = self.action
        naming = np.flatnonzero(np.isin(action, [ADD, CANCEL, MODIFY, EXECUTE, AGGRESSOR_FILL]))
        # By order, then row: a stable sort by order keeps each order's rows in row order.
        by_order = naming[np.argsort(self.order_id[naming], kind="stable")]
        ids = self.order_id[by_order]
        first_of_order = np.r_[True, ids[1:] != ids[:-1]] if len(ids) else np.zeros(0, bool)
        acts = action[by_order]
        # Where an order joins a queue: its adds, and modifies that give it a new side or
        # price (a modify in place keeps its place).
        placed = acts == ADD
        moves = np.flatnonzero(acts == MODIFY)
        if len(moves):
            placings = np.flatnonzero((acts == ADD) | (acts == MODIFY))
            before = np.searchsorted(placings, moves) - 1  # the order's placing before it
            prev = np.where(before >= 0, placings[np.maximum(before, 0)], -1)
            same_order = (prev >= 0) & (ids[np.maximum(prev, 0)] == ids[moves])
            prev_rows = by_order[np.maximum(prev, 0)]
            rows = by_order[moves]
            moved = ~same_order | (self.side[prev_rows] != self.side[rows])
            moved |= self.price[prev_rows] != self.price[rows]
            placed[moves[moved]] = True
        # The last placing row at or before each row of the same order (-1: none).
        group = np.cumsum(first_of_order) - 1
        width = self.n + 1
        key = np.where(placed, group * width + by_order + 1, 0)
        last = np.maximum.accumulate(key) if len(key) else key
        mine = (last > 0) & ((last - 1) // width == group)
        placing = np.where(mine, (last - 1) % width, -1)
        self._by_order, self._acts, self._first_of_order = by_order, acts, first_of_order
        # Executions: the executed order's level and placing row; for an order not placed
        # (or placed before a clear) the row's own side and price, as the venue model takes it.
        execs = np.flatnonzero(acts == EXECUTE)
        e_rows = by_order[execs]
        e_place = placing[execs]
        if len(self.clears):
            cleared = np.searchsorted(self.clears, e_place) != np.searchsorted(self.clears, e_rows)
            e_place = np.where(cleared, -1, e_place)
        known = e_place >= 0
        level_row = np.where(known, e_place, e_rows)
        trades = np.flatnonzero(action == TRADE)
        order = np.argsort(np.r_[e_rows, trades], kind="stable")
        self.e_row = np.r_[e_rows, trades][order]
        self.e_side = np.r_[self.side[level_row], self.side[trades]][order]
        self.e_level = np.r_[self.price[level_row], self.price[trades]][order]
        self.e_place = np.r_[e_place, np.full(len(trades), -1)][order]
        self.e_id = np.r_[self.order_id[e_rows], np.full(len(trades), -1)][order]
        self.e_named = np.r_[known & (self.order_id[e_rows] >= 0), np.zeros(len(trades), bool)][
            order
        ]
        self._by_level: dict[tuple[int, int], np.ndarray] = {}
        self._by_side = {s: np.flatnonzero((self.e_side == BID) == (s == BID)) for s in (BID, 0)}

    def candidates(self) -> np.ndarray:
        """(add row, first execution row) of every real order the venue executed without a
        change in between: an add whose next row naming the order is an execute, with no
        clear between them."""
        by_order, acts = self._by_order, self._acts
        if len(by_order) < 2:
            return np.zeros((0, 2), dtype=np.int64)
        same = ~self._first_of_order[1:]
        pair = np.flatnonzero((acts[:-1] == ADD) & (acts[1:] == EXECUTE) & same)
        adds, execs = by_order[pair], by_order[pair + 1]
        real = (self.order_id[adds] >= 0) & (self.size[adds] > 0)
        adds, execs = adds[real], execs[real]
        if len(self.clears):
            kept = np.searchsorted(self.clears, adds) == np.searchsorted(self.clears, execs)
            adds, execs = adds[kept], execs[kept]
        order = np.argsort(adds, kind="stable")
        return np.stack([adds[order], execs[order]], axis=1)

    def shadow(self, added: int, executed: int) -> ShadowOrder:
        """The shadow of the order added at row ``added`` and first executed at ``executed``,
        with its due row."""
        side = int(self.side[added])
        price = int(self.price[added])
        due: list[tuple[int, str]] = []
        # An execution of an order placed at this level after the shadow, from the order's
        # own execution on.
        level = self._level(side, price)
        behind = level[
            (self.e_row[level] >= executed) & (self.e_place[level] > added) & self.e_named[level]
        ]
        if len(behind):
            due.append((int(self.e_row[behind[0]]), DUE_BEHIND))
        # A resting order executed at a worse price on this side: the aggressor passed ours.
        same_side = self._by_side[BID if side == BID else 0]
        start = int(np.searchsorted(self.e_row[same_side], executed))
        worse = self.e_level[same_side[start:]]
        through = worse < price if side == BID else worse > price
        if through.any():
            due.append((int(self.e_row[same_side[start + int(np.argmax(through))]]), DUE_THROUGH))
        if self.size[executed] > self.size[added]:
            due.append((executed, DUE_HIDDEN))
        row, reason = min(due) if due else (None, None)
        return ShadowOrder(
            order_id=int(self.order_id[added]),
            side="B" if side == BID else "A",
            price_ticks=price,
            placed_row=added,
            executed_row=executed,
            due_row=row,
            due_reason=reason,
        )

    def _level(self, side: int, price: int) -> np.ndarray:
        key = (int(side == BID), price)
        found = self._by_level.get(key)
        if found is None:
            found = np.flatnonzero(
                ((self.e_side == BID) == (side == BID)) & (self.e_level == price)
            )
            self._by_level[key] = found
        return found


def _batches(shadows: list[ShadowOrder]) -> list[list[int]]:
    """Shadows (by index) in passes where no two rest at once: each pass places the next
    shadow only after the one before has been taken out."""
    order = sorted(range(len(shadows)), key=lambda k: shadows[k].placed_row)
    passes: list[list[int]] = []
    free: list[tuple[int, int]] = []  # (last end row, pass) of passes open for more
    for k in order:
        shadow = shadows[k]
        if free and free[0][0] <= shadow.placed_row:
            _, chosen = heapq.heappop(free)
        else:
            chosen = len(passes)
            passes.append([])
        passes[chosen].append(k)
        heapq.heappush(free, (shadow.end_row, chosen))
    return passes


def _replay(
    cols: CheckColumns,
    shadows: list[ShadowOrder],
    rules: FillModel,
    progress: ProgressCallback | None,
) -> list[ShadowOrder]:
    """Each shadow placed and replayed alone, with its fill recorded."""
    filled: dict[int, tuple[int, int, str]] = {}
    passes = _batches(shadows)
    columns = (cols.ts, cols.action, cols.side, cols.price, cols.size.astype(np.int32))
    arrays = tuple(np.ascontiguousarray(a) for a in (*columns, cols.order_id))
    ends = [max(shadows[k].end_row for k in chosen) + 1 for chosen in passes]
    total, done = sum(ends), 0
    for chosen, end in zip(passes, ends, strict=True):
        _run_pass(arrays, [(k, shadows[k]) for k in chosen], rules, filled)
        done += end
        if progress is not None:
            progress(done, total)
    out = []
    for k, shadow in enumerate(shadows):
        fill = filled.get(k)
        if fill is not None:
            row, ts, rule = fill
            shadow = replace(shadow, filled_row=row, filled_ts_ns=ts, rule=rule)
        out.append(shadow)
    return out


def _run_pass(
    arrays: tuple[np.ndarray, ...],
    chosen: list[tuple[int, ShadowOrder]],
    rules: FillModel,
    filled: dict[int, tuple[int, int, str]],
) -> None:
    """One pass over the rows: each shadow placed after its order's add and taken out after
    its end row, one at a time."""
    venue = new_venue(rules)
    venue.set_events(*arrays)
    run_shadows(venue, arrays[0], chosen, filled)


def run_shadows(
    venue: Any,
    ts: np.ndarray,
    chosen: list[tuple[int, ShadowOrder]],
    filled: dict[int, tuple[int, int, str]],
) -> None:
    """Replay ``venue`` (a venue model holding the event columns whose times are ``ts``,
    with no own order, its cursor at or before the first shadow's add) with the shadows of
    ``chosen`` ((key, shadow) in row order, none resting while another does): each placed
    right after its order's add and taken out after its end row. The fill of each that
    filled goes into ``filled`` by its key, as (row, ts_ns, rule)."""
    resting: dict[int, int] = {}  # own id -> shadow index

    def run_through(row: int) -> None:
        while venue.row <= row:
            venue.replay(row + 1, bool(resting))
            for own_id, _, _, _, fill_ts, _, rule, _ in venue.take_fills():
                k = resting.pop(own_id, None)  # 1 lot: its first fill is its only one
                if k is not None:
                    filled[k] = (venue.row - 1, fill_ts, rule)

    for k, shadow in chosen:
        run_through(shadow.placed_row)
        own_id = venue.place_limit(int(ts[shadow.placed_row]), shadow.side, shadow.price_ticks, 1)
        for _, _, _, _, fill_ts, taker, rule, _ in venue.take_fills():
            if taker:  # it took liquidity on arrival (no other shadow rests to meet)
                filled[k] = (shadow.placed_row, fill_ts, rule)
        if own_id < 0:
            continue
        resting[own_id] = k
        run_through(shadow.end_row)
        if resting.pop(own_id, None) is not None:
            venue.cancel(own_id)
