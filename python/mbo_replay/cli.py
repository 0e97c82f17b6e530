"""The ``mbo-replay`` command line: replay a file with a strategy, run the demo, or check the
fill model against the venue's own executions (``check shadow``) and a queue model of
price-level data against the exact fills of an order-level day (``check queue-model``)."""

from __future__ import annotations

import argparse
import ast
import contextlib
import dataclasses
import itertools
import math
import signal
import sys
import threading
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

from mbo_replay import cli_settings
from mbo_replay.blas_threads import pin_blas_threads
from mbo_replay.checks.shadow import DEFAULT_SAMPLE, DEFAULT_SHOWN, describe_fill_model
from mbo_replay.checks.shadow_windows import ShadowWindows
from mbo_replay.cli_levels import (
    add_level_input_options,
    add_queue_model_check,
    add_queue_model_options,
    check_level_options,
    level_load_options,
    queue_model_of,
)
from mbo_replay.cli_settings import SettingsError
from mbo_replay.driver import ReplayConfig, ReplayResult, ReplayTimeLimitExceeded, StrategyError
from mbo_replay.driver.loop import Replay
from mbo_replay.driver.strategy import timer_of
from mbo_replay.errors import DataFormatError
from mbo_replay.extras import missing_message, missing_modules
from mbo_replay.loaders.formats import FORMATS, iter_files, load_files
from mbo_replay.loaders.lobster import NEW_YORK
from mbo_replay.outputs.interrupts import (
    Terminated,
    interrupts_held,
    raise_if_interrupted,
    raise_on_sigterm,
)
from mbo_replay.progress import ProgressBar
from mbo_replay.quality import with_shadow
from mbo_replay.strategies import BUILT_IN, describe_built_ins, strategy_class
from mbo_replay.timezones import venue_zone
from mbo_replay.venue import FillModel, QueueModel

