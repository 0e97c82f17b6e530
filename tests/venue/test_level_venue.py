"""The level venue model through the Python module: each queue model against a plain
reference of one own order's queue place on table cases; the level feed derived from
order-level columns equal to the venue model's book after every event (shared samples, a
generated day, random streams at any int64 price); queue models and their parameters
refused before anything runs."""

from __future__ import annotations

import math
from dataclasses import dataclass
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from fixtures.fixture_files import ES_FILE, LOBSTER_STEM, needs_shared_data
from mbo_replay import _venue, load_dbn, load_lobster
from mbo_replay.loaders.events import EventColumns, make_columns
from mbo_replay.loaders.level_feed import derive_levels
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.venue import QueueModel, new_level_venue, new_venue, replay_public

# ---- a plain reference: one own bid at one level ----------------------------------------


@dataclass
class ReferenceQueue:
    """One own bid of ``remaining`` at a level: its estimated size ahead, the level's size,
    and what traded there since it last fell, as the rules are written down."""

    model: QueueModel
    level: int
    ahead: float
    remaining: int
    traded: int = 0

    def behind_share(self, ahead: float, behind: float) -> float:
        name, params = self.model.name, self.model.params
        if name == "risk-averse":
            return 1.0
        f = (
            (lambda x: x ** params["n"])
            if name == "power"
            else (lambda x: math.log(1 + x / params["scale"]))
        )
        back, front = f(max(behind, 0.0)), f(max(ahead, 0.0))
        if back == 0:
            return 1.0 if front == 0 else 0.0
        return back / (front + back)

    def trade(self, volume: int) -> int:
        """A trade of ``volume`` at the level: the lots that passed the size ahead fill."""
        filled = (
            min(self.remaining, math.floor(volume - self.ahead + 1e-9))
            if volume > self.ahead
            else 0
        )
        filled = max(filled, 0)
        self.remaining -= filled
        self.ahead = max(0.0, self.ahead - volume)
        self.traded = min(self.traded + volume, self.level)
        return filled

    def set_level(self, size: int) -> None:
        if size < self.level:
            fall = self.level - size
            netted = min(fall, self.traded)
            self.traded -= netted
            cancelled = fall - netted
            before = self.level - netted
            ahead = min(self.ahead, before)
            if cancelled:
                behind = max(0.0, before - ahead)
                p = self.behind_share(ahead, behind)
                ahead = max(0.0, ahead - max((1 - p) * cancelled, cancelled - behind))
            self.ahead = min(ahead, size)
            self.traded = min(self.traded, size)
        self.level = size


# Scripts at bid 100: ("L", size) a level row, ("T", size) a trade, starting from a level of
# 10 with our order of 3 joined behind it.
SCRIPTS = {
    "churn behind": [("L", 30), ("L", 20), ("L", 25), ("L", 12), ("T", 5), ("T", 9)],
    "trades netted": [("L", 20), ("T", 4), ("L", 16), ("L", 10), ("T", 7), ("T", 3)],
    "level below ours": [("L", 40), ("L", 6), ("L", 30), ("T", 6), ("T", 2), ("T", 2)],
    "falls in steps": [("L", 50), ("T", 8), ("L", 45), ("L", 42), ("L", 30), ("T", 20), ("T", 9)],
    "emptied": [("L", 15), ("L", 0), ("L", 7), ("T", 1), ("T", 1), ("T", 1)],
}
MODELS = [
    QueueModel("risk-averse"),
    QueueModel("power", {"n": 1}),
    QueueModel("power", {"n": 2}),
    QueueModel("power", {"n": 0.5}),
    QueueModel("log", {"scale": 1}),
    QueueModel("log", {"scale": 50}),
]


@pytest.mark.parametrize("script", list(SCRIPTS), ids=list(SCRIPTS))
@pytest.mark.parametrize("model", MODELS, ids=[m.describe() for m in MODELS])
def test_queue_models_follow_the_reference(model: QueueModel, script: str) -> None:
    venue = new_level_venue(model)
    venue.apply(1, "L", "B", 100, 10, 0)
    own = venue.place_limit(2, "B", 100, 3)
    reference = ReferenceQueue(model, level=10, ahead=10.0, remaining=3)
    for ts, (kind, size) in enumerate(SCRIPTS[script], start=3):
        venue.apply(ts, kind, "B", 100, size, 0)
        expected = reference.trade(size) if kind == "T" else reference.set_level(size)
        fills = venue.take_fills()
        assert sum(f[3] for f in fills) == (expected or 0), f"row {ts}"
        ahead = dict(venue.own_ahead()).get(own)
        if reference.remaining:
            assert ahead == pytest.approx(reference.ahead, abs=1e-9), f"row {ts}"
        assert venue.check_invariants() == ""


