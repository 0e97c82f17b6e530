"""Built-in example strategies: joining the best bid, and quoting around the mid."""

from __future__ import annotations

import importlib
import importlib.machinery
import inspect
import math
import numbers
import os
import sys
from pathlib import Path
from types import ModuleType

from mbo_replay.driver import Fill, OrderTicket, Strategy, StrategyContext

_MS = 1_000_000


class JoinBestBid(Strategy):
    """Keep one buy order of ``size`` at the public best bid.

    The order is sent when none is working, re-sent after it fills, and moved (cancelled,
    then sent again once the cancel is confirmed) when the public best bid moves away
    from it. The book is checked every ``timer_ns``. No new order is sent while the
    reported position plus ``size`` would exceed ``max_position`` (None: no limit), nor
    while the venue is not matching (pre-open, halts, closed) or the public book is
    crossed, where a bid at the best bid would take liquidity at prices no real order
    would get.
    """

    def __init__(self, size: int = 1, timer_ns: int = 1000 * _MS, max_position: int | None = 10):
        _check_whole("size", size, 1)
        if max_position is not None:
            _check_whole("max_position", max_position, 0)
        self.size = size
        self.timer_ns = timer_ns
        self.max_position = max_position
        self._working: OrderTicket | None = None

    def on_start(self, ctx: StrategyContext) -> None:
        self._join(ctx)

    def on_timer(self, ctx: StrategyContext) -> None:
        order = self._working
        if order is None:
            self._join(ctx)
        elif order.cancel_sent_ns is None and order.price_ticks != ctx.public_book_top()[0]:
            ctx.cancel(order)

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        if ticket is self._working:
            self._working = None
            self._join(ctx)

    def _join(self, ctx: StrategyContext) -> None:
        bid = ctx.public_book_top()[0]
        if bid is None or ctx.crossed or not ctx.matching:
            return
        if self.max_position is not None and ctx.position + self.size > self.max_position:
            return
        self._working = ctx.place_limit("B", bid, self.size)


class QuoteAroundMid(Strategy):
    """Quote a bid and an ask ``offset_ticks`` from the mid, within ``max_position``.

    The bid goes at the public mid minus the offset rounded down to a tick, the ask at
    the mid plus the offset rounded up, neither crossing the opposite public best price;
    nothing is quoted while a side is empty, the public book is crossed or the venue is not
    matching (pre-open, halts, closed). Each side holds
    at most one order; it is re-quoted every ``timer_ns`` when its target price moved
    (cancel, then a new order once the cancel is confirmed) and after it fills. A side
    is not quoted while a fill there could take the reported position beyond
    ``max_position`` either way.
    """

    def __init__(
        self,
        offset_ticks: float = 0.5,
        size: int = 1,
        max_position: int = 10,
        timer_ns: int = 1000 * _MS,
    ):
        if not isinstance(offset_ticks, numbers.Real) or not offset_ticks >= 0.5:
            # Closer than half a tick, a bid and an ask around a mid that lies on a tick
            # would meet and trade with each other.
            raise ValueError(f"offset_ticks must be at least 0.5, got {offset_ticks!r}")
        _check_whole("size", size, 1)
        _check_whole("max_position", max_position, 0)
        self.offset_ticks: float = offset_ticks
        self.size: int = size
        self.max_position: int = max_position
        self.timer_ns: int = timer_ns
        self._working: dict[str, OrderTicket | None] = {"B": None, "A": None}

    def on_start(self, ctx: StrategyContext) -> None:
        self._requote(ctx, move_stale=False)

    def on_timer(self, ctx: StrategyContext) -> None:
        self._requote(ctx, move_stale=True)

    def on_fill(self, ctx: StrategyContext, ticket: OrderTicket, fill: Fill) -> None:
        # A fill moves the position: a side that was held back may now be quoted.
        self._requote(ctx, move_stale=False)

    def on_order_done(self, ctx: StrategyContext, ticket: OrderTicket) -> None:
        if self._working[ticket.side] is ticket:
            self._working[ticket.side] = None
        self._requote(ctx, move_stale=False)

    def targets(self, ctx: StrategyContext) -> dict[str, int | None]:
        """The price each side should be quoted at now, None where it should not be."""
        bid, ask = ctx.public_book_top()
        if bid is None or ask is None or bid >= ask or not ctx.matching:
            return {"B": None, "A": None}
        mid = (bid + ask) / 2
        # A small epsilon keeps a mid exactly on the offset from rounding a tick away.
        target_bid = min(math.floor(mid - self.offset_ticks + 1e-9), ask - 1)
        target_ask = max(math.ceil(mid + self.offset_ticks - 1e-9), bid + 1)
        position = ctx.position
        return {
            "B": target_bid if position + self.size <= self.max_position else None,
            "A": target_ask if position - self.size >= -self.max_position else None,
        }

    def _requote(self, ctx: StrategyContext, *, move_stale: bool) -> None:
        """Quote every empty side; with ``move_stale``, also cancel quotes off target."""
        for side, price in self.targets(ctx).items():
            order = self._working[side]
            if order is None:
                if price is not None:
                    self._working[side] = ctx.place_limit(side, price, self.size)
            elif move_stale and order.cancel_sent_ns is None and order.price_ticks != price:
                ctx.cancel(order)


