"""The command line's latency, fee and instrument options: their parser entries, and the
replay settings they make (checked before any data is read where they can be)."""

from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import Any

from mbo_replay.driver.fees import FeeModel, FeeSum, NotionalFee, PerOrderFee, PerUnitFee
from mbo_replay.driver.latency import Latency, LatencyModel, LatencySeries
from mbo_replay.errors import DataFormatError
from mbo_replay.instruments import Instrument, parse_currency, parse_multiplier

_NS_PER_US = 1_000
# Longest latency the options take: one day, in microseconds (anything longer is a typo,
# and 1e30 us would not fit the engine's 64-bit nanosecond clock).
MAX_LATENCY_US = 86_400e6
# What a series file can time, and what each covers when no other option says otherwise.
SERIES_KINDS = ("entry", "cancel", "modify", "report", "feed")


class SettingsError(Exception):
    """A latency, fee or instrument option that cannot be used; reported as a usage error."""


def add_options(common: argparse.ArgumentParser) -> None:
    """Add the latency, fee and instrument options to the options every command shares."""
    latency = common.add_argument_group("latency (engine time; see docs/strategy.md)")
    latency.add_argument(
        "--latency-us",
        type=non_negative_us,
        default=None,
        metavar="US",
        help="order entry latency in microseconds; also cancel and amend latency unless "
        "--cancel-latency-us is given",
    )
    latency.add_argument(
        "--cancel-latency-us",
        type=non_negative_us,
        default=None,
        metavar="US",
        help="cancel and amend latency in microseconds (default: the entry latency)",
    )
    latency.add_argument(
        "--report-latency-us",
        type=non_negative_us,
        default=None,
        metavar="US",
        help="delay before the strategy learns of a fill, amend, queue place or order's "
        "end, microseconds",
    )
    latency.add_argument(
        "--feed-latency-us",
        type=non_negative_us,
        default=None,
        metavar="US",
        help="delay before market data reaches the strategy, microseconds: it sees the book "
        "as of its time minus this",
    )
    latency.add_argument(
        "--latency-samples",
        type=Path,
        metavar="FILE",
        help="draw entry and cancel latency from FILE: one value in microseconds a line",
    )
    latency.add_argument(
        "--latency-series",
        action="append",
        default=[],
        metavar="[KIND=]FILE",
        help="a recorded latency series, interpolated in time: lines of 'time,latency_us' "
        "(time in ns since the epoch or ISO 8601 UTC); KIND is one of "
        f"{', '.join(SERIES_KINDS)} (default entry, which covers cancels and amends too "
        "unless they have their own); repeatable",
    )
    money = common.add_argument_group("instrument and fees (money is in the instrument's currency)")
    money.add_argument(
        "--definitions",
        type=Path,
        action="append",
        default=[],
        metavar="FILE",
        help="a DBN file of instrument definitions (schema 'definition'): the replayed "
        "instruments' contract multiplier, currency and tick; repeatable",
    )
    money.add_argument(
        "--multiplier",
        action="append",
        default=[],
        metavar="[INSTRUMENT=]X",
        help="contract multiplier: currency per price unit of one unit traded (50 on the "
        "E-mini S&P 500; default 1, or the definition's); INSTRUMENT= gives one instrument's "
        "of several; repeatable",
    )
    money.add_argument(
        "--currency",
        action="append",
        default=[],
        metavar="[INSTRUMENT=]CODE",
        help="currency of prices and fees, e.g. USD; INSTRUMENT= gives one instrument's of "
        "several; repeatable",
    )
    money.add_argument(
        "--maker-fee",
        type=finite,
        default=0.0,
        metavar="FEE",
        help="fee per unit of a resting fill, currency (negative: rebate)",
    )
    money.add_argument(
        "--taker-fee",
        type=finite,
        default=0.0,
        metavar="FEE",
        help="fee per unit of an aggressive fill, currency",
    )
    money.add_argument(
        "--order-fee",
        type=finite,
        default=0.0,
        metavar="FEE",
        help="fee per order that fills, charged on its first fill, currency",
    )
    money.add_argument(
        "--maker-rate",
        type=finite,
        default=0.0,
        metavar="RATE",
        help="fee as a fraction of a resting fill's notional value (0.0001: 1 bp; negative: "
        "rebate)",
    )
    money.add_argument(
        "--taker-rate",
        type=finite,
        default=0.0,
        metavar="RATE",
        help="fee as a fraction of an aggressive fill's notional value",
    )


