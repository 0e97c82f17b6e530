"""The shadow-order check, and the venue patterns it was made to catch: in DBN an order moved
through the book that trades as the aggressor, a crossed pre-open and its uncross, an
execution beyond an iceberg's shown size; the halt and reopening call of ITCH and LOBSTER.

Each fixture is read by its loader and checked twice: as converted now, and as the
conversion was before the loaders knew the pattern (an aggressor's fill an execution, no
phase rows), so that the check is seen to fail before and to pass after; with a strategy,
the fills with and without it."""

from __future__ import annotations

import itertools
from pathlib import Path

import numpy as np
import pytest

from fixtures.driver_helpers import Scripted, buy, sell
from fixtures.fixture_files import (
    ES_FILE,
    LOBSTER_STEM,
    itch_message,
    mbo,
    needs_shared_data,
    records,
    write_lobster,
    write_lobster_levels,
)
from mbo_replay import load_dbn, load_itch, load_lobster, replay
from mbo_replay.checks import shadow_check
from mbo_replay.cli import main
from mbo_replay.loaders.events import AGGRESSOR_FILL, EXECUTE, PHASE, EventColumns
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.quality import assess
from mbo_replay.strategies import JoinBestBid, QuoteAroundMid
from mbo_replay.venue import FillModel

EVERY_FILL_MODEL = [FillModel(*rules) for rules in itertools.product([True, False], repeat=4)]
MODEL_IDS = [
    "-".join(
        name for name, on in zip(("tt", "cross", "deplete", "hidden"), rules, strict=True) if on
    )
    or "none"
    for rules in itertools.product([True, False], repeat=4)
]


def before_the_fix(cols: EventColumns) -> tuple[np.ndarray, ...]:
    """The columns as converted before aggressor fills and phases were known: an aggressor's
    fill was an execute of its order, and no phase row was made."""
    ts, action, side, price, size, order_id = cols.columns()
    action = np.where(action == AGGRESSOR_FILL, EXECUTE, action).astype(np.uint8)
    kept = action != PHASE
    return tuple(np.ascontiguousarray(c[kept]) for c in (ts, action, side, price, size, order_id))


def write_records(path: Path, rows: list[dict], ts: dict[int, int] | None = None) -> Path:
    """A DBN file of ``rows`` (record i received at 1000 + i, unless ``ts`` says otherwise)."""
    import struct

    import zstandard

    from fixtures.fixture_files import dbn_bytes

    recs = records(rows)
    for i, t in (ts or {}).items():
        recs[i]["ts_recv"] = t
    data = dbn_bytes(recs)
    cut = 8 + struct.unpack_from("<I", data, 4)[0]
    compressor = zstandard.ZstdCompressor()
    path.write_bytes(compressor.compress(data[:cut]) + compressor.compress(data[cut:]))
    return path


def early_and_late(columns: object, model: FillModel | None = None) -> tuple[int, int]:
    check = shadow_check(columns, model, sample=None)
    return len(check.early), len(check.late)


# ---- DBN: an order moved through the book trades as the aggressor --------------------

# Bid X (4 at 102.25) behind bid V, bid W above it, asks Y and Z at 103. X is moved up
# through the book and trades 4 at 103 as the aggressor: CME sends the trade and the
# aggressor's own fill under X's id, the fills of Y and Z, then X leaving its old level.
AGGRESSOR_RECORDS = [
    mbo("A", "B", "102.25", 2, 1),  # V
    mbo("A", "B", "102.25", 4, 2),  # X
    mbo("A", "B", "102.50", 1, 3),  # W
    mbo("A", "A", "103.00", 3, 4),  # Y
    mbo("A", "A", "103.00", 1, 5),  # Z
    mbo("T", "B", "103.00", 4, 2, flags=0),
    mbo("F", "B", "103.00", 4, 2, flags=0),  # the aggressor's own fill
    mbo("F", "A", "103.00", 3, 4, flags=0),
    mbo("F", "A", "103.00", 1, 5, flags=0),
    mbo("C", "B", "102.25", 4, 2, flags=0),  # X leaves at its old price
    mbo("C", "A", "103.00", 3, 4, flags=0),
    mbo("C", "A", "103.00", 1, 5),
    # later a seller hits W, then V
    mbo("T", "A", "102.25", 3, 99, flags=0),
    mbo("F", "B", "102.50", 1, 3, flags=0),
    mbo("F", "B", "102.25", 2, 1, flags=0),
    mbo("C", "B", "102.50", 1, 3, flags=0),
    mbo("C", "B", "102.25", 2, 1),
]


