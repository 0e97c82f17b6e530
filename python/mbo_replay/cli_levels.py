"""The command line's price-level parts: the levels CSV's options, the queue model of a
replay on price-level data (``--queue-model NAME --queue-param KEY=VALUE``), and the
queue-model check (``check queue-model``), which measures a queue model against the exact
fills of an order-level day (``mbo_replay.checks.queue_model``).

Bad values raise ValueError with the one line the command line prints."""

from __future__ import annotations

import argparse
import ast
from pathlib import Path
from typing import Any

from mbo_replay import cli_settings
from mbo_replay.checks.queue_model import DEFAULT_SHOWN
from mbo_replay.loaders.formats import LEVEL_FORMATS
from mbo_replay.loaders.level_feed import DEFAULT_DEPTH
from mbo_replay.venue import QUEUE_MODELS, QueueModel


def add_level_input_options(parser: argparse.ArgumentParser) -> None:
    """The options of the levels CSV (``--format levels-csv``)."""
    group = parser.add_argument_group("levels-csv", "price-level depth and trades CSV files")
    group.add_argument(
        "--trades",
        type=Path,
        metavar="FILE",
        help="the trades file of a levels-csv depth file (default: the one beside it, its "
        "name with 'trades' for 'incremental_book_L2', 'book' or 'depth')",
    )
    group.add_argument(
        "--lot-size",
        metavar="LOT",
        help="the amount one unit of size stands for (default: the finest decimal step of the "
        "amounts)",
    )
    group.add_argument(
        "--levels",
        type=_depth,
        metavar="N",
        help="the levels a side the depth file shows (default 0: every level)",
    )
    group.add_argument(
        "--time-column",
        choices=("timestamp", "local_timestamp"),
        help="the time of both files (default: local_timestamp where a file has it)",
    )


def add_queue_model_options(parser: argparse.ArgumentParser) -> None:
    """--queue-model and --queue-param."""
    group = parser.add_argument_group(
        "queue model",
        "price-level data (mbp10, mbp1, levels-csv): how own orders' places in their queues "
        "are estimated (docs/fill-model.md)",
    )
    group.add_argument(
        "--queue-model",
        choices=QUEUE_MODELS,
        metavar="NAME",
        help=f"{', '.join(QUEUE_MODELS)} (default risk-averse: cancels always behind ours)",
    )
    group.add_argument(
        "--queue-param",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="a queue model's parameter, repeatable: power n (default 2), log scale (default 1)",
    )


def queue_model_of(args: argparse.Namespace) -> QueueModel | None:
    """The queue model the options name (None when neither option is given)."""
    name = getattr(args, "queue_model", None)
    texts = getattr(args, "queue_param", [])
    if name is None and not texts:
        return None
    params: dict[str, float] = {}
    for text in texts:
        key, sep, raw = text.partition("=")
        if not sep or not key.isidentifier():
            raise ValueError(f"--queue-param expects KEY=VALUE with KEY a name, got {text!r}")
        try:
            value = ast.literal_eval(raw)
        except (ValueError, SyntaxError):
            value = raw
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError(f"--queue-param {key}: expected a number, got {raw!r}")
        if key in params:
            raise ValueError(f"--queue-param {key} given twice")
        params[key] = float(value)
    return QueueModel(name or "risk-averse", params)


def level_load_options(args: argparse.Namespace) -> dict[str, Any]:
    """The loaders' options of the levels CSV, as the command line gave them."""
    return {
        "trades": getattr(args, "trades", None),
        "lot_size": getattr(args, "lot_size", None),
        "levels": getattr(args, "levels", None),
        "time_column": getattr(args, "time_column", None),
    }