def latencies(args: argparse.Namespace, *, default_entry_us: float = 0.0) -> dict[str, Any]:
    """The ReplayConfig latency settings the options ask for. Raises SettingsError for
    options that contradict each other or a file that cannot be read."""
    if args.latency_samples is not None and args.latency_us is not None:
        raise SettingsError("give --latency-us or --latency-samples, not both")
    series = _series(args.latency_series)
    if "entry" in series and (args.latency_us is not None or args.latency_samples is not None):
        raise SettingsError("give --latency-us, --latency-samples or an entry series, not two")
    entry: LatencyModel
    if "entry" in series:
        entry = series["entry"]
    elif args.latency_samples is not None:
        entry = Latency.sampled(read_latency_samples(args.latency_samples))
    else:
        us = default_entry_us if args.latency_us is None else args.latency_us
        entry = Latency.from_us(us)
    settings: dict[str, Any] = {"entry_latency": entry}
    for kind, option in (
        ("cancel", args.cancel_latency_us),
        ("report", args.report_latency_us),
        ("feed", args.feed_latency_us),
    ):
        if kind in series and option is not None:
            raise SettingsError(f"give --{kind}-latency-us or a {kind} series, not both")
        if kind in series:
            settings[f"{kind}_latency"] = series[kind]
        elif option is not None:
            settings[f"{kind}_latency"] = Latency.from_us(option)
    if "modify" in series:
        settings["modify_latency"] = series["modify"]
    return settings


def fees(args: argparse.Namespace) -> dict[str, Any]:
    """The ReplayConfig fee settings the options ask for: per-unit fees alone as
    ``maker_fee``/``taker_fee``, anything more as one fee model adding them up."""
    models: list[FeeModel] = []
    if args.maker_fee or args.taker_fee:
        models.append(PerUnitFee(args.maker_fee, args.taker_fee))
    if args.order_fee:
        models.append(PerOrderFee(args.order_fee))
    if args.maker_rate or args.taker_rate:
        models.append(NotionalFee(args.maker_rate, args.taker_rate))
    if not args.order_fee and not (args.maker_rate or args.taker_rate):
        return {"maker_fee": args.maker_fee, "taker_fee": args.taker_fee}
    return {"fees": models[0] if len(models) == 1 else FeeSum(*models)}


# Definitions read from the files of --definitions: (file, its instruments by id), in order.
Definitions = list[tuple[str, dict[int, Instrument]]]


def definitions(args: argparse.Namespace) -> Definitions | None:
    """The definitions files' instruments, read before any data (None without one), with
    --multiplier and --currency checked. Raises SettingsError or DataFormatError."""
    for option, texts, parse in (
        ("--multiplier", args.multiplier, parse_multiplier),
        ("--currency", args.currency, parse_currency),
    ):
        seen: set[str] = set()
        for text in texts:
            name, value = _named_value(text)
            if name in seen:
                where = f" for {name}" if name else ""
                raise SettingsError(f"{option}{where} given twice")
            seen.add(name)
            try:
                parse(value)
            except ValueError as exc:
                raise SettingsError(f"{option}: {exc}") from None
    if not args.definitions:
        return None
    from mbo_replay.loaders.dbn_definitions import read_definitions

    read = []
    for path in args.definitions:
        found = read_definitions(path)
        if not found:
            raise DataFormatError(str(path), "records", "no instrument definitions")
        read.append((str(path), found))
    return read


def _named_value(text: str) -> tuple[str, str]:
    """An option's ``INSTRUMENT=VALUE`` as (instrument, value); ("", value) for a bare value."""
    name, sep, value = text.rpartition("=")
    return (name, value) if sep else ("", text)


def _for_instrument(option: str, texts: list[str], name: str | None) -> str | None:
    """The value of ``option`` for instrument ``name``: its own, else the bare one."""
    values = dict(_named_value(text) for text in texts)
    if name is not None and name in values:
        return values[name]
    return values.get("")


def check_named(option: str, texts: list[str], names: tuple[str, ...]) -> None:
    """Refuse an ``INSTRUMENT=`` of ``option`` that names no instrument replayed."""
    for text in texts:
        name, _ = _named_value(text)
        if name and name not in names:
            shown = ", ".join(names) if names else "one instrument, unnamed"
            raise SettingsError(
                f"{option} {text!r}: no instrument {name!r} is replayed (replayed: {shown})"
            )