@pytest.fixture
def aggressor_day(tmp_path: Path) -> EventColumns:
    return load_dbn(
        write_records(tmp_path / "aggressor.dbn.zst", AGGRESSOR_RECORDS), tick_size="0.25"
    )


def test_an_aggressor_fill_is_its_own_row_stamped_with_the_fill(aggressor_day) -> None:
    rows = [
        (chr(a), o, int(t))
        for a, o, t in zip(
            *(aggressor_day.action, aggressor_day.order_id, aggressor_day.ts_ns), strict=True
        )
        if chr(a) in "EX"
    ]
    # Each at its order's Cancel, stamped with its fill record's time (1000 + record).
    assert rows == [("X", 2, 1006), ("E", 4, 1007), ("E", 5, 1008), ("E", 3, 1013), ("E", 1, 1014)]
    assert aggressor_day.counts["aggressor_fills"] == 1


def test_an_aggressor_fills_no_own_order_at_its_old_place(aggressor_day) -> None:
    # An own bid above every public bid: only the seller that later hits W trades through it.
    strategy = Scripted(start=buy(411))  # 102.75
    now = replay(aggressor_day, strategy).fills
    before = replay(before_the_fix(aggressor_day), Scripted(start=buy(411))).fills
    assert [(f.ts_ns, f.rule) for f in now] == [(1013, "trade_through")]
    assert [(f.ts_ns, f.rule) for f in before] == [(1006, "trade_through")]  # the aggressor's


def test_shadow_check_fails_the_aggressor_as_an_execution_and_passes_it_now(aggressor_day) -> None:
    assert early_and_late(aggressor_day) == (0, 0)
    check = shadow_check(before_the_fix(aggressor_day), sample=None)
    # The shadows behind V (ahead of X at 102.25) and behind W (above X) filled at X's row.
    assert sorted(s.order_id for s in check.early) == [1, 3]
    assert {s.rule for s in check.early} == {"execution_ahead", "trade_through"}


# ---- DBN: a crossed pre-open and its uncross -----------------------------------------

PRE_OPEN_RECORDS = [
    mbo("A", "A", "101.00", 2, 1),
    mbo("A", "B", "99.00", 2, 2),
    mbo("A", "B", "102.00", 3, 3),  # through the ask: a book that crosses is not matching
    mbo("A", "A", "100.50", 1, 4),
    # the uncross: a trade without an aggressor side, every order at one price
    mbo("T", "N", "101.00", 3, 0, flags=0),
    mbo("F", "A", "101.00", 2, 1, flags=0),
    mbo("F", "A", "101.00", 1, 4, flags=0),  # not its own price, yet a resting fill
    mbo("F", "B", "101.00", 3, 3, flags=0),
    mbo("C", "A", "101.00", 2, 1, flags=0),
    mbo("C", "A", "100.50", 1, 4, flags=0),
    mbo("C", "B", "102.00", 3, 3),
    # continuous trading: an ask added and lifted in part
    mbo("A", "A", "101.25", 2, 5),
    mbo("T", "B", "101.25", 1, 98, flags=0),
    mbo("F", "A", "101.25", 1, 5, flags=0),
    mbo("M", "A", "101.25", 1, 5),
]
UNCROSS_NS = 1_004  # the uncross's records arrive in one packet


@pytest.fixture
def pre_open_day(tmp_path: Path) -> EventColumns:
    stamps = {i: UNCROSS_NS for i in range(4, 11)}
    path = write_records(tmp_path / "pre_open.dbn.zst", PRE_OPEN_RECORDS, stamps)
    return load_dbn(path, tick_size="0.25")


