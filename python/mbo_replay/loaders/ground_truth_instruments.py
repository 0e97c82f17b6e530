"""The ground-truth check of a replay of several instruments: one replay of them all on one
clock, a strategy trading any of them, and each instrument's public book compared with its
venue's own (a LOBSTER file's orderbook rows; for a DBN instrument, ``VenueBook`` built from
its raw records), as ``ground_truth`` compares one.

The files are opened as the command line's replay opens them (``instrument_files``): a DBN
file's instruments chosen by symbol or id, a LOBSTER file's stock with its orderbook file
beside it. Each instrument is checked from one file, read whole; instruments of one file
share one feed, so ties between them come in its record order, as in the replay.
"""

from __future__ import annotations

import argparse
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from os import PathLike
from pathlib import Path
from typing import Any

from mbo_replay.driver import PortfolioResult, Replay, ReplayConfig
from mbo_replay.errors import DataFormatError
from mbo_replay.loaders.events import EventColumns
from mbo_replay.loaders.ground_truth import (
    CheckResult,
    ExpectedFor,
    _check_config,
    _Comparison,
    _Idle,
    dbn_expectation,
    lobster_expectation,
)
from mbo_replay.loaders.instrument_files import choose, contents, infer_format
from mbo_replay.loaders.instrument_streams import InstrumentStreams


@dataclass(frozen=True)
class InstrumentCheck:
    """One instrument's part of the check: its events (whole), the venue's depth at its
    checkpoints, the levels compared per side, its feed (instruments of one file share
    one) and what it was read from."""

    columns: EventColumns
    expected_for: ExpectedFor
    depth: int
    feed: int
    source: str


@dataclass(frozen=True)
class InstrumentsCheckResult:
    """Each instrument's comparisons (``CheckResult``, by name, in replay order) and the
    strategy's replay of them all (None without a strategy)."""

    instruments: Mapping[str, CheckResult]
    replay: PortfolioResult | None

    @property
    def mismatches(self) -> int:
        return sum(r.mismatches for r in self.instruments.values())

    @property
    def passed(self) -> bool:
        return self.mismatches == 0


def open_checks(
    paths: Sequence[str | PathLike[str]],
    instruments: Sequence[str] | None = None,
    *,
    depth: int = 10,
) -> dict[str, InstrumentCheck]:
    """The instruments of ``paths`` (formats from the file names) to check, by name:
    ``instruments`` chooses by symbol or id (None: each file's one). Raises
    DataFormatError or ValueError naming the file for a name no file holds, a file of
    unknown format, an instrument in several files, or a LOBSTER file without its
    orderbook file."""
    opened = []
    for path in paths:
        fmt = infer_format(path)
        if fmt not in ("dbn", "lobster"):
            raise ValueError(
                f"{path}: the check reads DBN (.dbn, .dbn.zst) and LOBSTER (_message_ .csv) "
                "files; its name says neither"
            )
        opened.append(contents(path, fmt))
    rank = {file.path: i for i, file in enumerate(opened)}
    checks = {}
    for instrument in choose(opened, instruments):
        if len(instrument.parts) > 1:
            raise ValueError(
                f"{instrument.parts[1][0].path}: instrument {instrument.name} is in several "
                "files; the check reads each instrument from one"
            )
        file, held = instrument.parts[0]
        source: Any
        if file.format == "lobster":
            if file.orderbook is None:
                raise DataFormatError(
                    file.path, "orderbook", "no orderbook file beside it: the check needs one"
                )
            source, expected_for, levels = lobster_expectation(file.path, file.orderbook)
        else:
            chosen = held.dbn_id if held is not None and held.chosen else None
            source, expected_for = dbn_expectation(file.path, instrument_id=chosen, depth=depth)
            levels = depth
        checks[instrument.name] = InstrumentCheck(
            source, expected_for, levels, rank[file.path], str(file.path)
        )
    return checks


def check_instruments(
    checks: Mapping[str, InstrumentCheck],
    *,
    strategy: object | None = None,
    config: ReplayConfig | None = None,
) -> InstrumentsCheckResult:
    """Replay ``checks``' instruments together, ``strategy`` (if given) trading, and compare
    each one's public depth with its venue's at each of its checkpoints. ``config`` carries
    the latencies and ``instruments`` terms (default: no marks nor queue samples)."""
    comparisons = {}
    for name, check in checks.items():
        comparison = _Comparison(check.expected_for, check.depth)
        comparison.place_all(check.columns)
        comparisons[name] = comparison
    streams = InstrumentStreams(
        {name: check.columns for name, check in checks.items()},
        feeds={name: check.feed for name, check in checks.items()},
        sources={name: check.source for name, check in checks.items()},
    )
    run = Replay(streams, strategy or _Idle(), config or _check_config(), checkpoints=comparisons)
    result = run.run()
    assert isinstance(result, PortfolioResult)
    results = {}
    for name, comparison in comparisons.items():
        comparison.finish(run.lane_named(name).venue)
        results[name] = CheckResult(
            comparison.checked,
            comparison.mismatches,
            comparison.first,
            checks[name].columns,
            result[name] if strategy is not None else None,
            comparison.events,
        )
    return InstrumentsCheckResult(results, result if strategy is not None else None)


def add_command(formats: Any, trading: argparse.ArgumentParser) -> None:
    """The ``instruments`` command of ``python -m mbo_replay.loaders.ground_truth``."""
    several = formats.add_parser(
        "instruments",
        parents=[trading],
        help="several instruments replayed together (DBN and LOBSTER files)",
    )
    several.add_argument("files", nargs="+", type=Path, help="the DBN and LOBSTER message files")
    several.add_argument(
        "--instrument",
        action="append",
        default=None,
        metavar="SYMBOL|ID",
        help="an instrument to check, by symbol or DBN id (repeatable; default: each file's one)",
    )
    several.add_argument(
        "--depth", type=int, default=10, help="levels compared per side of DBN books (default 10)"
    )


def run_command(args: argparse.Namespace, strategy: object | None, config: ReplayConfig) -> int:
    """Run the ``instruments`` command; return the exit status (0: every comparison of
    every instrument matched)."""
    from mbo_replay.wording import counted

    checks = open_checks(args.files, args.instrument, depth=args.depth)
    result = check_instruments(checks, strategy=strategy, config=config)
    for name, one in result.instruments.items():
        unit = "message" if checks[name].source.endswith(".csv") else "record"
        print(f"{name} ({checks[name].source}): {one.summary(unit)}")
    if result.replay is not None:
        for name, replayed in result.replay.instruments.items():
            summary = replayed.summary
            print(
                f"strategy {replayed.strategy_name} on {name}: "
                f"{counted(summary.orders_sent, 'order')}, {counted(summary.fills, 'fill')} "
                f"({summary.maker_fills:,} maker, {summary.taker_fills:,} taker), final "
                f"position {summary.final_position:+,}"
            )
    return 0 if result.passed else 1