def check_level_options(args: argparse.Namespace) -> None:
    """Refuse, before any file is read, the level options that do not go with the format
    (and a trades file that is not there)."""
    fmt = args.format
    csv_only = [
        (option, value)
        for option, value in (
            ("--trades", getattr(args, "trades", None)),
            ("--lot-size", getattr(args, "lot_size", None)),
            ("--levels", getattr(args, "levels", None)),
            ("--time-column", getattr(args, "time_column", None)),
        )
        if value is not None
    ]
    if csv_only and fmt != "levels-csv":
        raise ValueError(f"{csv_only[0][0]} goes with --format levels-csv")
    trades = getattr(args, "trades", None)
    if trades is not None and not trades.is_file():
        raise ValueError(f"--trades {str(trades)!r} does not exist or is not a file")
    queue_given = getattr(args, "queue_model", None) is not None or getattr(args, "queue_param", [])
    if args.command == "replay" and queue_given and fmt not in LEVEL_FORMATS:
        raise ValueError(
            f"--queue-model applies to price-level data ({', '.join(LEVEL_FORMATS)}); "
            f"--format {fmt} gives every queue place exactly"
        )
    if args.command == "check" and args.check == "queue-model" and fmt in LEVEL_FORMATS:
        raise ValueError(
            f"check queue-model needs order-level data (dbn, itch, lobster) to derive the level "
            f"feed from, not --format {fmt}"
        )


def add_queue_model_check(checks: Any) -> argparse.ArgumentParser:
    """The ``check queue-model`` parser, without its input and fill-model options (the
    caller adds those as for ``check shadow``)."""
    check: argparse.ArgumentParser = checks.add_parser(
        "queue-model",
        help="a queue model against the exact fills of an order-level day",
        description="Derive from an order-level file the price-level feed a venue would have "
        "published (MBP-10 by default), run a strategy on the order-level data, replay the very "
        "orders it sent on the level feed under the queue model, and compare every lot they "
        "fill: matched, early, late, missing, extra, with the PnL and 1 s markout of both. "
        "--search runs the model's parameter over a small grid (and the risk-averse model) "
        "and prints a table; --plot draws it.",
    )
    add_queue_model_options(check)
    check.add_argument(
        "--depth",
        type=_depth,
        default=DEFAULT_DEPTH,
        metavar="N",
        help=f"levels a side of the derived feed (default {DEFAULT_DEPTH}: MBP-10; 1: MBP-1; "
        "0: every level)",
    )
    check.add_argument(
        "--search", action="store_true", help="also run the model's parameter over a small grid"
    )
    check.add_argument(
        "--plot", type=Path, metavar="OUT.png", help="write the search as a PNG (needs matplotlib)"
    )
    check.add_argument(
        "--show",
        type=_non_negative_int,
        default=DEFAULT_SHOWN,
        metavar="K",
        help=f"lots named of each kind that differs (default {DEFAULT_SHOWN})",
    )
    strategy = check.add_argument_group("strategy", "the strategy whose orders are replayed")
    strategy.add_argument(
        "--strategy",
        metavar="NAME|module:Class|file.py:Class",
        help="as for replay (default: the check's probe, which joins the best bid and ask "
        "every 100 ms, --param timer_ns=..., and lets its orders rest until they fill)",
    )
    strategy.add_argument(
        "--param", action="append", default=[], metavar="KEY=VALUE", help="strategy parameter"
    )
    strategy.add_argument("--seed", type=_non_negative_int, default=0, help="seed of the draws")
    cli_settings.add_options(check)
    check.add_argument("--no-progress", action="store_true", help="do not draw a progress bar")
    # What the replay's settings read and the check does not offer.
    check.set_defaults(
        no_marks=False, no_queue_samples=True, report=None, fills=None, out=None, html=None
    )
    return check


def _depth(text: str) -> int:
    value = _non_negative_int(text)
    if value > 255:
        raise argparse.ArgumentTypeError(f"must be from 0 to 255, got {text!r}")
    return value


def _non_negative_int(text: str) -> int:
    from mbo_replay.cli import _non_negative_int as parse

    return parse(text)
