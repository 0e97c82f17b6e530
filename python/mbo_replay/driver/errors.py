"""The error a replay raises when a strategy's callback fails."""

from __future__ import annotations

from mbo_replay.driver.timefmt import format_ts


class StrategyError(RuntimeError):
    """A strategy callback raised; the replay stopped at that point.

    The message names the strategy, the callback and the engine time; the strategy's own
    exception is the ``__cause__``.
    """

    def __init__(self, strategy: str, callback: str, ts_ns: int, cause: BaseException) -> None:
        self.strategy = strategy
        self.callback = callback
        self.ts_ns = ts_ns
        super().__init__(
            f"strategy {strategy!r} failed in {callback} at event time {ts_ns} ns "
            f"({format_ts(ts_ns)}): {type(cause).__name__}: {cause}"
        )