def test_a_book_crossed_before_the_first_trade_is_a_pre_open(pre_open_day) -> None:
    assert (chr(pre_open_day.action[0]), chr(pre_open_day.side[0])) == ("P", "P")
    assert pre_open_day.record_index[0] == 0
    assert pre_open_day.counts["inferred_pre_opens"] == 1
    assert "aggressor_fills" not in pre_open_day.counts  # the uncross fills are resting ones
    quality = assess(pre_open_day)
    assert [code for code, _, _ in quality.phase_spans] == ["P", "O"]
    assert quality.phase_spans[1][1] == UNCROSS_NS
    assert "phases          2 changes: pre-open " in quality.format()
    assert quality.crossed_events == quality.crossed_events_not_matching > 0
    assert not any("crossed after" in w for w in quality.warnings)


def test_nothing_fills_in_the_pre_open_and_join_bid_waits_for_the_uncross(pre_open_day) -> None:
    # An own ask through which a public bid arrives in the pre-open.
    now = replay(pre_open_day, Scripted(start=sell(406))).fills  # 101.50
    before = replay(before_the_fix(pre_open_day), Scripted(start=sell(406))).fills
    assert now == ()
    assert [(f.ts_ns, f.rule, f.crossed_book) for f in before] == [(1002, "crossing", True)]
    orders = replay(pre_open_day, JoinBestBid(timer_ns=1)).orders
    assert orders and min(o.sent_ns for o in orders) >= UNCROSS_NS


def test_shadow_check_fails_the_pre_open_without_its_phase_and_passes_it_now(pre_open_day) -> None:
    for model in EVERY_FILL_MODEL:
        assert early_and_late(pre_open_day, model)[0] == 0
    check = shadow_check(before_the_fix(pre_open_day), sample=None)
    # Behind the ask a bid crossed (a crossing fill), behind that bid and behind the ask
    # added under it (each took what the crossed book offered).
    assert sorted((s.order_id, s.rule) for s in check.early) == [
        (1, "crossing"),
        (3, "taker"),
        (4, "taker"),
    ]


# ---- DBN: an execution beyond an iceberg's shown size --------------------------------

ICEBERG_RECORDS = [
    mbo("A", "A", "101.00", 2, 1),  # Y shows 2 of more
    mbo("A", "A", "101.00", 3, 2),  # U, behind it
    mbo("T", "B", "101.00", 3, 77, flags=0),  # a buyer takes Y's 2 and 1 of its reserve
    mbo("F", "A", "101.00", 3, 1, flags=0),
    mbo("M", "A", "101.00", 2, 1),  # Y refilled, at the back
    mbo("T", "B", "101.00", 2, 78, flags=0),
    mbo("F", "A", "101.00", 2, 2, flags=0),
    mbo("M", "A", "101.00", 1, 2),
]


@pytest.fixture
def iceberg_day(tmp_path: Path) -> EventColumns:
    return load_dbn(write_records(tmp_path / "iceberg.dbn.zst", ICEBERG_RECORDS), tick_size="0.25")


def test_an_execution_beyond_the_shown_size_is_passed_whole(iceberg_day) -> None:
    rows = [
        (chr(a), int(z), int(o))
        for a, z, o in zip(iceberg_day.action, iceberg_day.size, iceberg_day.order_id, strict=True)
    ]
    # Y's 3 in one execute; its refill an add at the back; U's fill leaves it the 1 the
    # Modify gives.
    assert rows == [("A", 2, 1), ("A", 3, 2), ("E", 3, 1), ("A", 2, 1), ("E", 2, 2)]


def test_the_excess_reaches_the_own_order_right_behind(iceberg_day) -> None:
    # An own ask joins behind Y at the start (after the rows at its time: Y's add).
    with_rule = replay(iceberg_day, Scripted(start=sell(404))).fills
    without = replay(
        iceberg_day, Scripted(start=sell(404)), fill_model=FillModel(hidden_quantity=False)
    ).fills
    assert [(f.ts_ns, f.rule) for f in with_rule] == [(1003, "hidden_quantity")]
    assert [(f.ts_ns, f.rule) for f in without] == [(1006, "execution_ahead")]  # U's, later


