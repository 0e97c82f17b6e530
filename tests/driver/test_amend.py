"""Own-order amends, post-only and fill-or-kill orders through the driver: the venue's
priority rule end to end, the amend's latency and report, and requests refused before
anything is sent."""

from __future__ import annotations

import pytest

from fixtures.driver_helpers import Scripted, buy, columns
from mbo_replay.driver import OrderTicket, StrategyContext, replay

# A bid queue at 100: public order 10 (3) ahead of our buy of 5 sent at t=0; order 11 (4)
# joins behind us at t=50; a bid level at 99 (2). Trades of 5 at t=200 and t=300.
QUEUE = columns(
    (0, "A", "B", 100, 3, 10),
    (0, "A", "B", 99, 2, 12),
    (0, "A", "A", 102, 5, 20),
    (50, "A", "B", 100, 4, 11),
    (200, "T", "B", 100, 5, 0),
    (300, "T", "B", 100, 5, 0),
    (400, "A", "A", 103, 1, 21),
)


def modify_at_100(**change: int) -> Scripted:
    """Our buy of 5 at 100 at the start, amended at t=100."""
    return Scripted(
        start=buy(100, 5),
        timer_ns=100,
        at={100: lambda ctx, s: s.log.append(("sent", 100, ctx.modify(s.tickets[0], **change)))},
    )


@pytest.mark.parametrize(
    ("change", "result", "fills", "ahead_after"),
    [
        # 3 ahead, then us: the first trade takes 3 of order 10 and 2 of ours.
        ({"size": 2}, "kept_place", [(200, 2)], 3),
        ({"size": 5}, "kept_place", [(200, 2), (300, 3)], 3),
        # Behind order 11 now: the first trade takes 10 and 2 of 11, the second 2 of
        # 11 and 3 of ours.
        ({"size": 6}, "lost_place", [(300, 3)], 7),
        # At 99, behind order 12: the trades at 100 go by; nothing reaches 99.
        ({"price": 99}, "lost_place", [], 2),
        ({"price": 99, "size": 1}, "lost_place", [], 2),
    ],
    ids=[
        "smaller-keeps-place",
        "same-keeps-place",
        "larger-goes-back",
        "new-price-goes-back",
        "new-price-and-size",
    ],
)
def test_amend_priority_rule(change, result, fills, ahead_after):
    strategy = modify_at_100(**change)
    run = replay(QUEUE, strategy)
    (order,) = run.orders
    (amend,) = order.amends
    assert (amend.sent_ns, amend.arrival_ns, amend.result) == (100, 100, result)
    by_time: dict[int, int] = {}
    for f in run.fills:
        by_time[f.ts_ns] = by_time.get(f.ts_ns, 0) + f.size
    assert list(by_time.items()) == fills
    assert order.current_price_ticks == change.get("price", 100)
    assert order.current_size == change.get("size", 5)
    ticket = strategy.tickets[0]
    assert (ticket.price_ticks, ticket.size, ticket.amends_pending) == (
        change.get("price", 100),
        change.get("size", 5),
        0,
    )
    # The amend's report carries where the order stood once amended.
    assert (ticket.queue_ts_ns, ticket.ahead) == (100, ahead_after)


@pytest.mark.parametrize(
    ("size", "result", "end", "filled"),
    [
        # 2 filled at t=200 (behind order 10); the amend at 250 asks for 4 in all: 2 left.
        (4, "kept_place", "filled", 4),
        # An amend to what already filled takes the order away.
        (2, "cancelled", "cancelled", 2),
        (1, "cancelled", "cancelled", 2),
    ],
    ids=["applies-to-what-is-left", "to-what-filled-cancels", "below-what-filled-cancels"],
)
def test_amend_after_a_fill_counts_the_filled_part(size, result, end, filled):
    strategy = Scripted(
        start=buy(100, 5),
        timer_ns=250,
        at={250: lambda ctx, s: ctx.modify(s.tickets[0], size=size)},
    )
    run = replay(QUEUE, strategy)
    (order,) = run.orders
    assert order.amends[0].result == result
    assert (order.end_reason, order.filled) == (end, filled)
    assert sum(f.size for f in run.fills) == filled


def test_amend_travels_like_a_cancel_and_never_overtakes_its_order():
    # The amend sent at t=0 with its order takes the modify latency, yet never reaches the
    # venue before the order; its report comes the report latency after it acted.
    calls: list[tuple[int, str, int | None]] = []

    class Strategy_:
        def on_start(self, ctx: StrategyContext) -> None:
            self.ticket = ctx.place_limit("B", 100, 5)
            ctx.modify(self.ticket, size=4)

        def on_amend(self, ctx: StrategyContext, ticket: OrderTicket, result: str) -> None:
            calls.append((ctx.now_ns, result, ticket.size))

    run = replay(QUEUE, Strategy_(), entry_latency=40, modify_latency=10, report_latency=7)
    (order,) = run.orders
    assert (order.arrival_ns, order.amends[0].arrival_ns) == (40, 40)
    assert calls == [(47, "kept_place", 4)]


