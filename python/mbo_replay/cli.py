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
from mbo_replay.driver.portfolio import PortfolioResult
from mbo_replay.driver.strategy import timer_of
from mbo_replay.errors import DataFormatError
from mbo_replay.extras import missing_message, missing_modules
from mbo_replay.loaders.formats import FORMATS, LEVEL_FORMATS, iter_files, load_files
from mbo_replay.loaders.instrument_files import infer_format, open_files
from mbo_replay.loaders.instrument_streams import InstrumentStreams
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
        help="market-data file; files of one instrument are replayed one after another (parts "
        "of a day, or days in order), files of different instruments side by side, merged by "
        "venue time",
    )
    parser.add_argument(
        "--format",
        action="append",
        choices=FORMATS,
        help="format of FILE: once for every file, or once per file in order (default: from "
        "each file's name: .dbn/.dbn.zst, LOBSTER's _message_ .csv, itch)",
    )
    parser.add_argument(
        "--instrument",
        action="append",
        default=[],
        metavar="SYMBOL|ID",
        help="an instrument to replay, by symbol or id (DBN: the file's symbol map; ITCH: a "
        "stock's symbol or locate code); repeatable: several replay side by side on one clock",
    )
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
            text = str(exc).replace(
                "choose one by instrument_id",
                "choose one by --instrument (an id or a symbol; repeatable) or --instrument-id",
            )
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
    inputs = [("--definitions", path) for path in getattr(args, "definitions", None) or []]
    inputs.append(("--latency-samples", getattr(args, "latency_samples", None)))
    inputs += [
        ("--latency-series", Path(text.partition("=")[2] or text))
        for text in getattr(args, "latency_series", [])
    ]
    for option, named in inputs:
        if named is not None and not named.is_file():
            raise UsageError(f"{option} {str(named)!r} does not exist or is not a file")
    if args.command == "demo":
        return
    for path in args.file:
        if not path.is_file():
            raise UsageError(f"FILE {str(path)!r} does not exist or is not a file")
    args.formats = _file_formats(args.file, args.format)
    # One format for every file, as the options of one format read it (None: several).
    args.format = args.formats[0] if len(set(args.formats)) == 1 else None
    _check_instrument_options(args)
    if "lobster" not in args.formats and (args.date is not None or args.tz is not None):
        raise UsageError("--date and --tz apply to LOBSTER files (DBN times are UTC already)")
    if args.tz is not None:
        try:
            venue_zone(args.tz)
        except ValueError as exc:
            raise UsageError(f"--tz: {exc}") from None
    if args.orderbook is not None and "lobster" not in args.formats:
        raise UsageError("--orderbook goes with --format lobster")
    if args.orderbook is not None and args.formats.count("lobster") != 1:
        raise UsageError("--orderbook goes with one LOBSTER message file")
    if args.orderbook is not None and not args.orderbook.is_file():
        raise UsageError(f"--orderbook {str(args.orderbook)!r} does not exist or is not a file")
    if args.stock is not None and "itch" not in args.formats:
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


def _file_formats(files: list[Path], given: list[str] | None) -> list[str]:
    """Each file's format: the one --format given for all, one given per file, or what
    each file's name says."""
    if given:
        if len(given) == 1:
            return [given[0]] * len(files)
        if len(given) == len(files):
            return list(given)
        raise UsageError(
            f"--format given {len(given)} times for {len(files)} files: give it once for "
            "every file, or once per file in order"
        )
    formats = []
    for path in files:
        fmt = _dbn_schema_format(path) if infer_format(path) == "dbn" else infer_format(path)
        if fmt is None:
            raise UsageError(
                f"FILE {str(path)!r}: its name does not say its format; give --format "
                f"({', '.join(FORMATS)})"
            )
        formats.append(fmt)
    return formats


# DBN schemas of the price-level formats, as a file's metadata numbers them.
_DBN_LEVEL_SCHEMAS = {1: "mbp1", 2: "mbp10"}


