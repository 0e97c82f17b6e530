"""Timers fire on engine time after the events they follow; strategy failures name themselves;
a time limit stops a replay whose strategy never returns, in any thread."""

from __future__ import annotations

import time

import pytest

import mbo_replay.driver.loop as replay_module
from fixtures.driver_helpers import Scripted, buy, columns
from mbo_replay.driver import ReplayConfig, StrategyError, replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.strategies import QuoteAroundMid

BOOK = columns(
    (1_000, "A", "B", 100, 5, 1),
    (1_000, "A", "A", 102, 5, 2),
    (1_030, "A", "B", 101, 1, 3),
    (1_050, "C", "B", 101, 1, 3),
    (5_000, "A", "A", 103, 1, 4),
)


@pytest.mark.parametrize(
    ("timer_ns", "ticks"),
    [
        # A tick in which nothing happened since the last one is passed over: 1_020,
        # 1_040, and the ticks of the gap up to the event at 5_000, whose tick follows it.
        (10, [1_010, 1_030, 1_050, 5_000]),
        # The first tick after the gap would be 5_020, beyond the last event.
        (30, [1_030, 1_060]),
        (4_000, [5_000]),
        (4_001, []),  # a tick after the last event never fires
    ],
    ids=["every-10ns", "every-30ns", "lands-on-last-event", "beyond-the-data"],
)
def test_timer_ticks_on_engine_time_and_skips_idle_stretches(timer_ns, ticks):
    strategy = Scripted(timer_ns=timer_ns)
    replay(BOOK, strategy)
    assert [t for t, _ in strategy.calls("timer")] == ticks
    assert strategy.calls("start") == [(1_000, None)]


def test_timer_sees_the_book_after_events_at_its_own_time():
    strategy = Scripted(timer_ns=30)
    replay(BOOK, strategy)
    # At 1_030 the bid of 101 stamped 1_030 is already in the book.
    assert strategy.calls("timer")[0] == (1_030, (101, 102))


def _raise(ctx, s):
    raise KeyError("no such level")


@pytest.mark.parametrize(
    ("strategy", "message"),
    [
        (
            Scripted(timer=_raise, timer_ns=30),
            (
                "strategy 'Scripted' failed in on_timer at event time 1030 ns "
                "(1970-01-01 00:00:00.000001030 UTC): KeyError: 'no such level'"
            ),
        ),
        (
            Scripted(start=buy(100.5)),
            (
                "strategy 'Scripted' failed in on_start at event time 1000 ns "
                "(1970-01-01 00:00:00.000001000 UTC): ValueError: price_ticks must be an "
                "integer, got 100.5"
            ),
        ),
        (
            Scripted(start=buy(100, 0)),
            (
                "strategy 'Scripted' failed in on_start at event time 1000 ns "
                "(1970-01-01 00:00:00.000001000 UTC): ValueError: size must be an integer from 1 "
                "to 2147483647, got 0"
            ),
        ),
        (
            Scripted(start=lambda ctx, s: ctx.place_limit("S", 100, 1)),
            (
                "strategy 'Scripted' failed in on_start at event time 1000 ns "
                "(1970-01-01 00:00:00.000001000 UTC): ValueError: side must be 'B' or 'A', got 'S'"
            ),
        ),
        (
            Scripted(start=buy(100, 1, "DAY")),
            (
                "strategy 'Scripted' failed in on_start at event time 1000 ns "
                "(1970-01-01 00:00:00.000001000 UTC): ValueError: tif must be 'GTC', 'IOC' or "
                "'FOK', got 'DAY'"
            ),
        ),
    ],
    ids=["raises-in-timer", "fractional-price", "zero-size", "bad-side", "bad-tif"],
)
def test_strategy_error_names_strategy_callback_and_time(strategy, message):
    with pytest.raises(StrategyError) as caught:
        replay(BOOK, strategy)
    assert str(caught.value) == message
    assert caught.value.__cause__ is not None
    assert caught.value.strategy == "Scripted"
    assert f"at event time {caught.value.ts_ns} ns" in message


def test_strategy_that_answers_every_report_at_once_is_stopped(monkeypatch):
    monkeypatch.setattr(replay_module, "_MOST_AT_ONE_TIME", 1_000)

    # With zero latency an IOC that never fills is done at once, and answering each done
    # with another never lets time pass.
    class Relentless(Scripted):
        def on_order_done(self, ctx, ticket):
            ctx.place_limit("B", 90, 1, "IOC")

    with pytest.raises(
        RuntimeError, match=r"^strategy 'Relentless' keeps sending at event time 1000 ns"
    ):
        replay(BOOK, Relentless(start=buy(90, 1, "IOC")))


@pytest.mark.parametrize(
    ("timer_ns", "message"),
    [(0, "got 0"), (1.5, "got 1.5")],
    ids=["zero", "float"],
)
def test_bad_timer_is_refused(timer_ns, message):
    with pytest.raises(
        ValueError, match=f"timer_ns of strategy 'Scripted' must be a positive int, {message}"
    ):
        replay(BOOK, Scripted(timer_ns=timer_ns))


class _LoopsForever(QuoteAroundMid):
    def on_timer(self, ctx):  # type: ignore[no-untyped-def]
        spins = 0
        while True:
            spins += 1


class _SwallowsEverything(QuoteAroundMid):
    """Catches whatever interrupts it, three times, then returns."""

    def on_timer(self, ctx):  # type: ignore[no-untyped-def]
        self.caught = getattr(self, "caught", 0)
        while self.caught < 3:
            try:
                spins = 0
                while True:
                    spins += 1
            except BaseException:
                self.caught += 1


def _in_a_thread(work):  # type: ignore[no-untyped-def]
    import threading

    outcome: list[BaseException | None] = [None]

    def run() -> None:
        try:
            work()
        except BaseException as error:
            outcome[0] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(30)
    if outcome[0] is not None:
        raise outcome[0]


@pytest.mark.parametrize(
    "strategy", [_LoopsForever, _SwallowsEverything], ids=["loops forever", "swallows"]
)
@pytest.mark.parametrize(
    "where", [lambda work: work(), _in_a_thread], ids=["main thread", "another thread"]
)
def test_time_limit_stops_a_callback_that_never_returns(strategy, where) -> None:
    from mbo_replay import ReplayTimeLimitExceeded

    day = synthetic_day(seed=1, n_events=5_000)
    with pytest.raises(ReplayTimeLimitExceeded) as caught:
        where(lambda: replay(day, strategy(), ReplayConfig(time_limit_s=0.2)))
    assert str(caught.value).startswith("replay did not finish within 0.2 s: stopped at event")
    # A limit not reached changes nothing, and leaves nothing behind to go off later.
    assert replay(day, QuoteAroundMid(), ReplayConfig(time_limit_s=60)).summary == (
        replay(day, QuoteAroundMid()).summary
    )
    time.sleep(0.1)


@pytest.mark.parametrize("seconds", [0, -1, float("nan"), "1"], ids=["0", "-1", "nan", "text"])
def test_time_limit_must_be_positive_seconds(seconds) -> None:
    with pytest.raises(ValueError, match="time_limit_s must be a positive number of seconds"):
        ReplayConfig(time_limit_s=seconds)
