"""Market-by-order replay and fill simulation.

``load_dbn``, ``load_lobster`` and ``load_itch`` turn venue files into ``EventColumns``: the
venue's own actions (add, cancel, modify, execute by order id, aggressor fill, clear, trading
phase). The venue model
(``mbo_replay.venue``) replays them into the venue's book and fills own orders by the rules
of a ``FillModel``; ``replay(columns, strategy, ...)`` runs a ``Strategy`` over them with
latency. ``_matching_engine_cpp`` is the engine for streams in its own vocabulary.
"""

from pkgutil import extend_path

# A build tree keeps the compiled modules of the package (``_venue``) in a folder of its
# own named mbo_replay; with that build folder on sys.path, it joins the package here.
__path__ = extend_path(__path__, __name__)

from mbo_replay._version import __version__
from mbo_replay.driver import (
    Latency,
    ReplayConfig,
    ReplayResult,
    ReplayTimeLimitExceeded,
    Strategy,
    StrategyError,
    replay,
)
from mbo_replay.errors import DataFormatError
from mbo_replay.instruments import Instrument
from mbo_replay.loaders import load_dbn, load_itch, load_lobster
from mbo_replay.loaders.events import EventColumns

__all__ = [
    "DataFormatError",
    "EventColumns",
    "Instrument",
    "__version__",
    "load_dbn",
    "load_itch",
    "load_lobster",
]
__all__ += ["Latency", "ReplayConfig", "ReplayResult", "Strategy", "StrategyError", "replay"]
__all__ += ["ReplayTimeLimitExceeded"]