def _dbn_schema_format(path: Path) -> str:
    """A DBN file's format by its metadata's schema: "dbn" (MBO), "mbp1" or "mbp10"; "dbn"
    where the header cannot be read (its reader then says why)."""
    import struct

    import zstandard

    try:
        with path.open("rb") as raw:
            head = raw.read(4)
            raw.seek(0)
            if head[:4] == b"\x28\xb5\x2f\xfd":  # a zstd frame
                with zstandard.ZstdDecompressor().stream_reader(raw) as reader:
                    head = reader.read(26)
            else:
                head = raw.read(26)
    except (OSError, zstandard.ZstdError):
        return "dbn"
    # "DBN", the version, the metadata's length, its dataset (16 bytes), then the schema.
    if len(head) < 26 or head[:3] != b"DBN":
        return "dbn"
    (schema,) = struct.unpack_from("<H", head, 24)
    return _DBN_LEVEL_SCHEMAS.get(schema, "dbn")


def _check_instrument_options(args: argparse.Namespace) -> None:
    """The options that choose instruments, checked against each other and the formats."""
    if args.instrument and args.instrument_id is not None:
        raise UsageError("give --instrument or --instrument-id, not both")
    if args.instrument and args.stock is not None:
        raise UsageError("give --instrument or --stock, not both")
    for name in args.instrument:
        if not name.strip():
            raise UsageError("--instrument needs a symbol or an id, got an empty name")


def _several_ways(args: argparse.Namespace) -> bool:
    """Whether the files are opened as instruments (``open_files``): instruments chosen by
    --instrument, several files without --instrument-id or --stock (each file's instrument,
    files of one instrument joined), or a DBN file (its symbol map names what it holds).
    Otherwise the one instrument's files load as they always did."""
    levels = [fmt for fmt in args.formats if fmt in LEVEL_FORMATS]
    if levels:
        if args.instrument or len(levels) < len(args.formats):
            raise UsageError(
                f"--format {levels[0]} is price-level data, which replays one instrument at a "
                "time; several instruments take order-level files (dbn, itch, lobster)"
            )
        return False
    if args.instrument:
        return True
    if args.instrument_id is not None or args.stock is not None:
        return False
    return len(args.file) > 1 or args.formats == ["dbn"]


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
    if "lobster" in args.formats:
        return {"day": args.date, "timezone": NEW_YORK if args.tz is None else args.tz}
    return {}


def _open(args: argparse.Namespace, chunk_rows: int | None) -> Any:
    """The files named, opened as the options ask: one instrument's columns (or, with
    ``chunk_rows``, its chunks), or several instruments' InstrumentStreams with their
    contract terms. A bad option is a UsageError."""
    try:
        if not _several_ways(args):
            if len(set(args.formats)) > 1:
                raise UsageError("files of one instrument must be of one format")
            if chunk_rows is None:
                return load_files(
                    args.file,
                    args.formats[0],
                    tick_size=args.tick_size,
                    orderbook=args.orderbook,
                    stock=args.stock,
                    instrument_id=args.instrument_id,
                    **_venue_time(args),
                    **_level_options(args),
                )
            return iter_files(
                args.file,
                args.formats[0],
                chunk_rows=chunk_rows,
                tick_size=args.tick_size,
                orderbook=args.orderbook,
                stock=args.stock,
                instrument_id=args.instrument_id,
                **_venue_time(args),
                **_level_options(args),
            )
        venue_time = _venue_time(args)
        names, events = open_files(
            args.file,
            args.formats,
            instruments=args.instrument or None,
            chunk_rows=chunk_rows,
            tick_size=args.tick_size,
            orderbook=args.orderbook,
            day=venue_time.get("day"),
            timezone=venue_time.get("timezone"),
        )
    except DataFormatError:
        raise
    except (
        ValueError
    ) as exc:  # a bad --tick-size, --date, --tz, --instrument-id; files out of order
        raise UsageError(str(exc)) from None
    if not isinstance(events, InstrumentStreams) or args.command == "check":
        return events  # the check of the fill model needs no contract terms
    if args.tick_size is not None:
        raise UsageError(
            f"--tick-size is one instrument's tick; {', '.join(names)} take each its own from "
            "its prices (or its definition)"
        )
    return _with_terms(args, events)


