"""The error a replay raises when a strategy's callback fails."""

from __future__ import annotations

from mbo_replay.driver.timefmt import format_ts


class StrategyError(RuntimeError):
    """A strategy callback raised; the replay stopped at that point.

    The message names the strategy, the callback and the engine time; the strategy's own
    exception is the ``__cause__``.
    """

    def __init__(
        self, strategy: str, callback: str, ts_ns: int, cause: BaseException | str
    ) -> None:
        self.strategy = strategy
        self.callback = callback
        self.ts_ns = ts_ns
        # The cause as text ("ValueError: ..."), which pickles whatever the cause holds.
        self.cause_text = cause if isinstance(cause, str) else f"{type(cause).__name__}: {cause}"
        super().__init__(
            f"strategy {strategy!r} failed in {callback} at event time {ts_ns} ns "
            f"({format_ts(ts_ns)}): {self.cause_text}"
        )

    def __reduce__(self) -> tuple[type, tuple[str, str, int, str]]:
        # Pickle by the constructor's arguments, so the error crosses process boundaries
        # (sweep workers) whole; the cause travels as its text, the traceback stays behind.
        return (type(self), (self.strategy, self.callback, self.ts_ns, self.cause_text))
