"""The venue side of own orders: sending them, their arrival in the venue model's book,
amends, cancels, fills, and the reports of all of these scheduled back to the strategy."""

from __future__ import annotations

from typing import Any, cast

import numpy as np

from mbo_replay._venue import ORDER_REFUSED
from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.fees import FillCharge
from mbo_replay.driver.orders import (
    GOOD_TILL_CANCEL,
    SIDES,
    TIMES_IN_FORCE,
    Amend,
    AmendResult,
    EndReason,
    Fill,
    FillRule,
    Liquidity,
    OrderRecord,
    OrderTicket,
    Side,
)
from mbo_replay.driver.schedule import (
    AMEND,
    AMEND_REPORT,
    ARRIVAL,
    CANCEL,
    DONE_REPORT,
    FILL_REPORT,
    QUEUE_REPORT,
    Schedule,
)

# One own fill as the venue model logs it: (own id, side, price, size, ts_ns, taker, rule,
# crossed_book).
OwnFillRow = tuple[int, str, int, int, int, bool, str, bool]
# Where a resting own order stands, as the venue model gives it:
# (own id, ts_ns, public size ahead, public size of its level, at best).
QueuePlace = tuple[int, int, int, int, bool]

_INT32_MAX = 2**31 - 1
# What the venue model's amend returns, for a resting order.
_AMEND_RESULTS: dict[str, AmendResult] = {
    "kept_place": "kept_place",
    "lost_place": "lost_place",
    "refused": "refused",
}


