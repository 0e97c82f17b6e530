"""The venue side of own orders: sending them, their arrival in the venue model's book,
cancels, fills and the reports of both that are scheduled back to the strategy."""

from __future__ import annotations

from typing import Any, cast

import numpy as np

from mbo_replay.driver.config import ReplayConfig
from mbo_replay.driver.orders import (
    GOOD_TILL_CANCEL,
    IMMEDIATE_OR_CANCEL,
    SIDES,
    EndReason,
    Fill,
    FillRule,
    Liquidity,
    OrderRecord,
    OrderTicket,
    Side,
)
from mbo_replay.driver.schedule import ARRIVAL, CANCEL, DONE_REPORT, FILL_REPORT, Schedule

# One own fill as the venue model logs it: (own id, side, price, size, ts_ns, taker, rule,
# crossed_book).
OwnFillRow = tuple[int, str, int, int, int, bool, str, bool]

_INT32_MAX = 2**31 - 1


class OwnOrders:
    """Every own order of one replay: its record (what the venue did), its ticket (what the
    strategy knows), the orders resting in the venue model and the fills.

    Invariants: ``resting`` holds exactly the records whose order rests in ``venue``,
    keyed by the venue's own-order id; ``open`` holds the tickets whose done report has not
    reached the strategy, oldest first. Of a finished order only its record and its fills
    stay: the ticket, its arrival time and its last report time are kept while they can
    still be needed (a long stream sends millions of orders).
    """

    def __init__(
        self, venue: Any, config: ReplayConfig, rng: np.random.Generator, schedule: Schedule
    ) -> None:
        self._venue = venue
        self._config = config
        self._rng = rng
        self._schedule = schedule
        self.records: dict[int, OrderRecord] = {}  # by client id
        self.tickets: dict[int, OrderTicket] = {}  # by client id, until the order ends
        self.open: dict[int, OrderTicket] = {}  # by client id, oldest first
        self.resting: dict[int, OrderRecord] = {}  # by the venue's own-order id
        self.fills: list[Fill] = []
        # By client id: when the order reaches the book (until it has), and when its last
        # report so far arrives (until its done report is sent).
        self._arrival_due: dict[int, int] = {}
        self._last_report_due: dict[int, int] = {}

    # ----- what the strategy sends

    def send_order(
        self, now: int, side: str, price_ticks: int | None, size: int, tif: str
    ) -> OrderTicket:
        """Validate an order sent at ``now`` and schedule its arrival; see
        StrategyContext.place_limit. Raises ValueError, with nothing sent, for a bad side,
        price, size or time in force."""
        if side not in SIDES:
            raise ValueError(f"side must be 'B' or 'A', got {side!r}")
        if price_ticks is not None and not _is_int(price_ticks):
            raise ValueError(f"price_ticks must be an integer, got {price_ticks!r}")
        if not _is_int(size) or not 0 < size <= _INT32_MAX:
            raise ValueError(f"size must be an integer from 1 to {_INT32_MAX}, got {size!r}")
        if tif not in (GOOD_TILL_CANCEL, IMMEDIATE_OR_CANCEL):
            raise ValueError(f"tif must be 'GTC' or 'IOC', got {tif!r}")
        order_side: Side = "B" if side == "B" else "A"
        client_id = len(self.records) + 1
        price = None if price_ticks is None else int(price_ticks)
        self.records[client_id] = OrderRecord(client_id, order_side, price, int(size), tif, now)
        ticket = OrderTicket(client_id, order_side, price, int(size), tif, now)
        self.tickets[client_id] = ticket
        self.open[client_id] = ticket
        arrival = now + self._config.entry.draw(self._rng)
        self._arrival_due[client_id] = arrival
        self._schedule.add(arrival, ARRIVAL, client_id)
        return ticket

    def send_cancel(self, now: int, ticket: OrderTicket) -> bool:
        """Send a cancel for ``ticket`` at ``now``; see StrategyContext.cancel."""
        if self.open.get(ticket.client_id) is not ticket:
            # A ticket of this replay leaves `open` only once the strategy has been told its
            # order is done; one still open, or unlike the record of its id, is another's.
            record = self.records.get(ticket.client_id)
            if record is None or ticket.is_open or not _describes(ticket, record):
                raise ValueError(f"ticket {ticket.client_id} does not belong to this replay")
            return False
        if not ticket.is_open or ticket.cancel_sent_ns is not None:
            return False
        ticket.cancel_sent_ns = now
        self.records[ticket.client_id].cancel_sent_ns = now
        # One session carries both, so a cancel cannot overtake the order it names (an
        # order that has arrived is no longer in `_arrival_due`).
        arrival = self._arrival_due.get(ticket.client_id, now)
        due = max(now + self._config.cancel.draw(self._rng), arrival)
        self._schedule.add(due, CANCEL, ticket.client_id)
        return True

    def open_tickets(self) -> list[OrderTicket]:
        """Tickets the strategy has not been told are done, oldest first."""
        return list(self.open.values())

    # ----- what reaches the venue

    def arrive(self, now: int, client_id: int) -> None:
        """The order reaches the book at ``now``: it matches, rests or expires."""
        record = self.records[client_id]
        record.arrival_ns = now
        del self._arrival_due[client_id]
        venue = self._venue
        record.touch_ticks = venue.best(record.side, False)
        if record.price_ticks is None:
            venue.place_market(now, record.side, record.size)
            resting_id = -1
        else:
            resting_id = venue.place_limit(
                now, record.side, record.price_ticks, record.size, record.tif != GOOD_TILL_CANCEL
            )
        fills = venue.take_fills()
        for _, _, price, size, _, taker, rule, crossed in fills:
            if taker:
                record.filled += size
                self._add_fill(record, now, price, size, "taker", rule, crossed_book=crossed)
        if resting_id >= 0:
            record.engine_id = resting_id
            self.resting[resting_id] = record
        else:
            self._end(record, "filled" if record.remaining == 0 else "expired", now)
        # The resting side of a self-match: own orders this one met.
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
            record.filled += size
            self._add_fill(record, ts_ns, price, size, "maker", rule, crossed_book=crossed)
            if record.remaining <= 0:
                del self.resting[own_id]
                self._end(record, "filled", ts_ns)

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
        config = self._config
        fee_per_unit = config.maker_fee if liquidity == "maker" else config.taker_fee
        fill = Fill(
            ts_ns,
            record.client_id,
            record.side,
            price_ticks,
            size,
            liquidity,
            fee_per_unit * size,
            crossed_book,
            cast(FillRule, rule),
        )
        self.fills.append(fill)
        self._report(record.client_id, ts_ns, FILL_REPORT, (self.tickets[record.client_id], fill))

    def _end(self, record: OrderRecord, reason: EndReason, ts_ns: int) -> None:
        record.end_ns = ts_ns
        record.end_reason = reason
        client_id = record.client_id
        self._report(client_id, ts_ns, DONE_REPORT, (self.tickets.pop(client_id), reason))
        del self._last_report_due[client_id]  # the done report is the order's last

    def _report(self, client_id: int, ts_ns: int, kind: int, payload: Any) -> None:
        # Reports of one order arrive in the order they were sent.
        due = max(
            ts_ns + self._config.report.draw(self._rng), self._last_report_due.get(client_id, 0)
        )
        self._last_report_due[client_id] = due
        self._schedule.add(due, kind, payload)


def _describes(ticket: OrderTicket, record: OrderRecord) -> bool:
    """Whether ``ticket`` is of the order ``record`` is the life of."""
    return (ticket.side, ticket.price_ticks, ticket.size, ticket.tif, ticket.sent_ns) == (
        record.side,
        record.price_ticks,
        record.size,
        record.tif,
        record.sent_ns,
    )


def _is_int(value: object) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)
