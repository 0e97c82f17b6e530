"""Money: instruments in currency (multiplier, currency, tick value; from DBN definition
files or given), fee models, and PnL, fees and turnover in currency."""

from __future__ import annotations

from decimal import Decimal
from pathlib import Path

import pytest

from fixtures.driver_helpers import Scripted, buy, columns, sell
from fixtures.fixture_files import (
    ES_FILE,
    INSTRUMENT,
    definition_record,
    mbo,
    needs_shared_data,
    write_dbn,
    write_definitions,
)
from mbo_replay.cli import main
from mbo_replay.driver import (
    FeeSum,
    FeeTier,
    FillCharge,
    Instrument,
    NotionalFee,
    PerOrderFee,
    PerUnitFee,
    TieredFee,
    replay,
)
from mbo_replay.errors import DataFormatError
from mbo_replay.loaders.dbn_definitions import instrument_for, read_definitions

# Buy 2 at the ask of 101 at once, sell 2 into the bid of 100 at t=100 (a round trip of
# one tick), then a two-sided book at 100/102.
ROUND_TRIP = columns(
    (0, "A", "A", 101, 5, 1),
    (0, "A", "B", 100, 5, 2),
    (200, "A", "A", 102, 1, 3),
)


def round_trip(**settings: object):
    strategy = Scripted(start=buy(101, 2, "IOC"), timer_ns=100, at={100: sell(100, 2, "IOC")})
    return replay(ROUND_TRIP, strategy, tick_size="0.25", **settings)


def test_pnl_fees_and_turnover_are_in_currency():
    points = round_trip()
    dollars = round_trip(instrument=Instrument(multiplier=50, currency="USD"), taker_fee=1.25)
    # One tick lost on 2: 0.25 x 2 price units; 12.50 USD a tick of one contract.
    assert points.summary.gross_pnl == pytest.approx(-0.5)
    assert dollars.summary.gross_pnl == pytest.approx(-25.0)
    assert dollars.summary.fees == pytest.approx(4 * 1.25)
    assert dollars.summary.net_pnl == pytest.approx(-30.0)
    assert dollars.summary.turnover == pytest.approx((101 + 100) * 2 * 12.5)
    assert (dollars.tick_value, dollars.currency) == (12.5, "USD")
    assert "gross -25.00 USD, fees 5.00 USD, net -30.00 USD" in dollars.summary.format()
    assert dollars.pnl_curve().pnl[-1] == pytest.approx(-30.0)


@pytest.mark.parametrize(
    ("model", "charges"),
    [
        (PerUnitFee(maker=-0.2, taker=0.5), [-0.4, 1.5, 0.5]),
        (PerOrderFee(2.0), [2.0, 0.0, 2.0]),
        (NotionalFee(maker_rate=-0.0001, taker_rate=0.0002), [-0.02, 0.12, 0.02]),
        (TieredFee([FeeTier(0, 0.1, 1.0), FeeTier(3, 0.0, 0.5)]), [0.2, 3.0, 0.5]),
        (TieredFee([FeeTier(0, 0.1, 1.0), FeeTier(3, 0.0, 0.5)], start_volume=10), [0.0, 1.5, 0.5]),
        (FeeSum(PerUnitFee(taker=0.5), PerOrderFee(1.0)), [1.0, 1.5, 1.5]),
    ],
    ids=["per-unit-with-rebate", "per-order", "notional", "tiered", "tiered-from-a-volume", "sum"],
)
def test_fee_models(model, charges):
    fills = [
        FillCharge("maker", 2, 100, 200.0, True, 0),
        FillCharge("taker", 3, 200, 600.0, False, 2),
        FillCharge("taker", 1, 100, 100.0, True, 5),
    ]
    assert [model.fee(fill) for fill in fills] == pytest.approx(charges)


def test_a_fee_model_prices_each_fill_of_a_replay():
    run = round_trip(
        fees=FeeSum(PerOrderFee(1.0), NotionalFee(taker_rate=0.001)),
        instrument=Instrument(multiplier=50, currency="USD"),
    )
    # Each order's first fill pays the order fee; notional: price x 2 x 12.50 USD.
    assert [f.fee for f in run.fills] == pytest.approx(
        [1 + 101 * 2 * 12.5 * 0.001, 1 + 100 * 2 * 12.5 * 0.001]
    )


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        (
            {"fees": PerOrderFee(1.0), "maker_fee": 0.1},
            "give fees (a FeeModel) or maker_fee/taker_fee, not both",
        ),
        ({"fees": 1.0}, "fees must be a FeeModel, got 1.0"),
        ({"instrument": 50}, "instrument must be an Instrument, got 50"),
    ],
    ids=["both-fee-kinds", "fees-not-a-model", "instrument-not-one"],
)
def test_bad_money_settings_are_refused(settings, message):
    with pytest.raises(ValueError) as caught:
        round_trip(**settings)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("terms", "message"),
    [
        ({"multiplier": 0}, "the contract multiplier must be a positive number, got 0"),
        ({"multiplier": "x"}, "the contract multiplier must be a positive number, got 'x'"),
        (
            {"multiplier": float("inf")},
            "the contract multiplier must be a positive number, got inf",
        ),
        ({"currency": "us dollars"}, "the currency must be a code such as USD, got 'us dollars'"),
    ],
    ids=["zero", "text", "infinite", "currency-words"],
)
def test_bad_instrument_terms_are_refused(terms, message):
    with pytest.raises(ValueError) as caught:
        Instrument(**terms)
    assert str(caught.value) == message


