"""The replay driver: a strategy's orders in the replayed book, with latency.

``replay(columns, strategy, entry_latency=..., ...)`` runs one strategy (a
:class:`Strategy` subclass) over one day of event columns and returns a
:class:`ReplayResult`.
"""

from mbo_replay.driver.columns import event_arrays
from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.context import StrategyContext
from mbo_replay.driver.errors import StrategyError
from mbo_replay.driver.latency import Latency
from mbo_replay.driver.loop import Replay, replay
from mbo_replay.driver.orders import Fill, OrderRecord, OrderTicket
from mbo_replay.driver.results import PnlCurve, ReplayResult, Summary
from mbo_replay.driver.strategy import Strategy
from mbo_replay.driver.time_limit import ReplayTimeLimitExceeded

__all__ = [
    "Fill",
    "Latency",
    "OrderRecord",
    "OrderTicket",
    "PnlCurve",
    "Replay",
    "ReplayConfig",
    "ReplayResult",
    "ReplayTimeLimitExceeded",
    "Strategy",
    "StrategyContext",
    "StrategyError",
    "Summary",
    "event_arrays",
    "replay",
]
