"""What a replay of several instruments produced: each instrument's result as a replay of it
alone would give it, and the portfolio's figures, PnL in currency summed over the instruments
of each currency."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from os import PathLike
from types import MappingProxyType
from typing import TYPE_CHECKING

import numpy as np

from mbo_replay.driver.orders import Fill, OrderRecord
from mbo_replay.driver.results import ReplayResult, Summary

if TYPE_CHECKING:
    import pandas as pd


@dataclass(frozen=True)
class PortfolioPnl:
    """The portfolio's mark-to-mid PnL after fees (currency) at each change of any of its
    instruments' PnL; ``by_instrument`` holds each instrument's PnL at the same times.
    NaN where an instrument held a position before its first mid."""

    currency: str | None
    ts_ns: np.ndarray
    pnl: np.ndarray
    by_instrument: Mapping[str, np.ndarray]


@dataclass(frozen=True)
class CurrencyTotals:
    """The portfolio's figures in one currency: over the instruments priced in it."""

    currency: str | None
    instruments: tuple[str, ...]
    fills: int
    fees: float
    gross_pnl: float
    net_pnl: float
    max_drawdown: float
    turnover: float

    def line(self) -> str:
        unit = f" {self.currency}" if self.currency else ""
        label = f"portfolio ({self.currency})" if self.currency else "portfolio"
        return (
            f"{label:<17} {', '.join(self.instruments)}: {self.fills:,} fills; PnL gross "
            f"{self.gross_pnl:+,.2f}{unit}, fees {self.fees:,.2f}{unit}, net "
            f"{self.net_pnl:+,.2f}{unit}, max drawdown {self.max_drawdown:,.2f}{unit}; "
            f"turnover {self.turnover:,.2f}{unit}"
        )


@dataclass(frozen=True)
class PortfolioSummary:
    """Figures of a replay of several instruments that depend only on its inputs: each
    instrument's ``Summary`` by name, and the portfolio's totals, one per currency (money
    of different currencies is not added up; None: instruments of unknown currency)."""

    instruments: Mapping[str, Summary]
    totals: tuple[CurrencyTotals, ...]

    def __post_init__(self) -> None:
        object.__setattr__(self, "instruments", MappingProxyType(dict(self.instruments)))

    def __reduce__(self) -> tuple[type, tuple[dict[str, Summary], tuple[CurrencyTotals, ...]]]:
        # A read-only mapping does not pickle: the summary travels (from a sweep's workers)
        # as a plain one, made read-only again on arrival.
        return (type(self), (dict(self.instruments), self.totals))

    @property
    def events(self) -> int:
        return sum(s.events for s in self.instruments.values())

    @property
    def fills(self) -> int:
        return sum(s.fills for s in self.instruments.values())

    @property
    def orders_sent(self) -> int:
        return sum(s.orders_sent for s in self.instruments.values())

    @property
    def net_pnl(self) -> float | None:
        """The portfolio's net PnL when all its instruments share one currency, else None."""
        return self.totals[0].net_pnl if len(self.totals) == 1 else None

    def figures(self) -> dict[str, object]:
        """The figures as one flat mapping, for tables: the portfolio's totals (those of
        its one currency; per currency as ``<figure>_<currency>`` when there are several),
        then every instrument's figures as ``<instrument>.<figure>``."""
        flat: dict[str, object] = {
            "events": self.events,
            "orders_sent": self.orders_sent,
            "fills": self.fills,
        }
        for totals in self.totals:
            suffix = "" if len(self.totals) == 1 else f"_{totals.currency or 'unknown'}"
            for name in ("fees", "gross_pnl", "net_pnl", "max_drawdown", "turnover"):
                flat[name + suffix] = getattr(totals, name)
            if len(self.totals) == 1:
                flat["currency"] = totals.currency
        for instrument, summary in self.instruments.items():
            for name, value in summary.figures().items():
                flat[f"{instrument}.{name}"] = value
        return flat

    def format(self) -> str:
        """A few lines of text for a terminal: each instrument's summary under its name,
        then the portfolio's totals."""
        blocks = []
        for instrument, summary in self.instruments.items():
            blocks.append(f"--- {instrument}\n{summary.format()}")
        blocks.append("\n".join(totals.line() for totals in self.totals))
        return "\n".join(blocks)