@pytest.mark.parametrize("version", [1, 2, 3], ids=lambda v: f"v{v}")
def test_definitions_are_read_in_every_dbn_version(tmp_path: Path, version: int):
    path = write_definitions(
        tmp_path / "defs.dbn.zst",
        [
            definition_record(version=version),
            definition_record(
                version=version,
                instrument_id=7,
                symbol="AAPL",
                tick="0.01",
                unit_qty=None,
                contract_multiplier=100,
            ),
            definition_record(version=version, instrument_id=8, symbol="X", unit_qty=None),
        ],
        version=version,
    )
    found = read_definitions(path)
    assert found[INSTRUMENT] == Instrument(
        multiplier=Decimal(50),
        currency="USD",
        symbol="ESM4",
        instrument_id=INSTRUMENT,
        tick_size=Decimal("0.25"),
    )
    assert (found[7].multiplier, found[7].tick_size) == (Decimal(100), Decimal("0.01"))
    assert found[8].multiplier == Decimal(1)
    assert instrument_for(found, instrument_id=None, symbol="AAPL", source="f").instrument_id == 7


def test_definitions_that_miss_the_instrument_say_so(tmp_path: Path):
    path = write_definitions(
        tmp_path / "defs.dbn.zst", [definition_record(instrument_id=9, symbol="NQM4")]
    )
    with pytest.raises(ValueError) as caught:
        instrument_for(
            read_definitions(path), instrument_id=INSTRUMENT, symbol="ESM4", source="defs"
        )
    assert str(caught.value) == (
        "definitions file 'defs' does not define the replayed instrument 5602 symbol 'ESM4' "
        "(it defines 9 (NQM4)); give the contract terms with --multiplier and --currency "
        "instead"
    )


def test_an_mbo_file_is_not_a_definitions_file(tmp_path: Path):
    path = write_dbn(tmp_path / "mbo.dbn.zst", [mbo("A", "B", "100.00", 1, 1)])
    with pytest.raises(DataFormatError, match="an MBO file, not instrument definitions"):
        read_definitions(path)


def _mbo_day(tmp_path: Path) -> Path:
    return write_dbn(
        tmp_path / "day.dbn.zst",
        [
            mbo("A", "A", "100.25", 5, 1),
            mbo("A", "B", "100.00", 5, 2),
            mbo("A", "A", "100.50", 1, 3),
            mbo("A", "B", "99.75", 1, 4),
        ],
    )


@pytest.mark.parametrize(
    ("extra", "status", "expected"),
    [
        (["--definitions", "{defs}"], 0, "instrument        ESM4, 50 USD per price unit"),
        (["--definitions", "{defs}", "--multiplier", "5"], 0, "ESM4, 5 USD per price unit"),
        (["--multiplier", "50", "--currency", "usd"], 0, "ESM4, 50 USD per price unit"),
        (["--definitions", "{other}"], 2, "does not define the replayed instrument 5602"),
        (["--multiplier", "-1"], 2, "--multiplier: the contract multiplier must be a positive"),
        (["--currency", "$"], 2, "--currency: the currency must be a code such as USD, got '$'"),
        (["--definitions", "{day}"], 2, "an MBO file, not instrument definitions"),
    ],
    ids=[
        "definitions",
        "option-over-definition",
        "options",
        "definition-missing",
        "bad-multiplier",
        "bad-currency",
        "not-definitions",
    ],
)
def test_command_line_instrument(tmp_path: Path, capsys, extra, status, expected):
    day = _mbo_day(tmp_path)
    defs = write_definitions(tmp_path / "defs.dbn.zst", [definition_record()])
    other = write_definitions(
        tmp_path / "other.dbn.zst", [definition_record(instrument_id=9, symbol="NQM4")]
    )
    argv = ["replay", str(day), "--format", "dbn", "--no-progress"]
    argv += [arg.format(defs=defs, other=other, day=day) for arg in extra]
    try:
        code = main(argv)
    except SystemExit as exit_:  # a usage error: argparse exits
        code = exit_.code
    out, err = capsys.readouterr()
    assert code == status, err
    assert expected in (out if status == 0 else err)


@needs_shared_data
def test_es_sample_pnl_in_usd(capsys):
    # Buy 2 at market at the start and hold: marked to the mid, half the spread lost.
    argv = [
        "replay",
        str(ES_FILE),
        "--format",
        "dbn",
        "--no-progress",
        "--strategy",
        "fixtures.money_strategies:BuyTwoAtMarket",
        "--multiplier",
        "50",
        "--currency",
        "USD",
    ]
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "PnL (mark to mid) gross -12.50 USD" in out