class OwnOrders:
    """Every own order of one replay: its record (what the venue did), its ticket (what the
    strategy knows), the orders resting in the venue model and the fills.

    Invariants: ``resting`` holds exactly the records whose order rests in ``venue``,
    keyed by the venue's own-order id; ``open`` holds the tickets whose done report has not
    reached the strategy, oldest first. Messages about one order (the order, its amends,
    its cancel) reach the venue in the order they were sent, and so do the venue's
    reports about it (fills, amends, the end) reach the strategy.
    """

    def __init__(
        self,
        venue: Any,
        config: ReplayConfig,
        rng: np.random.Generator,
        schedule: Schedule,
        *,
        tick_value: float = 1.0,
        extra_rng: np.random.Generator | None = None,
        instrument: str | None = None,
        owner: object = None,
    ) -> None:
        self._venue = venue
        self._config = config
        self._rng = rng
        # Draws of what replays did not have before amends and queue reports, so that
        # those leave the draws of orders, cancels and fill reports as they were.
        self._extra_rng = extra_rng if extra_rng is not None else rng
        self._schedule = schedule
        self._fees = config.fee_model
        self._tick_value = tick_value
        self.instrument = instrument
        # What falls due about these orders is scheduled as (owner, payload): the replay
        # hands it back to the instrument's parts that scheduled it.
        self._owner = owner
        self.reported_position = 0  # from the fill reports that reached the strategy
        self.records: dict[int, OrderRecord] = {}  # by client id
        self.tickets: dict[int, OrderTicket] = {}  # by client id
        self.open: dict[int, OrderTicket] = {}  # by client id, oldest first
        self.resting: dict[int, OrderRecord] = {}  # by the venue's own-order id
        self.fills: list[Fill] = []
        self.notify_queue = False  # queue reports call the strategy (it watches them)
        self._volume = 0  # units filled so far, for volume-tiered fees
        self._session_due: dict[int, int] = {}  # by client id: the last message's arrival
        self._asked: dict[int, tuple[int, int]] = {}  # by client id: latest (price, size)
        self._last_report_due: dict[int, int] = {}  # by client id
        self._last_queue_due: dict[int, int] = {}  # by client id

    # ----- what the strategy sends

    def send_order(
        self,
        now: int,
        side: str,
        price_ticks: int | None,
        size: int,
        tif: str,
        post_only: bool = False,
    ) -> OrderTicket:
        """Validate an order sent at ``now`` and schedule its arrival; see
        StrategyContext.place_limit. Raises ValueError, with nothing sent, for a bad side,
        price, size, time in force, or a post-only order that is not GTC."""
        if side not in SIDES:
            raise ValueError(f"side must be 'B' or 'A', got {side!r}")
        if price_ticks is not None and not _is_int(price_ticks):
            raise ValueError(f"price_ticks must be an integer, got {price_ticks!r}")
        if not _is_int(size) or not 0 < size <= _INT32_MAX:
            raise ValueError(f"size must be an integer from 1 to {_INT32_MAX}, got {size!r}")
        if tif not in TIMES_IN_FORCE:
            raise ValueError(f"tif must be 'GTC', 'IOC' or 'FOK', got {tif!r}")
        if not isinstance(post_only, bool):
            raise ValueError(f"post_only must be True or False, got {post_only!r}")
        if post_only and tif != GOOD_TILL_CANCEL:
            raise ValueError(f"a post-only order rests: its tif must be 'GTC', got {tif!r}")
        order_side: Side = "B" if side == "B" else "A"
        client_id = len(self.records) + 1
        price = None if price_ticks is None else int(price_ticks)
        record = OrderRecord(
            client_id,
            order_side,
            price,
            int(size),
            tif,
            now,
            post_only=post_only,
            instrument=self.instrument,
        )
        self.records[client_id] = record
        ticket = OrderTicket(
            client_id,
            order_side,
            price,
            int(size),
            tif,
            now,
            post_only=post_only,
            instrument=self.instrument,
        )
        self.tickets[client_id] = ticket
        self.open[client_id] = ticket
        if price is not None:
            self._asked[client_id] = (price, int(size))
        arrival = now + self._config.entry.delay_ns(now, record, self._rng)
        self._session_due[client_id] = arrival
        self._schedule.add(arrival, ARRIVAL, (self._owner, client_id))
        return ticket

    def send_cancel(self, now: int, ticket: OrderTicket) -> bool:
        """Send a cancel for ``ticket`` at ``now``; see StrategyContext.cancel."""
        record = self._record_of(ticket)
        if not ticket.is_open or ticket.cancel_sent_ns is not None:
            record.unsent_requests.append((now, "cancel"))
            return False
        ticket.cancel_sent_ns = now
        record.cancel_sent_ns = now
        due = self._session(
            ticket.client_id, now + self._config.cancel.delay_ns(now, record, self._rng)
        )
        self._schedule.add(due, CANCEL, (self._owner, ticket.client_id))
        return True

    def send_modify(
        self, now: int, ticket: OrderTicket, price: int | None, size: int | None
    ) -> bool:
        """Send an amend of ``ticket`` at ``now``; see StrategyContext.modify. Raises
        ValueError, with nothing sent, for a bad price or size or an order that cannot
        rest; returns False, sending nothing, for a ticket reported done or being
        cancelled."""
        record = self._record_of(ticket)
        if record.price_ticks is None or record.tif != GOOD_TILL_CANCEL:
            kind = "market" if record.price_ticks is None else record.tif
            raise ValueError(
                f"ticket {ticket.client_id} ({kind}) does not rest: only GTC limit orders can "
                "be modified"
            )
        if price is None and size is None:
            raise ValueError("modify needs a new price, a new size or both")
        if price is not None and not _is_int(price):
            raise ValueError(f"price must be an integer (ticks), got {price!r}")
        if size is not None and (not _is_int(size) or not 0 < size <= _INT32_MAX):
            raise ValueError(f"size must be an integer from 1 to {_INT32_MAX}, got {size!r}")
        if not ticket.is_open or ticket.cancel_sent_ns is not None:
            record.unsent_requests.append((now, "modify"))
            return False
        asked_price, asked_size = self._asked[ticket.client_id]
        new_price = asked_price if price is None else int(price)
        new_size = asked_size if size is None else int(size)
        self._asked[ticket.client_id] = (new_price, new_size)
        amend = Amend(now, new_price, new_size)
        record.amends.append(amend)
        ticket.amends_pending += 1
        due = self._session(
            ticket.client_id, now + self._config.modify.delay_ns(now, record, self._rng)
        )
        self._schedule.add(due, AMEND, (self._owner, (ticket.client_id, amend)))
        return True

    def open_tickets(self) -> list[OrderTicket]:
        """Tickets the strategy has not been told are done, oldest first."""
        return list(self.open.values())

    def _record_of(self, ticket: OrderTicket) -> OrderRecord:
        if self.tickets.get(ticket.client_id) is not ticket:
            # A ticket of this replay leaves `tickets` once reported done (forget_finished);
            # one still open, or unlike the record of its id, is another's.
            record = self.records.get(ticket.client_id)
            if (
                record is None
                or ticket.is_open
                or ticket.client_id in self.tickets
                or not _describes(ticket, record)
            ):
                raise ValueError(f"ticket {ticket.client_id} does not belong to this replay")
            return record
        return self.records[ticket.client_id]

    def forget_finished(self, now: int, client_id: int) -> None:
        """Drop what only an unfinished order needs, once the strategy has been told it is
        done: its record and fills stay (a long stream sends millions of orders). Nothing
        sends for a ticket reported done, so its session, asked price and report times go;
        the ticket itself goes once none of its messages can still reach the venue (an
        amend arriving later reports on it)."""
        last_arrival = self._session_due.pop(client_id, None)
        self._asked.pop(client_id, None)
        self._last_report_due.pop(client_id, None)
        self._last_queue_due.pop(client_id, None)
        if last_arrival is None or last_arrival < now:
            self.tickets.pop(client_id, None)  # else a message still travels: the ticket stays

    def _session(self, client_id: int, due: int) -> int:
        # One session carries an order's messages: none overtakes the one sent before.
        due = max(due, self._session_due[client_id])
        self._session_due[client_id] = due
        return due

    # ----- what reaches the venue

    def arrive(self, now: int, client_id: int) -> None:
        """The order reaches the book at ``now``: it matches, rests, expires or is refused."""
        record = self.records[client_id]
        record.arrival_ns = now
        venue = self._venue
        record.touch_ticks = venue.best(record.side, False)
        if record.price_ticks is None:
            venue.place_market(now, record.side, record.size)
            resting_id = -1
        else:
            resting_id = venue.place_order(
                now, record.side, record.price_ticks, record.size, record.tif, record.post_only
            )
        fills = venue.take_fills()
        self._book_taker_fills(record, now, fills)
        if resting_id == ORDER_REFUSED:
            self._end(record, "rejected", now)
        elif resting_id >= 0:
            record.engine_id = resting_id
            self.resting[resting_id] = record
            self.queue_report(_at(venue.queue_of(resting_id), now), notify=self.notify_queue)
        else:
            self._end(record, "filled" if record.remaining == 0 else "expired", now)
        # The resting side of a self-match: own orders this one met.
        self.book_fills([fill for fill in fills if not fill[5]])

    def amend_arrives(self, now: int, client_id: int, amend: Amend) -> None:
        """The amend reaches the venue at ``now``: it changes the resting order, takes it
        away (a size no larger than what filled), is refused, or is too late."""
        record = self.records[client_id]
        ticket = self.tickets[client_id]
        amend.arrival_ns = now
        venue = self._venue
        engine_id = record.engine_id
        if engine_id is None or self.resting.get(engine_id) is not record:
            amend.result = "too_late"
            self._report(client_id, now, AMEND_REPORT, (ticket, amend, None))
            return
        left = amend.size - record.filled
        if left <= 0:
            # FIX's rule: the new size counts what already filled; nothing is left to rest.
            if not venue.cancel(engine_id):
                raise RuntimeError(f"venue lost own order {engine_id} (client {client_id})")
            del self.resting[engine_id]
            amend.result = "cancelled"
            record.working_size = amend.size
            self._report(client_id, now, AMEND_REPORT, (ticket, amend, None))
            self._end(record, "cancelled", now)
            return
        result = venue.amend(now, engine_id, amend.price_ticks, left, record.post_only)
        amend.result = _AMEND_RESULTS[result]
        if result != "refused":
            record.working_price_ticks = amend.price_ticks
            record.working_size = amend.size
        fills = venue.take_fills()
        place = _at(venue.queue_of(engine_id), now)
        self._report(client_id, now, AMEND_REPORT, (ticket, amend, place))
        self._book_taker_fills(record, now, fills)
        if place is None:  # the new price took everything that was left
            del self.resting[engine_id]
            self._end(record, "filled", now)
        self.book_fills([fill for fill in fills if not fill[5]])

    def cancel_arrives(self, now: int, client_id: int) -> None:
        """The cancel reaches the venue at ``now``: it removes the order or is too late."""
        record = self.records[client_id]
        record.cancel_arrival_ns = now
        if record.engine_id is not None and self.resting.get(record.engine_id) is record:
            if not self._venue.cancel(record.engine_id):
                raise RuntimeError(
                    f"venue lost own order {record.engine_id} (client {record.client_id})"
                )
            del self.resting[record.engine_id]
            record.cancel_result = "cancelled"
            self._end(record, "cancelled", now)
        else:
            record.cancel_result = "too_late"

    def book_fills(self, rows: list[OwnFillRow]) -> None:
        """Book fills of resting own orders, each at its own time."""
        for own_id, _, price, size, ts_ns, _, rule, crossed in rows:
            record = self.resting[own_id]
            self._add_fill(record, ts_ns, price, size, "maker", rule, crossed_book=crossed)
            if record.remaining <= 0:
                del self.resting[own_id]
                self._end(record, "filled", ts_ns)

    def queue_changes(self, places: list[QueuePlace]) -> None:
        """Schedule the queue reports of resting orders whose watched place changed."""
        for place in places:
            self.queue_report(place, notify=True)

    def queue_report(self, place: QueuePlace | None, *, notify: bool) -> None:
        """Schedule a report of where a resting order stands (``place``, from the venue
        model) after the report latency; ``notify`` makes it call the strategy."""
        if place is None:
            return
        record = self.resting[place[0]]
        client_id = record.client_id
        ts_ns = place[1]
        due = max(
            ts_ns + self._config.report.delay_ns(ts_ns, record, self._extra_rng),
            self._last_queue_due.get(client_id, 0),
        )
        self._last_queue_due[client_id] = due
        self._schedule.add(
            due, QUEUE_REPORT, (self._owner, (self.tickets[client_id], place, notify))
        )

    def _book_taker_fills(self, record: OrderRecord, now: int, fills: list[OwnFillRow]) -> None:
        for _, _, price, size, _, taker, rule, crossed in fills:
            if taker:
                self._add_fill(record, now, price, size, "taker", rule, crossed_book=crossed)

    def _add_fill(
        self,
        record: OrderRecord,
        ts_ns: int,
        price_ticks: int,
        size: int,
        liquidity: Liquidity,
        rule: str,
        *,
        crossed_book: bool = False,
    ) -> None:
        charge = FillCharge(
            liquidity=liquidity,
            size=size,
            price_ticks=price_ticks,
            notional=abs(price_ticks) * size * self._tick_value,
            first_of_order=record.filled == 0,
            volume_before=self._volume,
        )
        record.filled += size
        self._volume += size
        fill = Fill(
            ts_ns,
            record.client_id,
            record.side,
            price_ticks,
            size,
            liquidity,
            self._fees.fee(charge),
            crossed_book,
            cast(FillRule, rule),
            self.instrument,
        )
        self.fills.append(fill)
        self._report(record.client_id, ts_ns, FILL_REPORT, (self.tickets[record.client_id], fill))

    def _end(self, record: OrderRecord, reason: EndReason, ts_ns: int) -> None:
        record.end_ns = ts_ns
        record.end_reason = reason
        self._report(record.client_id, ts_ns, DONE_REPORT, (self.tickets[record.client_id], reason))

    def _report(self, client_id: int, ts_ns: int, kind: int, payload: Any) -> None:
        # Reports of one order arrive in the order they were sent. Amend reports draw from
        # their own generator, leaving the draws of replays without amends as they were.
        rng = self._extra_rng if kind == AMEND_REPORT else self._rng
        record = self.records[client_id]
        due = max(
            ts_ns + self._config.report.delay_ns(ts_ns, record, rng),
            self._last_report_due.get(client_id, 0),
        )
        self._last_report_due[client_id] = due
        self._schedule.add(due, kind, (self._owner, payload))


def _describes(ticket: OrderTicket, record: OrderRecord) -> bool:
    """Whether ``ticket`` is of the order ``record`` is the life of."""
    return (ticket.side, ticket.tif, ticket.sent_ns) == (record.side, record.tif, record.sent_ns)


def _at(place: QueuePlace | None, now: int) -> QueuePlace | None:
    """A place the venue model gave between its events, stamped with the driver's time."""
    return None if place is None else (place[0], now, place[2], place[3], place[4])


def _is_int(value: object) -> bool:
    if type(value) is int:  # the common case, first: checked for every order sent
        return True
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)