def test_queue_models_refuse_bad_names_and_parameters() -> None:
    cases = {
        ("fifo", ()): "unknown queue model 'fifo' (expected one of risk-averse, power, log)",
        ("power", (("n", 0.0),)): "queue model power: n must be greater than 0 and at most 100, "
        "got 0",
        ("log", (("n", 1.0),)): "queue model log has no parameter 'n' (its parameters: scale)",
    }
    for (name, params), message in cases.items():
        with pytest.raises(ValueError) as error:
            QueueModel(name, dict(params))
        assert str(error.value) == message
    assert QueueModel("power").params == {"n": 2.0}
    assert QueueModel("log", {"scale": 3}).describe() == "log (scale=3)"


# ---- the derived feed against the venue model's book -----------------------------------


def assert_levels_follow_the_book(columns: EventColumns, depth: int) -> None:
    """After every order-level row, the level model fed the rows derived up to it shows the
    venue model's book (its best `depth` levels; every level for 0) and the same phase."""
    derived = _venue.derive_levels(*columns.columns(), depth=depth)["columns"]
    venue = new_venue()
    levels = new_level_venue(feed_depth=depth)
    levels.set_events(*derived[:6])
    # The derived rows up to each order-level row: those whose source row is at most it.
    upto = np.searchsorted(derived[6], np.arange(len(columns)), "right")
    shown = depth or 1_000
    ts, action, side, price, size, order_id = columns.columns()
    for i in range(len(columns)):
        venue.apply(
            int(ts[i]), chr(action[i]), chr(side[i]), int(price[i]), int(size[i]), int(order_id[i])
        )
        levels.replay(int(upto[i]))
        assert levels.depth(shown, False) == venue.depth(shown, False), f"after row {i}"
        assert levels.phase == venue.phase, f"after row {i}"


@needs_shared_data
@pytest.mark.parametrize("depth", [10, 1, 0], ids=["mbp10", "mbp1", "all"])
@pytest.mark.parametrize("sample", ["dbn", "lobster"], ids=["es-dbn", "aapl-lobster"])
def test_derived_feed_is_the_books_levels_on_the_samples(sample: str, depth: int) -> None:
    columns = (
        load_dbn(ES_FILE)
        if sample == "dbn"
        else load_lobster(LOBSTER_STEM + "message_10.csv", LOBSTER_STEM + "orderbook_10.csv")
    )
    assert_levels_follow_the_book(columns, depth)


@pytest.mark.parametrize("depth", [10, 1, 0], ids=["mbp10", "mbp1", "all"])
def test_derived_feed_is_the_books_levels_on_a_generated_day(depth: int) -> None:
    assert_levels_follow_the_book(synthetic_day(5, 6_000), depth)


INT64_MAX = 2**63 - 1
actions = st.lists(
    st.tuples(
        st.sampled_from("AAACCMEXTRP"),
        st.sampled_from("BA"),
        st.sampled_from([-(2**63), -7, 0, 1, 2, 3, 2**40, INT64_MAX - 1, INT64_MAX]),
        st.integers(-1, 6),
        st.integers(1, 8),
    ),
    max_size=80,
)


@settings(max_examples=120, deadline=None)
@given(actions, st.sampled_from([0, 1, 2, 10]))
def test_derived_feed_is_the_books_levels_at_any_price(rows: list, depth: int) -> None:
    ts = np.arange(len(rows), dtype=np.longlong)
    action = np.array([ord(r[0]) for r in rows], dtype=np.uint8)
    side = np.array([ord("O") if r[0] == "P" else ord(r[1]) for r in rows], dtype=np.uint8)
    price = np.array([r[2] for r in rows], dtype=np.longlong)
    size = np.array([r[3] for r in rows], dtype=np.intc)
    order_id = np.array([r[4] for r in rows], dtype=np.longlong)
    columns = make_columns(
        {
            "ts_ns": ts,
            "action": action,
            "side": side,
            "price_ticks": price,
            "size": size,
            "order_id": order_id,
            "record_index": np.arange(len(rows)),
        },
        tick_size=Decimal(1),
        source="random",
    )
    assert_levels_follow_the_book(columns, depth)
    assert replay_public(derive_levels(columns, depth)).check_invariants() == ""
