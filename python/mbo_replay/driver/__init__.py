"""The replay driver: a strategy's orders in the replayed book, with latency.

``replay(columns, strategy, entry_latency=..., ...)`` runs one strategy (a
:class:`Strategy` subclass) over one day of event columns and returns a
:class:`ReplayResult`; over several instruments' events (``{"ESM4": es, "NQM4": nq}``) it
returns a :class:`PortfolioResult`. The strategy reference is docs/strategy.md.
"""

from mbo_replay.driver.columns import event_arrays
from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.context import InstrumentContext, StrategyContext
from mbo_replay.driver.errors import StrategyError
from mbo_replay.driver.fees import (
    FeeModel,
    FeeSum,
    FeeTier,
    FillCharge,
    NotionalFee,
    PerOrderFee,
    PerUnitFee,
    TieredFee,
)
from mbo_replay.driver.latency import Latency, LatencyModel, LatencySeries
from mbo_replay.driver.loop import Replay, replay
from mbo_replay.driver.market import TRIGGERS, BookUpdate, Trade
from mbo_replay.driver.orders import Amend, AmendResult, Fill, OrderRecord, OrderTicket
from mbo_replay.driver.portfolio import (
    CurrencyTotals,
    PortfolioPnl,
    PortfolioResult,
    PortfolioSummary,
)
from mbo_replay.driver.results import PnlCurve, ReplayResult, Summary
from mbo_replay.driver.strategy import Strategy
from mbo_replay.driver.time_limit import ReplayTimeLimitExceeded
from mbo_replay.instruments import Instrument
from mbo_replay.loaders.instrument_streams import InstrumentStreams

__all__ = [
    "TRIGGERS",
    "Amend",
    "AmendResult",
    "BookUpdate",
    "CurrencyTotals",
    "FeeModel",
    "FeeSum",
    "FeeTier",
    "Fill",
    "FillCharge",
    "Instrument",
    "InstrumentContext",
    "InstrumentStreams",
    "Latency",
    "LatencyModel",
    "LatencySeries",
    "NotionalFee",
    "OrderRecord",
    "OrderTicket",
    "PerOrderFee",
    "PerUnitFee",
    "PnlCurve",
    "PortfolioPnl",
    "PortfolioResult",
    "PortfolioSummary",
    "Replay",
    "ReplayConfig",
    "ReplayResult",
    "ReplayTimeLimitExceeded",
    "Strategy",
    "StrategyContext",
    "StrategyError",
    "Summary",
    "TieredFee",
    "Trade",
    "event_arrays",
    "replay",
]