def test_requests_for_a_done_ticket_return_false_and_are_recorded():
    # An IOC that fills on arrival; then a cancel and a modify of the done ticket.
    def later(ctx: StrategyContext, s: Scripted) -> None:
        s.log.append(
            ("requests", ctx.now_ns, (ctx.cancel(s.tickets[0]), ctx.modify(s.tickets[1], size=1)))
        )

    strategy = Scripted(
        start=lambda ctx, s: s.tickets.extend(
            [ctx.place_limit("A", 100, 1, "IOC"), ctx.place_limit("B", 98, 1)]
        ),
        timer_ns=100,
        at={100: lambda ctx, s: ctx.cancel(s.tickets[1]), 200: later},
    )
    run = replay(QUEUE, strategy)
    assert strategy.calls("requests") == [(200, (False, False))]
    first, second = run.orders
    assert first.end_reason == "filled" and first.unsent_requests == [(200, "cancel")]
    assert second.end_reason == "cancelled" and second.unsent_requests == [(200, "modify")]
    assert second.amends == []


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda ctx, t: ctx.modify(t, price=100.5), "price must be an integer (ticks), got 100.5"),
        (
            lambda ctx, t: ctx.modify(t, size=0),
            "size must be an integer from 1 to 2147483647, got 0",
        ),
        (lambda ctx, t: ctx.modify(t), "modify needs a new price, a new size or both"),
        (
            lambda ctx, t: ctx.modify(ctx.place_limit("B", 100, 1, "IOC"), size=1),
            "ticket 2 (IOC) does not rest: only GTC limit orders can be modified",
        ),
        (
            lambda ctx, t: ctx.place_limit("B", 100, 1, "IOC", post_only=True),
            "a post-only order rests: its tif must be 'GTC', got 'IOC'",
        ),
        (
            lambda ctx, t: ctx.subscribe("tob"),
            "unknown trigger 'tob': expected one of top, best_price, depth, trade, queue, at_best",
        ),
        (lambda ctx, t: ctx.subscribe("top", levels=3), "levels goes with the 'depth' trigger"),
    ],
    ids=[
        "price-off-the-tick-grid",
        "size-zero",
        "nothing-to-change",
        "not-resting-kind",
        "post-only-ioc",
        "unknown-trigger",
        "levels-without-depth",
    ],
)
def test_bad_requests_raise_before_anything_is_sent(call, message):
    seen: list[str] = []

    class Strategy_:
        def on_start(self, ctx: StrategyContext) -> None:
            ticket = ctx.place_limit("B", 100, 5)
            sent = len(ctx.open_orders)
            with pytest.raises(ValueError) as caught:
                call(ctx, ticket)
            seen.append(str(caught.value))
            assert ticket.amends_pending == 0 and ctx.subscriptions == frozenset()
            assert len(ctx.open_orders) in (sent, sent + 1)  # an IOC placed by the call

    run = replay(QUEUE, Strategy_())
    assert seen == [message]
    assert all(not order.amends for order in run.orders)


@pytest.mark.parametrize(
    ("tif", "post_only", "price", "end", "fills"),
    [
        ("GTC", True, 102, "rejected", []),  # would take the ask: refused
        ("GTC", True, 101, "filled", [3, 2]),  # below the ask: rests; trades through at 200
        ("FOK", False, 102, "filled", [5]),
        ("FOK", False, 103, "filled", [5]),  # only 5 offered, at 102
    ],
    ids=["post-only-crossing", "post-only-resting", "fok-whole", "fok-through"],
)
def test_post_only_and_fill_or_kill(tif, post_only, price, end, fills):
    strategy = Scripted(
        start=lambda ctx, s: s.tickets.append(
            ctx.place_limit("B", price, 5, tif, post_only=post_only)
        )
    )
    run = replay(QUEUE, strategy)
    (order,) = run.orders
    assert order.end_reason == end
    assert [f.size for f in run.fills] == fills
    if end == "rejected":
        assert strategy.calls("done") == [(0, (1, end))]


def test_fill_or_kill_larger_than_the_book_is_rejected_and_leaves_it():
    strategy = Scripted(
        start=lambda ctx, s: s.tickets.extend(
            [ctx.place_limit("B", 102, 6, "FOK"), ctx.place_limit("B", 102, 5, "IOC")]
        )
    )
    run = replay(QUEUE, strategy)
    assert [o.end_reason for o in run.orders] == ["rejected", "filled"]
    assert [(f.client_id, f.size) for f in run.fills] == [(2, 5)]


def test_an_amended_order_rests_at_each_price_it_was_moved_to():
    # Rests at 100 from t=0, moved to 99 at t=100 (the amend's arrival), cancelled at 350.
    strategy = modify_at_100(price=99)
    strategy.at[300] = lambda ctx, s: ctx.cancel(s.tickets[0])
    strategy.timer_ns = 100
    run = replay(QUEUE, strategy, cancel_latency=50)
    (order,) = run.orders
    assert order.amends[0].arrival_ns == 150
    assert order.resting_spans(run.last_ts_ns) == [(0, 150, 100), (150, 350, 99)]