def _with_terms(args: argparse.Namespace, streams: InstrumentStreams) -> InstrumentStreams:
    """Each instrument's contract terms: its definition, --multiplier and --currency."""
    try:
        for option, texts in (("--multiplier", args.multiplier), ("--currency", args.currency)):
            cli_settings.check_named(option, texts, streams.names)
        terms = {
            name: cli_settings.instrument(
                args,
                getattr(args, "defined_instruments", None),
                None,
                name=name,
                instrument_id=streams.ids.get(name),
                fmt=streams.formats.get(name),
            )
            for name in streams.names
        }
    except SettingsError as exc:
        raise UsageError(str(exc)) from None
    return streams.with_terms(terms)


def _level_options(args: argparse.Namespace) -> dict[str, Any]:
    """The levels CSV's options, for that format only (the loaders refuse them elsewhere)."""
    return level_load_options(args) if args.format == "levels-csv" else {}


def _check_shadow(args: argparse.Namespace) -> int:
    """The shadow-order check of the files named (of each instrument, for several): 0 when
    no shadow filled early, 1 when one did."""
    from mbo_replay.checks.shadow import shadow_check

    model = _fill_model(args)
    opened = _open(args, None)
    if isinstance(opened, InstrumentStreams):
        each: list[tuple[str | None, str, Any]] = [
            (name, opened.sources[name], opened.streams[name]) for name in opened.names
        ]
    else:
        each = [(None, _named_files(args.file), opened)]
    passed = True
    for name, named, columns in each:
        symbol = f" {columns.symbol}," if columns.symbol else ""
        label = f"{named}:{symbol}" if name is None else f"{named}: instrument {name},"
        print(f"{label} {len(columns):,} events, tick {columns.tick_size}")
        bar = ProgressBar() if not args.no_progress else None
        try:
            result = shadow_check(
                columns,
                model,
                sample=None if args.all else args.sample,
                seed=args.seed,
                progress=bar,
            )
        finally:
            if bar is not None:
                bar.close()
        print(result.format(args.show))
        passed = passed and result.passed
    return 0 if passed else 1


def _check_queue_model(args: argparse.Namespace) -> int:
    """The queue-model check of the order-level files named: 0 once it has run."""
    from dataclasses import replace

    from mbo_replay.checks.queue_model import check_queue_model

    name = args.strategy or PROBE_STRATEGY
    _, config = _set_up(args, name)  # the strategy and settings, checked before any loading
    queue_model = config.queue_model
    columns = _open(args, None)
    if isinstance(columns, InstrumentStreams):
        raise UsageError(
            f"check queue-model checks one instrument; choose one of {', '.join(columns.names)} "
            "by --instrument"
        )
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
    if args.chunk_events is not None:
        opened = _open(args, args.chunk_events)
        named = _named_files(args.file)
        if isinstance(opened, InstrumentStreams):
            print(
                f"{named}: {len(opened)} instruments ({', '.join(opened.names)}) merged by "
                f"venue time, streamed in chunks of {args.chunk_events:,} events (the "
                "data-quality reports follow the replay)"
            )
            return _run(args, opened, strategy, _with_instruments(config, opened))
        first = next(opened, None)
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
        return _run(args, itertools.chain([first], opened), strategy, config)
    columns = _open(args, None)
    if isinstance(columns, InstrumentStreams):
        print(f"{_named_files(args.file)}: {len(columns)} instruments merged by venue time")
        for name in columns.names:
            one = columns.streams[name]
            print(
                f"  {name:<10} {columns.sources[name]}: {len(one):,} events, tick {one.tick_size}"
            )
            for warning in one.warnings:
                print(f"  warning: {name}: {warning}")
        return _run(args, columns, strategy, _with_instruments(config, columns))
    named = _named_files(args.file)
    symbol = f" {columns.symbol}," if columns.symbol else ""
    print(f"{named}:{symbol} {len(columns):,} events, tick {columns.tick_size}")
    return _run(args, columns, strategy, _with_instrument(args, config, columns))