def test_shadow_check_finds_the_shadow_late_without_the_rule(iceberg_day) -> None:
    assert early_and_late(iceberg_day) == (0, 0)
    check = shadow_check(iceberg_day, FillModel(hidden_quantity=False), sample=None)
    assert [(s.order_id, s.due_reason, s.filled_row) for s in check.late] == [
        (1, "the order ahead was executed beyond its shown size", None)  # not by then
    ]


# ---- ITCH and LOBSTER: a halt, a reopening call and its cross ------------------------


def _itch_halt(path: Path) -> Path:
    m = itch_message
    path.write_bytes(
        b"".join(
            [
                m("R", 13, 0, "AAPL"),
                m("S", 0, 1_000, "S"),  # start of system hours
                m("H", 13, 2_000, "AAPL", "T"),
                m("A", 13, 3_000, 1, "S", 2, "AAPL", 1_010_000),
                m("A", 13, 4_000, 2, "B", 2, "AAPL", 990_000),
                m("H", 13, 5_000, "AAPL", "H"),  # halted
                m("H", 13, 6_000, "AAPL", "Q"),  # quotation only: the reopening call
                m("A", 13, 7_000, 3, "B", 3, "AAPL", 1_020_000),  # through the ask
                m("C", 13, 8_000, 1, 2, 10, "N", 1_015_000),  # the halt cross
                m("C", 13, 8_000, 3, 2, 10, "N", 1_015_000),
                m("H", 13, 9_000, "AAPL", "T"),
                m("E", 13, 10_000, 3, 1, 11),
                m("S", 0, 11_000, "E"),  # end of system hours
            ]
        )
    )
    return path


def _lobster_halt(folder: Path) -> Path:
    messages, _ = write_lobster(
        folder,
        [
            "34200.1,1,1,2,1010000,-1",
            "34200.2,1,2,2,990000,1",
            "34200.3,7,0,0,-1,-1",  # halted
            "34200.4,7,0,0,0,-1",  # quoting resumes
            "34200.5,1,3,3,1020000,1",  # through the ask
            "34200.6,4,1,2,1015000,-1",  # the halt cross
            "34200.6,4,3,2,1015000,1",
            "34200.7,7,0,0,1,-1",  # trading resumes
            "34200.8,4,3,1,1020000,1",
        ],
    )
    return messages


@pytest.fixture
def itch_halt_day(tmp_path: Path) -> EventColumns:
    return load_itch(_itch_halt(tmp_path / "halt.itch"), tick_size="0.01")


@pytest.fixture
def lobster_halt_day(tmp_path: Path) -> EventColumns:
    return load_lobster(_lobster_halt(tmp_path), tick_size="0.01")


@pytest.fixture(params=["itch_halt_day", "lobster_halt_day"])
def halt_day(request) -> EventColumns:
    return request.getfixturevalue(request.param)


def test_halts_and_reopening_calls_become_phase_rows(halt_day) -> None:
    phases = [chr(s) for a, s in zip(halt_day.action, halt_day.side, strict=True) if a == PHASE]
    closing = ["C"] if halt_day.source.endswith(".itch") else []
    assert phases[-3 - len(closing) :] == ["H", "Q", "O", *closing]


def test_nothing_fills_while_halted_or_quoting(halt_day) -> None:
    now = replay(halt_day, Scripted(start=sell(10_150))).fills
    before = replay(before_the_fix(halt_day), Scripted(start=sell(10_150))).fills
    assert now == ()
    assert [f.rule for f in before] == ["crossing"]  # the bid added in the call


def test_shadow_check_fails_a_halt_without_its_phases_and_passes_it_now(halt_day) -> None:
    for model in EVERY_FILL_MODEL:
        assert early_and_late(halt_day, model)[0] == 0
    check = shadow_check(before_the_fix(halt_day), sample=None)
    assert sorted((s.order_id, s.rule) for s in check.early) == [(1, "crossing"), (3, "taker")]