def _check_whole(name: str, value: object, least: int) -> None:
    """Refuse a parameter that is not a whole number of at least ``least`` (a bool is not)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
        raise ValueError(f"{name} must be a whole number of at least {least}, got {value!r}")


BUILT_IN: dict[str, type[Strategy]] = {
    "join-bid": JoinBestBid,
    "quote-mid": QuoteAroundMid,
}


def describe_built_ins() -> str:
    """The built-in strategies, one paragraph each: name, parameters with their defaults,
    and what the strategy does (its docstring), for --help."""
    paragraphs = []
    for name, cls in BUILT_IN.items():
        params = ", ".join(
            f"{p.name}={p.default!r}"
            for p in inspect.signature(cls).parameters.values()
            if p.default is not inspect.Parameter.empty
        )
        doc = " ".join((inspect.getdoc(cls) or "").replace("``", "").split())
        paragraphs.append(f"  {name} ({params})\n" + _wrapped(doc, "      "))
    return "built-in strategies (--param KEY=VALUE sets a parameter):\n" + "\n".join(paragraphs)


def _wrapped(text: str, indent: str, width: int = 88) -> str:
    import textwrap

    return textwrap.fill(text, width, initial_indent=indent, subsequent_indent=indent)


def strategy_class(name: str) -> type:
    """Return the strategy class named by ``name``: a built-in name, "module:Class" (a
    module importable from the current folder too), or "path/to/file.py:Class".

    Raises ValueError with a one-line message naming it and what was expected when it
    cannot be found, or when importing its module fails.
    """
    if name in BUILT_IN:
        return BUILT_IN[name]
    module_name, sep, class_name = name.rpartition(":")
    if not sep or not module_name or not class_name:
        raise ValueError(
            f"unknown strategy {name!r}: expected one of {', '.join(BUILT_IN)}, module:Class "
            "or path/to/file.py:Class"
        )
    if module_name.endswith(".py") or "/" in module_name or os.sep in module_name:
        module = _import_file(name, module_name)
        where = f"file {module_name!r}"
    else:
        module = _import_module(name, module_name)
        where = f"module {module_name!r}"
    found = getattr(module, class_name, None)
    if not inspect.isclass(found):
        raise ValueError(f"strategy {name!r}: {where} has no class {class_name!r}")
    return found


def _import_module(name: str, module_name: str) -> ModuleType:
    # The installed entry point does not put the current folder on sys.path (python -m
    # does): look there too, so that both find a strategy module beside the data.
    cwd = os.getcwd()
    added = cwd not in sys.path
    if added:
        sys.path.append(cwd)
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name is not None and module_name.startswith(exc.name):
            raise ValueError(
                f"strategy {name!r}: no module {module_name!r} in the current folder or on "
                "the Python path (give path/to/file.py:Class for a file elsewhere)"
            ) from None
        raise ValueError(
            f"strategy {name!r}: importing {module_name!r} failed: {_one_line(exc)}"
        ) from None
    except Exception as exc:  # the user's module may raise anything while it loads
        raise ValueError(
            f"strategy {name!r}: importing {module_name!r} failed: {_one_line(exc)}"
        ) from None
    finally:
        if added and cwd in sys.path:
            sys.path.remove(cwd)


def _import_file(name: str, text: str) -> ModuleType:
    path = Path(text)
    if not path.is_file():
        raise ValueError(f"strategy {name!r}: file {text!r} does not exist")
    module_name = f"_mbo_strategy_{path.stem}"
    if path.suffix != ".py":
        raise ValueError(f"strategy {name!r}: {text!r} is not a Python file")
    loader = importlib.machinery.SourceFileLoader(module_name, str(path))
    module = ModuleType(module_name)
    module.__file__ = str(path)
    module.__loader__ = loader
    # Registered before running it, as an import would: dataclasses and pickling (process
    # pools) look the module up by name.
    sys.modules[module_name] = module
    try:
        loader.exec_module(module)
    except Exception as exc:  # the user's file may raise anything while it loads
        del sys.modules[module_name]
        raise ValueError(f"strategy {name!r}: loading {text!r} failed: {_one_line(exc)}") from None
    return module


def _one_line(exc: BaseException) -> str:
    """An exception as one line: its type, message and, for a syntax error, the line."""
    if isinstance(exc, SyntaxError):
        return f"SyntaxError: {exc.msg} (line {exc.lineno})"
    text = " ".join(str(exc).split())
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__
