"""Market-by-order replay and fill simulation on top of ``_matching_engine_cpp``.

``load_dbn``, ``load_lobster`` and ``load_itch`` turn venue files into ``EventColumns`` for
the engine's batch replay: ``engine.apply_events_batch(*load_dbn(path).columns())``.
``replay(columns, strategy, ...)`` runs a ``Strategy`` over them with latency.
"""

from pkgutil import extend_path

# A build tree keeps the compiled modules of the package (``_venue``) in a folder of its
# own named mbo_replay; with that build folder on sys.path, it joins the package here.
__path__ = extend_path(__path__, __name__)

from mbo_replay.driver import (  # noqa: E402
    Latency,
    ReplayConfig,
    ReplayResult,
    Strategy,
    StrategyError,
    replay,
)
from mbo_replay.errors import DataFormatError
from mbo_replay.events import EventColumns
from mbo_replay.loaders import load_dbn, load_itch, load_lobster

__all__ = ["DataFormatError", "EventColumns", "load_dbn", "load_itch", "load_lobster"]
__all__ += ["Latency", "ReplayConfig", "ReplayResult", "Strategy", "StrategyError", "replay"]