PROG = "mbo-replay"
# Exit statuses: bad input (arguments, files, strategy set-up) and an interrupt; a
# strategy or replay failing while running gives 1.
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143
DEMO_STRATEGY = "quote-mid"
DEMO_EVENTS = 300_000
# The queue-model check's default strategy: orders that join both best prices and rest.
PROBE_STRATEGY = "mbo_replay.checks.queue_model:QueueProbe"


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
        metavar="NAME|module:Class|file.py:Class",
        help=f"built-in strategy ({', '.join(BUILT_IN)}), a class of a module in the current "
        "folder or on the Python path, or a class of a Python file",
    )
    common.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="strategy parameter, repeatable (for example --param size=2)",
    )
    common.add_argument(
        "--seed", type=_non_negative_int, default=0, help="seed of the latency draws"
    )
    cli_settings.add_options(common)
    common.add_argument(
        "--report", type=Path, metavar="OUT.png", help="write a PNG report (needs matplotlib)"
    )
    common.add_argument("--fills", type=Path, metavar="OUT.csv", help="write every fill as CSV")
    common.add_argument(
        "--out",
        type=Path,
        metavar="DIR",
        help="write fills, orders, marks, queue samples and the summary as Parquet, and the "
        "summary as JSON, into DIR (needs pandas and pyarrow)",
    )
    common.add_argument(
        "--html",
        type=Path,
        metavar="OUT.html",
        help="write an interactive report page (needs bokeh)",
    )
    common.add_argument(
        "--no-marks",
        action="store_true",
        help="faster: keep the mid only where the replay stops, not after every event",
    )
    common.add_argument(
        "--no-queue-samples",
        action="store_true",
        help="do not record the size queued ahead of own orders (the report's lowest panel)",
    )
    common.add_argument("--no-progress", action="store_true", help="do not draw a progress bar")
    common.add_argument(
        "--time-limit-s",
        type=_positive_seconds,
        metavar="S",
        help="stop a replay that takes longer than S seconds (a strategy that never returns)",
    )
    _add_fill_model_options(common)

    run = commands.add_parser(
        "replay",
        parents=[common],
        help="replay DBN, ITCH, LOBSTER or price-level files",
        description="Replay market-data files (one instrument, in time order) with a strategy.",
        epilog=describe_built_ins(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_input_options(run)
    add_queue_model_options(run)

    demo = commands.add_parser(
        "demo",
        parents=[common],
        help="replay a built-in synthetic day",
        description=f"Replay a seeded synthetic day with the {DEMO_STRATEGY} strategy "
        "(50 us entry latency, 20 us report latency) and print a summary.",
        epilog=describe_built_ins(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    demo.add_argument(
        "--day-seed", type=_non_negative_int, default=7, help="seed of the synthetic day"
    )
    demo.add_argument("--events", type=_positive, default=DEMO_EVENTS, help="events in the day")

    check = commands.add_parser(
        "check",
        help="check the fill model against the venue's own executions",
        description="Checks of the fill model against what the venue itself did.",
    )
    checks = check.add_subparsers(dest="check", required=True, metavar="CHECK")
    shadow = checks.add_parser(
        "shadow",
        help="shadow orders behind real orders: none may fill before the order ahead",
        description="Place a 1-lot shadow order right behind each of a sample of real orders "
        "that the venue executed without change, replay each alone under the fill model, and "
        "report how many filled before the real order ahead (early: must be 0) and how many "
        "later than the venue's priority allows (late), naming the first of them. Exit "
        "status 1 when a shadow filled early.",
    )
    _add_input_options(shadow)
    _add_fill_model_options(shadow)
    shadow.add_argument(
        "--sample",
        type=_positive,
        default=DEFAULT_SAMPLE,
        metavar="N",
        help=f"shadow orders to place at most, drawn evenly (default {DEFAULT_SAMPLE})",
    )
    shadow.add_argument(
        "--all", action="store_true", help="a shadow behind every real order that qualifies"
    )
    shadow.add_argument(
        "--seed", type=_non_negative_int, default=0, help="seed of the sample's draw"
    )
    shadow.add_argument(
        "--show",
        type=_non_negative_int,
        default=DEFAULT_SHOWN,
        metavar="K",
        help=f"offending shadows named, of each kind (default {DEFAULT_SHOWN})",
    )
    shadow.add_argument("--no-progress", action="store_true", help="do not draw a progress bar")
    queue = add_queue_model_check(checks)
    queue.add_argument(
        "--time-limit-s",
        type=_positive_seconds,
        metavar="S",
        help="stop a replay of the check that takes longer than S seconds",
    )
    _add_input_options(queue)
    _add_fill_model_options(queue)
    return parser


def _add_fill_model_options(parser: argparse.ArgumentParser) -> None:
    rules = parser.add_argument_group(
        "fill model",
        "what fills a resting own order besides executions of public orders queued behind it "
        "(docs/fill-model.md)",
    )
    rules.add_argument(
        "--no-trade-through",
        action="store_true",
        help="stricter: an execution at a worse price than ours does not fill ours",
    )
    rules.add_argument(
        "--no-crossing",
        action="store_true",
        help="stricter: a public order arriving at or through our price does not fill ours",
    )
    rules.add_argument(
        "--reuse-taken-liquidity",
        action="store_true",
        help="looser: each own aggressive order sees the whole public level, even what an "
        "earlier one took",
    )
    rules.add_argument(
        "--no-hidden-quantity",
        action="store_true",
        help="stricter: an execution beyond the executed order's shown size does not reach "
        "the own order right behind it",
    )


def _fill_model(args: argparse.Namespace) -> FillModel:
    return FillModel(
        trade_through=not args.no_trade_through,
        crossing=not args.no_crossing,
        taker_depletes=not args.reuse_taken_liquidity,
        hidden_quantity=not args.no_hidden_quantity,
    )


def _add_input_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "file",
        type=Path,
        nargs="+",
        metavar="FILE",
        help="market-data file; several are replayed one after another (parts of a day, "
        "or days in order)",
    )
    parser.add_argument("--format", required=True, choices=FORMATS, help="format of FILE")
    parser.add_argument(
        "--chunk-events",
        type=_positive,
        metavar="N",
        help="stream the files in chunks of about N events instead of loading them whole "
        "(memory: two chunks and the live orders; without --tick-size the tick comes from the "
        "first chunk; add --no-marks for days of hundreds of millions of events)",
    )
    parser.add_argument(
        "--stock",
        metavar="SYMBOL|LOCATE",
        help="ITCH: the stock to replay, by symbol or locate code (default: the only one)",
    )
    parser.add_argument(
        "--tick-size",
        metavar="TICK",
        help="tick size in price units (default: inferred from the prices)",
    )
    parser.add_argument(
        "--instrument-id",
        type=_non_negative_int,
        metavar="ID",
        help="DBN: the instrument to replay, for a file that holds several",
    )
    parser.add_argument(
        "--orderbook",
        type=Path,
        metavar="FILE",
        help="LOBSTER orderbook file (default: the one beside FILE, if any)",
    )
    parser.add_argument(
        "--date",
        metavar="YYYY-MM-DD",
        help="LOBSTER: the trading day (default: the date in the file name)",
    )
    parser.add_argument(
        "--tz",
        metavar="ZONE",
        default=None,
        help="LOBSTER: the venue's time zone, an IANA name (default America/New_York)",
    )
    add_level_input_options(parser)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status.

    Bad arguments, files and strategy set-up give 2, a strategy or replay failing while
    running 1, Ctrl-C 130, SIGTERM 143: each with one line on stderr and no traceback.
    Output files are checked before any work starts and appear only once complete.
    """
    pin_blas_threads()
    with _sigterm_raises():
        return _main(argv)


@contextlib.contextmanager
def _sigterm_raises() -> Iterator[None]:
    """SIGTERM stops the run as Ctrl-C does (in the main thread; elsewhere none can be set)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, raise_on_sigterm)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _main(argv: Sequence[str] | None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        try:
            _check_named_paths(args)
            if args.command == "demo":
                return _demo(args)
            if args.command == "check" and args.check == "queue-model":
                return _check_queue_model(args)
            if args.command == "check":
                return _check_shadow(args)
            return _replay_file(args)
        except UsageError as exc:
            parser.error(str(exc))
        except DataFormatError as exc:
            text = str(exc).replace("by instrument_id", "by --instrument-id")
            print(f"{PROG}: error: {text}", file=sys.stderr)
            return EXIT_USAGE
        except OSError as exc:
            print(f"{PROG}: error: {_os_error_text(exc)}", file=sys.stderr)
            return EXIT_USAGE
        except (StrategyError, ReplayFailure) as exc:
            print(f"{PROG}: {exc}", file=sys.stderr)
            return 1
        except MemoryError:
            print(f"{PROG}: error: out of memory", file=sys.stderr)
            return 1
    except KeyboardInterrupt:
        # Outputs are written under temporary names, so nothing partial is left behind.
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Terminated:
        print(f"\n{PROG}: terminated", file=sys.stderr)
        return EXIT_TERMINATED
    return 0  # not reached: parser.error exits


class ReplayFailure(Exception):
    """The replay stopped while running for a reason other than a strategy callback."""


def _os_error_text(exc: OSError) -> str:
    if exc.filename is not None and exc.strerror:
        return f"{exc.filename}: {exc.strerror}"
    return str(exc)


def _check_named_paths(args: argparse.Namespace) -> None:
    """Refuse, before any work starts, every file and folder the command line names that
    could not be read or written: the outputs (and the libraries they need) first, then
    the input files of a replay and the options that go only with some formats."""
    from mbo_replay.outputs.atomic import check_output_folder, check_output_path

    fills = getattr(args, "fills", None)
    report = getattr(args, "report", None)
    out = getattr(args, "out", None)
    html = getattr(args, "html", None)
    try:
        if fills is not None:
            check_output_path(fills, "--fills")
        if report is not None:
            check_output_path(report, "--report", ".png")
        if out is not None:
            check_output_folder(out, "--out")
        if html is not None:
            check_output_path(html, "--html")
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    needs = []  # (option, the extra that brings its libraries)
    if report is not None:
        needs.append(("--report", "plot"))
    if out is not None:
        needs.append(("--out", "parquet"))
    if html is not None:
        needs.append(("--html", "html"))
    _need(needs)
    inputs = [
        ("--definitions", getattr(args, "definitions", None)),
        ("--latency-samples", getattr(args, "latency_samples", None)),
    ]
    inputs += [
        ("--latency-series", Path(spec.partition("=")[2] or spec))
        for spec in getattr(args, "latency_series", [])
    ]
    for option, named in inputs:
        if named is not None and not named.is_file():
            raise UsageError(f"{option} {str(named)!r} does not exist or is not a file")
    if args.command == "demo":
        return
    for path in args.file:
        if not path.is_file():
            raise UsageError(f"FILE {str(path)!r} does not exist or is not a file")
    if args.format != "lobster" and (args.date is not None or args.tz is not None):
        raise UsageError("--date and --tz apply to LOBSTER files (DBN times are UTC already)")
    if args.tz is not None:
        try:
            venue_zone(args.tz)
        except ValueError as exc:
            raise UsageError(f"--tz: {exc}") from None
    if args.orderbook is not None and args.format != "lobster":
        raise UsageError("--orderbook goes with --format lobster")
    if args.orderbook is not None and not args.orderbook.is_file():
        raise UsageError(f"--orderbook {str(args.orderbook)!r} does not exist or is not a file")
    if args.stock is not None and args.format != "itch":
        raise UsageError("--stock goes with --format itch")
    if args.command == "check" and args.chunk_events is not None:
        raise UsageError(f"check {args.check} reads the files whole; --chunk-events does not apply")
    try:
        check_level_options(args)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    plot = getattr(args, "plot", None)
    if plot is not None:
        try:
            check_output_path(plot, "--plot", ".png")
        except ValueError as exc:
            raise UsageError(str(exc)) from None
        _need([("--plot", "plot")])


def _demo(args: argparse.Namespace) -> int:
    from mbo_replay.loaders.synthetic import synthetic_day

    if args.latency_us is None and args.latency_samples is None and not args.latency_series:
        args.latency_us = 50.0
    if args.report_latency_us is None:
        args.report_latency_us = 20.0
    strategy, config = _set_up(args, args.strategy or DEMO_STRATEGY)
    columns = synthetic_day(args.day_seed, args.events)
    print(f"demo: {columns.source}, {columns.symbol}, tick {columns.tick_size}")
    return _run(args, columns, strategy, _with_instrument(args, config, columns))


def _venue_time(args: argparse.Namespace) -> dict[str, Any]:
    """LOBSTER's day and time zone options, as the loaders take them."""
    if args.format == "lobster":
        return {"day": args.date, "timezone": NEW_YORK if args.tz is None else args.tz}
    return {}


def _load_whole(args: argparse.Namespace) -> Any:
    """The files named, loaded whole; a bad option is a UsageError."""
    try:
        return load_files(
            args.file,
            args.format,
            tick_size=args.tick_size,
            orderbook=args.orderbook,
            stock=args.stock,
            instrument_id=args.instrument_id,
            **_venue_time(args),
            **_level_options(args),
        )
    except DataFormatError:
        raise
    except (
        ValueError
    ) as exc:  # a bad --tick-size, --date, --tz, --instrument-id; files out of order
        raise UsageError(str(exc)) from None


def _level_options(args: argparse.Namespace) -> dict[str, Any]:
    """The levels CSV's options, for that format only (the loaders refuse them elsewhere)."""
    return level_load_options(args) if args.format == "levels-csv" else {}


def _check_shadow(args: argparse.Namespace) -> int:
    """The shadow-order check of the files named: 0 when no shadow filled early, 1 when one
    did."""
    from mbo_replay.checks.shadow import shadow_check

    model = _fill_model(args)
    columns = _load_whole(args)
    named = _named_files(args.file)
    symbol = f" {columns.symbol}," if columns.symbol else ""
    print(f"{named}:{symbol} {len(columns):,} events, tick {columns.tick_size}")
    bar = ProgressBar() if not args.no_progress else None
    try:
        result = shadow_check(
            columns, model, sample=None if args.all else args.sample, seed=args.seed, progress=bar
        )
    finally:
        if bar is not None:
            bar.close()
    print(result.format(args.show))
    return 0 if result.passed else 1


def _check_queue_model(args: argparse.Namespace) -> int:
    """The queue-model check of the order-level files named: 0 once it has run."""
    from dataclasses import replace

    from mbo_replay.checks.queue_model import check_queue_model

    name = args.strategy or PROBE_STRATEGY
    _, config = _set_up(args, name)  # the strategy and settings, checked before any loading
    queue_model = config.queue_model
    columns = _load_whole(args)
    named = _named_files(args.file)
    symbol = f" {columns.symbol}," if columns.symbol else ""
    print(f"{named}:{symbol} {len(columns):,} events, tick {columns.tick_size}")
    bar = ProgressBar() if not args.no_progress else None
    try:
        result = check_queue_model(
            columns,
            lambda: _set_up(args, name)[0],
            queue_model=queue_model,
            config=replace(config, queue_model=None),
            depth=args.depth,
            search=args.search,
            progress=bar,
        )
    except StrategyError:
        raise
    except (RuntimeError, ValueError) as exc:
        raise ReplayFailure(f"check stopped: {exc}") from None
    finally:
        if bar is not None:
            bar.close()
    print(result.format(args.show))
    if args.plot is not None:
        result.save_plot(args.plot)
        print(f"plot written to {args.plot}")
    return 0


def _replay_file(args: argparse.Namespace) -> int:
    strategy, config = _set_up(args, args.strategy or "join-bid")
    venue_time = _venue_time(args)
    if args.chunk_events is not None:
        try:
            chunks = iter_files(
                args.file,
                args.format,
                chunk_rows=args.chunk_events,
                tick_size=args.tick_size,
                orderbook=args.orderbook,
                stock=args.stock,
                instrument_id=args.instrument_id,
                **venue_time,
                **_level_options(args),
            )
            first = next(chunks, None)
        except DataFormatError:
            raise
        except ValueError as exc:
            raise UsageError(str(exc)) from None
        named = _named_files(args.file)
        if first is None:
            print(f"{named}: no events")
            return 0
        symbol = f" {first.symbol}," if first.symbol else ""
        print(
            f"{named}:{symbol} streamed in chunks of {args.chunk_events:,} events, "
            f"tick {first.tick_size} (the data-quality report follows the replay)"
        )
        for warning in first.warnings:
            print(f"warning: {warning}")
        config = _with_instrument(args, config, first)
        return _run(args, itertools.chain([first], chunks), strategy, config)
    columns = _load_whole(args)
    named = _named_files(args.file)
    symbol = f" {columns.symbol}," if columns.symbol else ""
    print(f"{named}:{symbol} {len(columns):,} events, tick {columns.tick_size}")
    return _run(args, columns, strategy, _with_instrument(args, config, columns))


def _with_instrument(args: argparse.Namespace, config: ReplayConfig, columns: Any) -> ReplayConfig:
    """The settings with the replayed instrument's contract terms (definitions, options)."""
    try:
        found = cli_settings.instrument(args, args.defined_instruments, columns)
    except SettingsError as exc:
        raise UsageError(str(exc)) from None
    return dataclasses.replace(config, instrument=found)


def _named_files(paths: list[str]) -> str:
    return str(paths[0]) if len(paths) == 1 else f"{len(paths)} files"


def _set_up(args: argparse.Namespace, strategy_name: str) -> tuple[object, ReplayConfig]:
    """The strategy and the replay settings, before any data is read: a bad strategy or
    setting costs no loading time."""
    try:
        cls = strategy_class(strategy_name)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    except Exception as exc:  # the module itself raised while importing
        raise UsageError(
            f"strategy {strategy_name!r}: importing it failed: {type(exc).__name__}: {exc}"
        ) from None
    params = dict(parse_param(text) for text in args.param)
    try:
        strategy = cls(**params)
    except TypeError as exc:
        raise UsageError(
            f"strategy {strategy_name!r} does not take these parameters: {exc}"
        ) from None
    except Exception as exc:
        raise UsageError(
            f"strategy {strategy_name!r} refused its parameters: {type(exc).__name__}: {exc}"
        ) from None
    try:
        timer_of(strategy)  # checked by the replay too; here before any data is read
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    try:
        latencies = cli_settings.latencies(args)
        fees = cli_settings.fees(args)
        args.defined_instruments = cli_settings.definitions(args)
    except SettingsError as exc:
        raise UsageError(str(exc)) from None
    try:
        config = ReplayConfig(
            **latencies,
            **fees,
            seed=args.seed,
            record_marks=not args.no_marks,
            sample_queue=not args.no_queue_samples,
            fill_model=_fill_model(args),
            queue_model=queue_model_of(args),
            time_limit_s=args.time_limit_s,
        )
    except (TypeError, ValueError) as exc:
        raise UsageError(str(exc)) from None
    return strategy, config


def _run(args: argparse.Namespace, columns: Any, strategy: object, config: ReplayConfig) -> int:
    # The data-quality report comes from the backtest's own replay, whole columns or
    # streamed; on whole order-level columns the shadow-order check rides on it, in windows
    # (a stream of chunks is not read ahead; price levels have no orders to stand behind).
    windows = None
    if hasattr(columns, "ts_ns") and getattr(columns, "level_depth", None) is None:
        windows = ShadowWindows(columns, config.fill_model)
    bar = ProgressBar() if not args.no_progress else None
    try:
        try:
            run = Replay(columns, strategy, config, progress=bar, checkpoints=windows)
        except ValueError as exc:  # the strategy's timer, the columns' time or tick
            raise UsageError(str(exc)) from None
        try:
            result = run.run()
        except (StrategyError, DataFormatError):
            raise  # a streamed file can turn out damaged while it replays
        except (RuntimeError, ValueError, ReplayTimeLimitExceeded) as exc:
            raise ReplayFailure(f"replay stopped: {exc}") from None
    finally:
        if bar is not None:
            bar.close()
    if windows is not None and result.quality is not None:
        result = dataclasses.replace(
            result, quality=with_shadow(result.quality, columns, windows.summary())
        )
    if result.quality is not None:
        print(result.quality.format())
    _print_summary(args, result, config)
    # Interrupts wait for a safe point while the outputs are written (see outputs.interrupts):
    # each output is put in place whole or not at all, and none is begun after one.
    with interrupts_held():
        _write_outputs(args, result)
    return 0


def _write_outputs(args: argparse.Namespace, result: ReplayResult) -> None:
    if args.fills:
        result.write_fills_csv(args.fills)
        print(f"fills written to {args.fills}")
    raise_if_interrupted()
    if args.report:
        from mbo_replay.outputs.report import save_report

        save_report(result, args.report)
        print(f"report written to {args.report}")
    raise_if_interrupted()
    if args.out:
        from mbo_replay.outputs.parquet import write_outputs

        write_outputs(result, args.out)
        print(f"tables written to {args.out}/ (fills, orders, marks, queue, summary)")
    raise_if_interrupted()
    if args.html:
        from mbo_replay.outputs.html_report import save_html_report

        save_html_report(result, args.html)
        print(f"interactive report written to {args.html}")


def _need(needs: list[tuple[str, str]]) -> None:
    """Refuse, before any work, the options of ``needs`` ((option, extra) pairs) whose
    libraries are missing, in one line naming every missing library and one install command
    for them all; the libraries present are imported now, since the options will use them
    anyway."""
    lacking = [(option, extra, missing_modules(extra)) for option, extra in needs]
    lacking = [need for need in lacking if need[2]]
    if lacking:
        raise UsageError(missing_message(lacking))


def _print_summary(args: argparse.Namespace, result: ReplayResult, config: ReplayConfig) -> None:
    cancel = "" if config.cancel is config.entry else f", cancel {config.cancel.describe()}"
    feed = "" if config.feed.is_zero else f", feed latency {config.feed.describe()}"
    print(
        f"strategy {result.strategy_name}: entry latency {config.entry.describe()}{cancel}, "
        f"report latency {config.report.describe()}{feed}, tick {result.tick_size:g}"
    )
    terms = config.instrument
    if terms is not None and terms.currency is not None:
        print(
            f"instrument        {terms.describe()}; a tick of one unit is "
            f"{result.tick_value:,.4g} {terms.currency}"
        )
    elif args.command == "replay":  # a file's money: say what it is in
        print(
            f"instrument        money in price units x {result.multiplier:g} (no currency: "
            "give --multiplier and --currency, or --definitions)"
        )
    if config.fill_model != FillModel():
        print(f"fill model: {describe_fill_model(config.fill_model)}")
    if result.level_depth is not None:
        print(f"queue model: {(config.queue_model or QueueModel()).describe()}")
    print(result.summary.format())
    print(f"replay took {result.elapsed_s:.2f} s ({result.events_per_second / 1e6:.2f} M events/s)")


def parse_param(text: str) -> tuple[str, Any]:
    """Split a --param KEY=VALUE; the value is a Python literal, or text."""
    key, sep, raw = text.partition("=")
    if not sep or not key.isidentifier():
        raise UsageError(f"--param expects KEY=VALUE with KEY a name, got {text!r}")
    try:
        value = ast.literal_eval(raw)
    except (ValueError, SyntaxError):
        value = raw  # a bare word stays text
    except (RecursionError, MemoryError):  # thousands of nested signs or brackets
        raise UsageError(
            f"--param {key}: a value of {len(raw):,} characters nested too deeply to read as a "
            "Python literal"
        ) from None
    return key, value


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return value


def _non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be an integer of at least 0, got {text!r}")
    return value


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value