@dataclass(frozen=True, eq=False)
class PortfolioResult:
    """Everything a replay of several instruments recorded.

    ``instruments`` maps each instrument's name (in replay order, the default first) to its
    ``ReplayResult``: its fills, orders, marks, queue samples, data-quality report and
    summary, in its own ticks and currency. ``result["ESM4"]`` is the same. The portfolio's
    figures (``summary``, ``pnl()``) add up money only within one currency.
    """

    strategy_name: str
    instruments: Mapping[str, ReplayResult]
    elapsed_s: float
    first_ts_ns: int
    last_ts_ns: int
    summary: PortfolioSummary = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "instruments", MappingProxyType(dict(self.instruments)))
        totals = tuple(self._totals(currency) for currency in self.currencies)
        object.__setattr__(
            self,
            "summary",
            PortfolioSummary({name: r.summary for name, r in self.instruments.items()}, totals),
        )

    def __getitem__(self, instrument: str) -> ReplayResult:
        result = self.instruments.get(instrument)
        if result is None:
            raise KeyError(
                f"no instrument {instrument!r} in this result "
                f"(instruments: {', '.join(self.instruments)})"
            )
        return result

    def __iter__(self) -> Iterator[str]:
        return iter(self.instruments)

    def __len__(self) -> int:
        return len(self.instruments)

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(self.instruments)

    @property
    def currencies(self) -> tuple[str | None, ...]:
        """The instruments' currencies, each once, in the order of first appearance."""
        return tuple(dict.fromkeys(r.currency for r in self.instruments.values()))

    @property
    def events(self) -> int:
        return sum(r.events for r in self.instruments.values())

    @property
    def events_per_second(self) -> float:
        """Replay speed, wall clock, over every instrument's events."""
        return self.events / self.elapsed_s if self.elapsed_s > 0 else float("inf")

    @property
    def fills(self) -> tuple[Fill, ...]:
        """Every instrument's fills, in the order of their times (an instrument's own in
        its order)."""
        every = [f for r in self.instruments.values() for f in r.fills]
        return tuple(sorted(every, key=lambda f: f.ts_ns))

    @property
    def orders(self) -> tuple[OrderRecord, ...]:
        """Every instrument's order records, instrument by instrument."""
        return tuple(o for r in self.instruments.values() for o in r.orders)

    def positions(self) -> dict[str, int]:
        """Each instrument's final position."""
        return {name: r.summary.final_position for name, r in self.instruments.items()}

    def pnl(self, currency: str | None = None) -> PortfolioPnl:
        """The portfolio's PnL curve in ``currency`` (default: the instruments' one
        currency). Raises ValueError when they have several and none is chosen, or for a
        currency none of them has."""
        return self.currency_pnl(self._currency(currency))

    def currency_pnl(self, chosen: str | None) -> PortfolioPnl:
        """The PnL curve of the instruments priced in exactly ``chosen`` (None: those of unknown
        currency)."""
        names = [n for n, r in self.instruments.items() if r.currency == chosen]
        curves = [self.instruments[n].pnl_curve() for n in names]
        times = np.unique(np.concatenate([c.ts_ns for c in curves] + [np.zeros(0, np.int64)]))
        by_instrument = {}
        for name, curve in zip(names, curves, strict=True):
            if not curve.pnl.size:  # never traded: nothing won or lost at any time
                values = np.zeros(len(times))
                values.flags.writeable = False
                by_instrument[name] = values
                continue
            at = np.searchsorted(curve.ts_ns, times, "right") - 1
            values = np.where(at >= 0, curve.pnl[np.maximum(at, 0)], 0.0)
            values.flags.writeable = False
            by_instrument[name] = values
        total = np.sum(list(by_instrument.values()), axis=0) if names else np.zeros(0)
        total = np.asarray(total, dtype=np.float64).reshape(-1)
        times.flags.writeable = False
        total.flags.writeable = False
        return PortfolioPnl(chosen, times, total, MappingProxyType(by_instrument))

    def _currency(self, currency: str | None) -> str | None:
        currencies = self.currencies
        if currency is None:
            if len(currencies) > 1:
                raise ValueError(
                    "the instruments are priced in several currencies ("
                    + ", ".join(str(c) for c in currencies)
                    + "): choose one"
                )
            return currencies[0]
        if currency not in currencies:
            raise ValueError(
                f"no instrument is priced in {currency!r} (currencies: "
                + ", ".join(str(c) for c in currencies)
                + ")"
            )
        return currency

    def _totals(self, currency: str | None) -> CurrencyTotals:
        names = tuple(n for n, r in self.instruments.items() if r.currency == currency)
        summaries = [self.instruments[n].summary for n in names]
        curve = self.currency_pnl(currency)
        finite = np.concatenate([[0.0], curve.pnl[np.isfinite(curve.pnl)]])
        drawdown = float(np.max(np.maximum.accumulate(finite) - finite))
        return CurrencyTotals(
            currency=currency,
            instruments=names,
            fills=sum(s.fills for s in summaries),
            fees=sum(s.fees for s in summaries),
            gross_pnl=sum(s.gross_pnl for s in summaries),
            net_pnl=sum(s.net_pnl for s in summaries),
            max_drawdown=drawdown,
            turnover=sum(s.turnover for s in summaries),
        )

    def fills_frame(self) -> pd.DataFrame:
        """Every instrument's fills table (``ReplayResult.fills_frame``) with an
        ``instrument`` column first (needs the ``frames`` extra)."""
        return self._joined("fills_frame")

    def orders_frame(self) -> pd.DataFrame:
        """Every instrument's orders table, with an ``instrument`` column first."""
        return self._joined("orders_frame")

    def marks_frame(self) -> pd.DataFrame:
        """Every instrument's marks table, with an ``instrument`` column first."""
        return self._joined("marks_frame")

    def _joined(self, table: str) -> pd.DataFrame:
        from mbo_replay.outputs.frames import pandas

        pd = pandas()
        frames = []
        for name, result in self.instruments.items():
            frame = getattr(result, table)()
            frame.insert(0, "instrument", name)
            # Times in each venue's own zone differ in type; the joined table keeps them
            # as text-free UTC timestamps.
            if "time" in frame and result.timezone is not None:
                frame["time"] = frame["time"].dt.tz_convert("UTC")
            frames.append(frame)
        return pd.concat(frames, ignore_index=True)

    def write_fills_csv(self, path: str | PathLike[str]) -> None:
        """Write one CSV line per fill of every instrument, with its instrument, whole or
        not at all (``outputs.fills_csv``)."""
        from mbo_replay.outputs.fills_csv import write_fills_csv

        write_fills_csv(self, path)
