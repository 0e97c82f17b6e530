"""The ``mbo-replay`` command line: replay a file with a strategy, or run the demo."""

from __future__ import annotations

import argparse
import ast
import itertools
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from mbo_replay.driver import ReplayConfig, ReplayResult, StrategyError, replay
from mbo_replay.errors import DataFormatError
from mbo_replay.files import FORMATS, iter_files, load_files
from mbo_replay.progress import ProgressBar
from mbo_replay.strategies import BUILT_IN, strategy_class

PROG = "mbo-replay"
_NS_PER_US = 1_000
DEMO_STRATEGY = "quote-mid"
DEMO_EVENTS = 300_000


class UsageError(Exception):
    """A bad argument found after parsing; reported like argparse's own errors."""


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of both subcommands."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Replay market-by-order data with a strategy's orders in the queues.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument(
        "--strategy",
        metavar="NAME|module:Class",
        help=f"built-in strategy ({', '.join(BUILT_IN)}) or an importable class",
    )
    common.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="strategy parameter, repeatable (for example --param size=2)",
    )
    common.add_argument(
        "--latency-us",
        type=_non_negative,
        default=None,
        metavar="US",
        help="order entry and cancel latency in microseconds",
    )
    common.add_argument(
        "--report-latency-us",
        type=_non_negative,
        default=None,
        metavar="US",
        help="delay before the strategy learns of a fill, microseconds",
    )
    common.add_argument(
        "--maker-fee",
        type=float,
        default=0.0,
        metavar="FEE",
        help="fee per unit of a resting fill, currency (negative: rebate)",
    )
    common.add_argument(
        "--taker-fee",
        type=float,
        default=0.0,
        metavar="FEE",
        help="fee per unit of an aggressive fill, currency",
    )
    common.add_argument(
        "--latency-samples",
        type=Path,
        metavar="FILE",
        help="draw entry and cancel latency from FILE: one value in microseconds a line",
    )
    common.add_argument("--seed", type=int, default=0, help="seed of the latency draws")
    common.add_argument(
        "--report", type=Path, metavar="OUT.png", help="write a PNG report (needs matplotlib)"
    )
    common.add_argument("--fills", type=Path, metavar="OUT.csv", help="write every fill as CSV")
    common.add_argument(
        "--no-marks",
        action="store_true",
        help="faster: keep the mid only where the replay stops, not after every event",
    )
    common.add_argument("--no-progress", action="store_true", help="do not draw a progress bar")

    run = commands.add_parser(
        "replay",
        parents=[common],
        help="replay DBN, ITCH or LOBSTER files",
        description="Replay market-data files (one instrument, in time order) with a strategy.",
    )
    run.add_argument(
        "file",
        type=Path,
        nargs="+",
        metavar="FILE",
        help="market-data file; several are replayed one after another (parts of a day, "
        "or days in order)",
    )
    run.add_argument("--format", required=True, choices=FORMATS, help="format of FILE")
    run.add_argument(
        "--chunk-events",
        type=_positive,
        metavar="N",
        help="DBN and ITCH: stream the files in chunks of about N events instead of loading "
        "them whole (memory: two chunks and the live orders; without --tick-size the tick "
        "comes from the first chunk; add --no-marks for days of hundreds of millions of events)",
    )
    run.add_argument(
        "--stock",
        metavar="SYMBOL|LOCATE",
        help="ITCH: the stock to replay, by symbol or locate code (default: the only one)",
    )
    run.add_argument(
        "--tick-size",
        metavar="TICK",
        help="tick size in currency (default: inferred from the prices)",
    )
    run.add_argument(
        "--orderbook",
        type=Path,
        metavar="FILE",
        help="LOBSTER orderbook file (default: the one beside FILE, if any)",
    )

    demo = commands.add_parser(
        "demo",
        parents=[common],
        help="replay a built-in synthetic day",
        description=f"Replay a seeded synthetic day with the {DEMO_STRATEGY} strategy "
        "(50 us entry latency, 20 us report latency) and print a summary.",
    )
    demo.add_argument("--day-seed", type=int, default=7, help="seed of the synthetic day")
    demo.add_argument("--events", type=_positive, default=DEMO_EVENTS, help="events in the day")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "demo":
            return _demo(args)
        return _replay_file(args)
    except UsageError as exc:
        parser.error(str(exc))
    except (DataFormatError, OSError) as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except StrategyError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    return 0  # not reached: parser.error exits


def _demo(args: argparse.Namespace) -> int:
    from mbo_replay.synthetic import synthetic_day

    columns = synthetic_day(args.day_seed, args.events)
    print(f"demo: {columns.source}, {columns.symbol}, tick {columns.tick_size}")
    if args.latency_us is None and args.latency_samples is None:
        args.latency_us = 50.0
    if args.report_latency_us is None:
        args.report_latency_us = 20.0
    return _run(args, columns, args.strategy or DEMO_STRATEGY)