def _with_instruments(config: ReplayConfig, streams: InstrumentStreams) -> ReplayConfig:
    """The settings of several instruments: their terms travel with the streams."""
    return dataclasses.replace(config, instruments=dict(streams.terms))


def _with_instrument(args: argparse.Namespace, config: ReplayConfig, columns: Any) -> ReplayConfig:
    """The settings with the replayed instrument's contract terms (definitions, options)."""
    try:
        symbol = getattr(columns, "symbol", None)
        for option, texts in (("--multiplier", args.multiplier), ("--currency", args.currency)):
            cli_settings.check_named(option, texts, (symbol,) if symbol else ())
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
    # Several instruments: each its own report and windows.
    windows: Any = None
    if isinstance(columns, InstrumentStreams):
        windows = {
            name: ShadowWindows(one, config.fill_model)
            for name, one in columns.streams.items()
            if hasattr(one, "ts_ns") and getattr(one, "level_depth", None) is None
        } or None
    elif hasattr(columns, "ts_ns") and getattr(columns, "level_depth", None) is None:
        windows = ShadowWindows(columns, config.fill_model)
    bar = ProgressBar() if not args.no_progress else None
    try:
        try:
            run = Replay(columns, strategy, config, progress=bar, checkpoints=windows)
        except ValueError as exc:  # the strategy's timer, the columns' time or tick
            if isinstance(exc, DataFormatError):
                raise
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
    if isinstance(result, PortfolioResult):
        result = _with_shadows(result, columns, windows or {})
        for name, one in result.instruments.items():
            if one.quality is not None:
                print(f"--- {name}\n{one.quality.format()}")
        _print_portfolio(result, config)
    else:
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


def _write_outputs(args: argparse.Namespace, result: ReplayResult | PortfolioResult) -> None:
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


def _with_shadows(
    result: PortfolioResult, streams: InstrumentStreams, windows: dict[str, ShadowWindows]
) -> PortfolioResult:
    """The result with each instrument's data-quality report carrying its shadow check."""
    if not windows:
        return result
    instruments = {}
    for name, one in result.instruments.items():
        if name in windows and one.quality is not None:
            quality = with_shadow(one.quality, streams.streams[name], windows[name].summary())
            one = dataclasses.replace(one, quality=quality)
        instruments[name] = one
    return PortfolioResult(
        strategy_name=result.strategy_name,
        instruments=instruments,
        elapsed_s=result.elapsed_s,
        first_ts_ns=result.first_ts_ns,
        last_ts_ns=result.last_ts_ns,
    )


def _print_portfolio(result: PortfolioResult, config: ReplayConfig) -> None:
    """The summary of several instruments: the settings, each instrument's terms and
    figures, then the portfolio's, per currency."""
    cancel = "" if config.cancel is config.entry else f", cancel {config.cancel.describe()}"
    feed = "" if config.feed.is_zero else f", feed latency {config.feed.describe()}"
    print(
        f"strategy {result.strategy_name}: entry latency {config.entry.describe()}{cancel}, "
        f"report latency {config.report.describe()}{feed}; {len(result)} instruments"
    )
    if config.fill_model != FillModel():
        print(f"fill model: {describe_fill_model(config.fill_model)}")
    for name, one in result.instruments.items():
        money = (
            f"a tick of one unit is {one.tick_value:,.4g} {one.currency}"
            if one.currency is not None
            else f"money in price units x {one.multiplier:g} (no currency)"
        )
        print(f"--- {name}: tick {one.tick_size:g}, multiplier {one.multiplier:g}; {money}")
        print(one.summary.format())
    print("--- portfolio")
    for totals in result.summary.totals:
        print(totals.line())
    positions = ", ".join(f"{name} {pos:+,}" for name, pos in result.positions().items())
    print(f"{'final positions':<17} {positions}")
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
