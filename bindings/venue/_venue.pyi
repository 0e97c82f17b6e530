"""The venue model: the venue's book from its actions, and own orders filled by a fill model."""

from typing import Any

import numpy as np
import numpy.typing as npt

GAP_NS: int
NO_RESTING_ORDER: int
ORDER_REFUSED: int
WATCH_TOP: int
WATCH_BEST_PRICE: int
WATCH_DEPTH: int
WATCH_TRADES: int
WATCH_QUEUE: int
WATCH_AT_BEST: int
MAX_WATCH_DEPTH: int

class VenueModel:
    def __init__(
        self,
        *,
        trade_through: bool = True,
        crossing: bool = True,
        taker_depletes: bool = True,
        hidden_quantity: bool = True,
        record_marks: bool = False,
    ) -> None: ...
    def set_events(
        self,
        ts_ns: npt.NDArray[np.int64],
        action: npt.NDArray[np.uint8],
        side: npt.NDArray[np.uint8],
        price_ticks: npt.NDArray[np.int64],
        size: npt.NDArray[np.int32],
        order_id: npt.NDArray[np.int64],
        *,
        continues: bool = False,
    ) -> None:
        """Hold six event columns and put the cursor at row 0; `continues`: the next
        columns carry on their last venue event (a watch does not end it there)."""
    def copy_market(self, other: VenueModel) -> None:
        """Take on the market of `other`: its public book, trading phase, queue sequence,
        tallies, counts, event columns and cursor, with none of its own orders, fills,
        marks or watch, so that replay() goes on from there as `other` would without its
        own orders. `other` is left as it is."""
    def replay(self, stop: int, stop_after_fill: bool = False, until_ns: int | None = None) -> int:
        """Apply rows from the cursor up to `stop` (and, with `until_ns`, no row stamped
        later; the rows must be in time order); return the new cursor."""
    def replay_watched(
        self, stop: int, stop_after_fill: bool = False, until_ns: int | None = None
    ) -> tuple[int, int, int, int | None, int, int | None, int]:
        """replay(), returning (cursor, fired, ts_ns of the last row applied, best bid, its
        size, best ask, its size): what a watched replay reads at each stop, in one call."""
    @property
    def row(self) -> int: ...
    @property
    def rows(self) -> int: ...
    def apply(
        self, ts_ns: int, action: str, side: str, price_ticks: int, size: int, order_id: int
    ) -> None:
        """Apply one venue action: 'A' add, 'C' cancel, 'M' modify, 'E' execute, 'X'
        aggressor fill, 'T' trade, 'R' clear, 'P' phase (its code the side: 'O' open, 'P'
        pre-open, 'Q' quoting, 'H' halted, 'C' closed)."""
    def place_limit(
        self, ts_ns: int, side: str, price_ticks: int, size: int, immediate: bool = False
    ) -> int: ...
    def place_order(
        self,
        ts_ns: int,
        side: str,
        price_ticks: int,
        size: int,
        tif: str = "GTC",
        post_only: bool = False,
    ) -> int:
        """Place a limit order with time in force 'GTC', 'IOC' or 'FOK'; return the resting
        id, NO_RESTING_ORDER, or ORDER_REFUSED (a post-only order that would take
        liquidity, a fill-or-kill order that cannot fill whole)."""
    def amend(
        self, ts_ns: int, order_id: int, price_ticks: int, remaining: int, post_only: bool = False
    ) -> str:
        """Amend a resting own order to a price and a size left to fill; return
        'kept_place', 'lost_place', 'refused' (post-only, would take liquidity) or
        'not_resting'."""
    def queue_of(self, order_id: int) -> tuple[int, int, int, int, bool] | None:
        """(order id, ts_ns, public size ahead, public size of its level, at best) of a
        resting own order, or None."""
    def watch(self, mask: int, depth_levels: int = 0, seen: VenueModel | None = None) -> None:
        """Make replay() also stop where a WATCH_* condition of `mask` changed, from the
        book as it stands, or as `seen` (another model) holds it (0: stop watching)."""
    def check_watch(self, ts_ns: int) -> int:
        """Check the watch now, as a replay does after a venue event; return the WATCH_*
        bits that fired (own places stamped ts_ns)."""
    @property
    def watch_mask(self) -> int: ...
    @property
    def fired(self) -> int:
        """WATCH_* bits that fired where the last replay() stopped."""
    def top(self) -> tuple[int | None, int, int | None, int]:
        """(best bid, its size, best ask, its size) of the public book."""
    def take_trades(self) -> list[tuple[int, str, int, int]]:
        """Trades noted by watched replays since the last call: (ts_ns, side, price, size)."""
    def take_queue_changes(self) -> list[tuple[int, int, int, int, bool]]:
        """Own orders whose watched place changed since the last call: (order id, ts_ns,
        ahead, level size, at best)."""
    def place_market(self, ts_ns: int, side: str, size: int) -> None: ...
    def cancel(self, order_id: int) -> bool: ...
    def take_fills(self) -> list[tuple[int, str, int, int, int, bool, str, bool]]:
        """Own fills since the last call: (order id, side, price, size, ts_ns, taker, rule,
        crossed_book)."""
    def best(self, side: str, include_own: bool = True) -> int | None: ...
    def depth(
        self, levels: int, include_own: bool = True
    ) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]: ...
    @property
    def crossed(self) -> bool: ...
    @property
    def phase(self) -> str:
        """The trading phase now: 'O' open, 'P' pre-open, 'Q' quoting, 'H' halted, 'C' closed."""
    @property
    def matching(self) -> bool: ...
    def own_orders(self) -> list[tuple[int, str, int, int, int]]:
        """Resting own orders: (order id, side, price, remaining, public size ahead)."""
    @property
    def own_order_count(self) -> int: ...
    @property
    def public_order_count(self) -> int: ...
    @property
    def position(self) -> int: ...
    @property
    def now_ns(self) -> int: ...
    def counts(self) -> dict[str, int]: ...
    def book_states(self) -> dict[str, Any]:
        """Events and ns the public book spent locked or crossed (and of them, while the
        venue was not matching), the first crossing, the first and last event times, gaps
        of at least GAP_NS (count and the longest three as (start ns, length ns)), steps
        back in time, and the trading phases: the phase now, the changes, the spans kept
        as (code, start ns, first event), and ns per phase of the spans ended (the
        current one runs from phase_since_ns)."""
    def marks(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """(times, best bid + best ask) at each change of the public sum."""
    def check_invariants(self) -> str: ...

def mbo_depths(
    action: np.ndarray,
    side: np.ndarray,
    price: np.ndarray,
    size: np.ndarray,
    order_id: np.ndarray,
    flags: np.ndarray,
    levels: int,
    last_flag: int,
    undefined_price: int,
) -> tuple[np.ndarray, np.ndarray]: ...

def queue_models() -> list[tuple[str, str, list[tuple[str, float, float, float, str]]]]:
    """The named queue models: (name, summary, [(parameter, default, above, at most,
    meaning)])."""

def resolve_queue_model(name: str, params: dict[str, float]) -> list[tuple[str, float]]:
    """The parameters of a queue model with their defaults filled in, as (name, value)
    pairs; ValueError naming the value and its range for an unknown model or a bad
    parameter."""

def derive_levels(
    ts_ns: np.ndarray,
    action: np.ndarray,
    side: np.ndarray,
    price_ticks: np.ndarray,
    size: np.ndarray,
    order_id: np.ndarray,
    *,
    depth: int,
    records: bool = False,
) -> dict[str, Any]:
    """The price-level feed of depth `depth` (0: every level) a venue would have published
    for six order-level event columns: a dict of the level rows' seven columns (the last
    the row each came from), counts, and with `records` the DBN MBP records."""

class LevelVenueModel:
    def __init__(
        self,
        *,
        queue_model: str = "risk-averse",
        queue_params: dict[str, float] = ...,
        feed_depth: int = 0,
        trade_through: bool = True,
        crossing: bool = True,
        taker_depletes: bool = True,
        record_marks: bool = False,
    ) -> None: ...
    def set_events(
        self,
        ts_ns: npt.NDArray[np.int64],
        action: npt.NDArray[np.uint8],
        side: npt.NDArray[np.uint8],
        price_ticks: npt.NDArray[np.int64],
        size: npt.NDArray[np.int32],
        order_id: npt.NDArray[np.int64],
        *,
        continues: bool = False,
    ) -> None:
        """Hold six event columns of level rows and put the cursor at row 0; `continues`:
        the next columns carry on their last venue event."""
    def replay(self, stop: int, stop_after_fill: bool = False, until_ns: int | None = None) -> int:
        """Apply rows from the cursor up to `stop` (and, with `until_ns`, no row stamped
        later; the rows must be in time order); return the new cursor."""
    def replay_watched(
        self, stop: int, stop_after_fill: bool = False, until_ns: int | None = None
    ) -> tuple[int, int, int, int | None, int, int | None, int]:
        """replay(), returning (cursor, fired, ts_ns of the last row applied, best bid, its
        size, best ask, its size)."""
    def place_order(
        self,
        ts_ns: int,
        side: str,
        price_ticks: int,
        size: int,
        tif: str = "GTC",
        post_only: bool = False,
    ) -> int:
        """As VenueModel.place_order."""
    def amend(
        self, ts_ns: int, order_id: int, price_ticks: int, remaining: int, post_only: bool = False
    ) -> str:
        """As VenueModel.amend."""
    def queue_of(self, order_id: int) -> tuple[int, int, int, int, bool] | None:
        """(order id, ts_ns, estimated size ahead rounded, public size of its level, at best)
        of a resting own order, or None."""
    def watch(self, mask: int, depth_levels: int = 0, seen: LevelVenueModel | None = None) -> None:
        """As VenueModel.watch, `seen` a LevelVenueModel."""
    def check_watch(self, ts_ns: int) -> int:
        """As VenueModel.check_watch."""
    @property
    def watch_mask(self) -> int: ...
    @property
    def fired(self) -> int: ...
    def top(self) -> tuple[int | None, int, int | None, int]:
        """(best bid, its size, best ask, its size) shown."""
    def take_trades(self) -> list[tuple[int, str, int, int]]:
        """Trades noted by watched replays since the last call: (ts_ns, side, price, size)."""
    def take_queue_changes(self) -> list[tuple[int, int, int, int, bool]]:
        """Own orders whose watched place changed since the last call: (order id, ts_ns,
        ahead, level size, at best)."""
    @property
    def row(self) -> int: ...
    @property
    def rows(self) -> int: ...
    def apply(
        self, ts_ns: int, action: str, side: str, price_ticks: int, size: int, order_id: int
    ) -> None:
        """Apply one level action: 'L' level (side, price now hold size), 'V' out of view,
        'T' trade (side: the resting side), 'R' clear, 'P' phase (its code the side)."""
    def place_limit(
        self, ts_ns: int, side: str, price_ticks: int, size: int, immediate: bool = False
    ) -> int: ...
    def place_market(self, ts_ns: int, side: str, size: int) -> None: ...
    def cancel(self, order_id: int) -> bool: ...
    def take_fills(self) -> list[tuple[int, str, int, int, int, bool, str, bool]]:
        """Own fills since the last call: (order id, side, price, size, ts_ns, taker, rule,
        crossed_book)."""
    def best(self, side: str, include_own: bool = True) -> int | None: ...
    def depth(
        self, levels: int, include_own: bool = True
    ) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]: ...
    @property
    def crossed(self) -> bool: ...
    @property
    def phase(self) -> str:
        """The trading phase now: 'O' open, 'P' pre-open, 'Q' quoting, 'H' halted, 'C' closed."""
    @property
    def matching(self) -> bool: ...
    def own_orders(self) -> list[tuple[int, str, int, int, int]]:
        """Resting own orders: (order id, side, price, remaining, estimated size ahead,
        rounded)."""
    def own_ahead(self) -> list[tuple[int, float]]:
        """Resting own orders' estimated size ahead as it is: (order id, size ahead)."""
    @property
    def own_order_count(self) -> int: ...
    @property
    def public_order_count(self) -> int:
        """Levels shown (the feed shows levels, not orders)."""
    @property
    def position(self) -> int: ...
    @property
    def now_ns(self) -> int: ...
    @property
    def queue_model(self) -> str: ...
    @property
    def queue_params(self) -> list[tuple[str, float]]: ...
    @property
    def feed_depth(self) -> int: ...
    def counts(self) -> dict[str, int]: ...
    def book_states(self) -> dict[str, Any]:
        """As VenueModel.book_states."""
    def marks(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """(times, best bid + best ask) at each change of the public sum."""
    def check_invariants(self) -> str: ...