def instrument(
    args: argparse.Namespace,
    defined: Definitions | None,
    columns: Any,
    *,
    name: str | None = None,
    instrument_id: int | None = None,
    fmt: str | None = None,
) -> Instrument:
    """The replayed instrument (``name`` of several, else the columns' one): its definition
    (found by its instrument id or symbol) with --multiplier and --currency in place of its
    own; without definitions, a multiplier of 1, in US dollars for LOBSTER (NASDAQ) files.
    Raises SettingsError when the definitions do not name it, or when two definitions files
    give it different terms."""
    fmt = fmt if fmt is not None else getattr(args, "format", None)
    symbol = name if name is not None else getattr(columns, "symbol", None)
    if instrument_id is None:
        instrument_id = getattr(columns, "instrument_id", None)
    multiplier = _for_instrument("--multiplier", args.multiplier, symbol)
    currency = _for_instrument("--currency", args.currency, symbol)
    # LOBSTER's files are NASDAQ stocks, quoted in US dollars a share.
    base = Instrument(currency="USD" if fmt == "lobster" else None, symbol=symbol)
    if defined:
        from mbo_replay.loaders.dbn_definitions import instrument_for

        found: list[tuple[str, Instrument]] = []
        failure = None
        for source, by_id in defined:
            try:
                found.append(
                    (
                        source,
                        instrument_for(
                            by_id, instrument_id=instrument_id, symbol=symbol, source=source
                        ),
                    )
                )
            except ValueError as exc:
                failure = exc
        if found:
            base = found[0][1]
            for source, other in found[1:]:
                _check_same_terms(symbol or str(instrument_id), found[0][0], base, source, other)
        elif multiplier is None and failure is not None:
            raise SettingsError(str(failure)) from None
    return base.with_terms(multiplier=multiplier, currency=currency)


def _check_same_terms(
    name: str, first_source: str, first: Instrument, source: str, other: Instrument
) -> None:
    for label in ("tick_size", "multiplier", "currency"):
        mine, theirs = getattr(first, label), getattr(other, label)
        if mine is not None and theirs is not None and mine != theirs:
            raise SettingsError(
                f"{source}: instrument {name}: its {label.replace('_', ' ')} is {theirs}, but "
                f"{first_source} gives it {mine}: one instrument has one set of contract terms"
            )


def read_latency_samples(path: Path) -> list[int]:
    """Latencies in whole nanoseconds from a text file of microsecond values, one a line."""
    try:
        lines = path.read_text().split()
    except OSError as exc:
        raise SettingsError(
            f"--latency-samples: cannot read {str(path)!r}: {exc.strerror}"
        ) from None
    samples = []
    for number, text in enumerate(lines, 1):
        try:
            value = float(text)
        except ValueError:
            value = -1.0
        if not 0 <= value <= MAX_LATENCY_US:
            raise SettingsError(
                f"--latency-samples: value {number} of {str(path)!r} is {text!r}, "
                f"expected microseconds from 0 to {MAX_LATENCY_US:,.0f}"
            )
        samples.append(round(value * _NS_PER_US))
    if not samples:
        raise SettingsError(f"--latency-samples: {str(path)!r} holds no values")
    return samples


def _series(texts: list[str]) -> dict[str, LatencySeries]:
    out: dict[str, LatencySeries] = {}
    for text in texts:
        kind, sep, name = text.partition("=")
        if not sep:
            kind, name = "entry", text
        if kind not in SERIES_KINDS:
            raise SettingsError(
                f"--latency-series {text!r}: unknown kind {kind!r}, expected one of "
                f"{', '.join(SERIES_KINDS)}"
            )
        if kind in out:
            raise SettingsError(f"--latency-series: two {kind} series")
        try:
            out[kind] = LatencySeries.read(name)
        except OSError as exc:
            raise SettingsError(
                f"--latency-series: cannot read {name!r}: {exc.strerror or exc}"
            ) from None
        except ValueError as exc:
            raise SettingsError(f"--latency-series: {exc}") from None
    return out


def non_negative_us(text: str) -> float:
    """A latency in microseconds: from 0 to MAX_LATENCY_US."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 <= value <= MAX_LATENCY_US:
        raise argparse.ArgumentTypeError(
            f"must be a number from 0 to {MAX_LATENCY_US:,.0f} (microseconds: a day), got {text!r}"
        )
    return value


def finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text!r}")
    return value