def _replay_file(args: argparse.Namespace) -> int:
    for path in args.file:
        if not path.is_file():
            raise UsageError(f"FILE {str(path)!r} does not exist or is not a file")
    if args.stock is not None and args.format != "itch":
        raise UsageError("--stock goes with --format itch")
    if args.chunk_events is not None:
        if args.orderbook is not None:
            raise UsageError("--chunk-events streams DBN and ITCH files, not LOBSTER")
        try:
            chunks = iter_files(
                args.file,
                args.format,
                chunk_rows=args.chunk_events,
                tick_size=args.tick_size,
                stock=args.stock,
            )
            first = next(chunks, None)
        except DataFormatError:
            raise
        except ValueError as exc:
            raise UsageError(str(exc)) from None
        if first is None:
            print(f"{len(args.file)} file(s): no events")
            return 0
        symbol = f" {first.symbol}," if first.symbol else ""
        print(
            f"{len(args.file)} file(s):{symbol} streamed in chunks of {args.chunk_events:,} "
            f"events, tick {first.tick_size}"
        )
        return _run(args, itertools.chain([first], chunks), args.strategy or "join-bid")
    try:
        columns = load_files(
            args.file,
            args.format,
            tick_size=args.tick_size,
            orderbook=args.orderbook,
            stock=args.stock,
        )
    except DataFormatError:
        raise
    except ValueError as exc:  # a bad --tick-size, files out of order
        raise UsageError(str(exc)) from None
    named = str(args.file[0]) if len(args.file) == 1 else f"{len(args.file)} files"
    symbol = f" {columns.symbol}," if columns.symbol else ""
    print(f"{named}:{symbol} {len(columns):,} events, tick {columns.tick_size}")
    return _run(args, columns, args.strategy or "join-bid")


def _run(args: argparse.Namespace, columns: Any, strategy_name: str) -> int:
    try:
        cls = strategy_class(strategy_name)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    params = dict(parse_param(text) for text in args.param)
    try:
        strategy = cls(**params)
    except TypeError as exc:
        raise UsageError(f"strategy {strategy_name!r} does not take these parameters: {exc}") from None
    entry_latency: object = round((args.latency_us or 0.0) * _NS_PER_US)
    if args.latency_samples is not None:
        if args.latency_us is not None:
            raise UsageError("give --latency-us or --latency-samples, not both")
        entry_latency = _read_latency_samples(args.latency_samples)
    config = ReplayConfig(
        entry_latency=entry_latency,  # type: ignore[arg-type]
        report_latency=round((args.report_latency_us or 0.0) * _NS_PER_US),
        maker_fee=args.maker_fee,
        taker_fee=args.taker_fee,
        seed=args.seed,
        record_marks=not args.no_marks,
    )
    bar = ProgressBar() if not args.no_progress else None
    try:
        result = replay(columns, strategy, config, progress=bar)
    finally:
        if bar is not None:
            bar.close()
    _print_summary(result, config)
    if args.fills:
        result.write_fills_csv(args.fills)
        print(f"fills written to {args.fills}")
    if args.report:
        from mbo_replay.report import save_report

        try:
            save_report(result, args.report)
        except RuntimeError as exc:  # matplotlib missing
            print(f"{PROG}: report not written: {exc}", file=sys.stderr)
            return 1
        print(f"report written to {args.report}")
    return 0


def _print_summary(result: ReplayResult, config: ReplayConfig) -> None:
    entry = config.entry
    entry_text = (
        f"{entry.min_ns / 1000:g} us"
        if entry.is_constant
        else f"{entry.min_ns / 1000:g} to {int(entry.samples_ns.max()) / 1000:g} us (sampled)"
    )
    print(
        f"strategy {result.strategy_name}: entry latency {entry_text}, "
        f"report latency {config.report.min_ns / 1000:g} us, tick {result.tick_size:g}"
    )
    print(result.summary.format())
    print(f"replay took {result.elapsed_s:.2f} s ({result.events_per_second / 1e6:.2f} M events/s)")


def _read_latency_samples(path: Path) -> list[int]:
    """Latencies in whole nanoseconds from a text file of microsecond values, one a line."""
    try:
        lines = path.read_text().split()
    except OSError as exc:
        raise UsageError(f"--latency-samples: cannot read {str(path)!r}: {exc.strerror}") from None
    samples = []
    for number, text in enumerate(lines, 1):
        try:
            value = float(text)
        except ValueError:
            value = -1.0
        if not value >= 0:
            raise UsageError(
                f"--latency-samples: value {number} of {str(path)!r} is {text!r}, "
                "expected microseconds of at least 0"
            )
        samples.append(round(value * _NS_PER_US))
    if not samples:
        raise UsageError(f"--latency-samples: {str(path)!r} holds no values")
    return samples


def parse_param(text: str) -> tuple[str, Any]:
    """Split a --param KEY=VALUE; the value is a Python literal, or text."""
    key, sep, raw = text.partition("=")
    if not sep or not key.isidentifier():
        raise UsageError(f"--param expects KEY=VALUE with KEY a name, got {text!r}")
    try:
        value = ast.literal_eval(raw)
    except (ValueError, SyntaxError):
        value = raw  # a bare word stays text
    return key, value


def _non_negative(text: str) -> float:
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be a number of at least 0, got {text!r}")
    return value


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value