# ---- Every real sample and generated day, every fill model ---------------------------


def _samples(tmp_path: Path) -> dict[str, EventColumns]:
    message = Path(LOBSTER_STEM + "message_10.csv")
    cut = write_lobster_levels(tmp_path, 2)
    return {
        "ES DBN": load_dbn(ES_FILE),
        "AAPL LOBSTER": load_lobster(message, Path(LOBSTER_STEM + "orderbook_10.csv")),
        "AAPL LOBSTER, 2 levels": load_lobster(*cut),
        "AAPL LOBSTER, no orderbook": load_lobster(message),
    }


@needs_shared_data
def test_no_shadow_fills_early_on_the_shared_samples(tmp_path: Path) -> None:
    for name, columns in _samples(tmp_path).items():
        for model, model_name in zip(EVERY_FILL_MODEL, MODEL_IDS, strict=True):
            check = shadow_check(columns, model, sample=None)
            assert check.checked > 0 and not check.early, (name, model_name, check.format())


@pytest.mark.parametrize("seed", [7, 11], ids=["seed-7", "seed-11"])
@pytest.mark.parametrize("model", EVERY_FILL_MODEL, ids=MODEL_IDS)
def test_no_shadow_fills_early_on_generated_days(seed: int, model: FillModel) -> None:
    check = shadow_check(synthetic_day(seed, 20_000), model, sample=300)
    assert check.checked == 300 and not check.early, check.format()
    if model.trade_through and model.hidden_quantity:
        assert not check.late, check.format()


@pytest.mark.parametrize(
    "day",
    ["pre_open_day", "aggressor_day", "iceberg_day", "itch_halt_day", "lobster_halt_day"],
    ids=str,
)
def test_no_own_fill_while_the_venue_is_not_matching(day: str, request) -> None:
    columns = request.getfixturevalue(day)
    quality = assess(columns)
    spans = quality.phase_spans or (("O", 0, 0),)
    for strategy in (
        QuoteAroundMid(timer_ns=1),
        JoinBestBid(timer_ns=1),
        Scripted(start=buy(10**6)),
    ):
        for fill in replay(columns, strategy).fills:
            phase = [code for code, start, _ in spans if start <= fill.ts_ns][-1]
            assert phase == "O", (day, fill)


# ---- The command line ----------------------------------------------------------------


def test_check_shadow_passes_and_names_the_rows_of_what_fails(tmp_path: Path, capsys) -> None:
    path = write_records(tmp_path / "aggressor.dbn.zst", AGGRESSOR_RECORDS)
    assert main(["check", "shadow", str(path), "--format", "dbn", "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert "filled early    0 (before the order ahead of it: must be 0)" in out
    # A LOBSTER file whose book crosses while it matches: an ask is crossed by a bid (a
    # crossing fill of the shadow behind it), then executed.
    messages, _ = write_lobster(
        tmp_path,
        ["34200.1,1,1,2,1010000,-1", "34200.2,1,2,3,1020000,1", "34200.3,4,1,2,1010000,-1"],
        name="BAD_2024-01-02_34200000_57600000",
    )
    argv = ["check", "shadow", str(messages), "--format", "lobster", "--no-progress"]
    assert main([*argv, "--no-trade-through", "--all"]) == 1
    out = capsys.readouterr().out
    assert "fill model: trade-through off" in out
    assert "filled early    1 (before the order ahead of it: must be 0)" in out
    assert (
        "early           behind order 1 (ask 101) added at row 0 (record 0) 2024-01-02 "
        "09:30:00.100000000 EST, first executed at row 2 (record 2) 2024-01-02 "
        "09:30:00.300000000 EST: filled at row 1 (record 1) 2024-01-02 09:30:00.200000000 EST "
        "by crossing" in out
    )
    with pytest.raises(SystemExit) as usage:
        main([*argv, "--chunk-events", "10"])
    assert usage.value.code == 2
    assert "--chunk-events does not apply" in capsys.readouterr().err
