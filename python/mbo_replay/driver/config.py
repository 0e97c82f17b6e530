"""Settings of one replay: latencies, fees, the instrument, tick size and what is recorded."""

from __future__ import annotations

from dataclasses import dataclass, field
from decimal import Decimal

from mbo_replay.driver.fees import FeeModel, PerUnitFee
from mbo_replay.driver.latency import LatencyLike, LatencyModel, as_latency
from mbo_replay.driver.time_limit import check_limit_s
from mbo_replay.instruments import Instrument
from mbo_replay.venue import FillModel, QueueModel

# Rows handed to the engine in one call at most, so that progress shows on long replays.
DEFAULT_MAX_SLICE_ROWS = 1 << 18
# Queue-ahead rows kept at most by default (a few tens of MB); an unbounded record took
# about 1.5 GB over 10 M events with a 10 ms timer.
DEFAULT_MAX_QUEUE_SAMPLES = 500_000


@dataclass(frozen=True, eq=False)
class ReplayConfig:
    """How a replay treats the strategy's orders and what it records.

    Latencies are nanoseconds: an int (constant), an array of samples to draw from, or a
    :class:`~mbo_replay.driver.latency.LatencyModel` (such as a recorded
    ``LatencySeries``). ``entry_latency`` takes an order to the venue; ``cancel_latency``
    a cancel (None: as ``entry_latency``); ``modify_latency`` an amend (None: as
    ``cancel_latency``); ``report_latency`` a fill, amend, done or queue report back to
    the strategy; ``feed_latency`` the market data to the strategy (see the driver's
    timing rules: the strategy at time t sees the book as of t minus the feed latency).

    Fees: ``fees`` is a :class:`~mbo_replay.driver.fees.FeeModel`; without one,
    ``maker_fee`` and ``taker_fee`` are currency per unit filled (negative for a rebate).
    ``instrument`` gives the contract multiplier and currency that turn ticks into money
    (None: the columns' own instrument if they carry one, else a multiplier of 1).
    ``tick_size`` None takes the columns' own tick size, or 1 when they carry none.
    ``seed`` drives the latency draws. ``record_marks`` keeps the mid after every event
    (replaying with the venue model's native record of each change); without it the mid
    is sampled only where the replay stops, unless ``sample_marks`` is off too: then no
    marks are kept at all (the result's mark columns are empty and a position held at the
    end is valued at the last fill's price), for replays that stop after nearly every
    event, such as a check of the book at each one. ``sample_queue`` records the size
    queued ahead of each own order at every stop, keeping at most about
    ``max_queue_samples`` rows: beyond that, every other stop's rows are dropped and from
    then on only every second stop is sampled (and so on), so the samples still cover the
    whole replay evenly. ``fill_model`` chooses the rules that fill own orders (see
    :class:`~mbo_replay.venue.FillModel`). ``queue_model`` estimates own orders' queue
    places on price-level data (:class:`~mbo_replay.venue.QueueModel`; None: risk-averse);
    order-level data gives them exactly and refuses one. ``time_limit_s`` stops a replay
    that runs longer than that many seconds of wall-clock time with
    ``ReplayTimeLimitExceeded`` (a TimeoutError), in any thread and any process, also
    against a strategy that catches BaseException (see ``driver.time_limit``); None: no
    limit.

    Raises ValueError for a bad latency or fee, both ``fees`` and a per-unit fee, or
    counts below 1.
    """

    entry_latency: LatencyLike = 0
    cancel_latency: LatencyLike | None = None
    report_latency: LatencyLike = 0
    maker_fee: float = 0.0
    taker_fee: float = 0.0
    tick_size: float | Decimal | str | None = None
    seed: int = 0
    record_marks: bool = True
    sample_marks: bool = True
    sample_queue: bool = True
    max_queue_samples: int = DEFAULT_MAX_QUEUE_SAMPLES
    max_slice_rows: int = DEFAULT_MAX_SLICE_ROWS
    fill_model: FillModel = field(default_factory=FillModel)
    modify_latency: LatencyLike | None = None
    feed_latency: LatencyLike = 0
    fees: FeeModel | None = None
    instrument: Instrument | None = None
    queue_model: QueueModel | None = None
    time_limit_s: float | None = None
    entry: LatencyModel = field(init=False, repr=False, compare=False)
    cancel: LatencyModel = field(init=False, repr=False, compare=False)
    modify: LatencyModel = field(init=False, repr=False, compare=False)
    report: LatencyModel = field(init=False, repr=False, compare=False)
    feed: LatencyModel = field(init=False, repr=False, compare=False)
    fee_model: FeeModel = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        entry = as_latency(self.entry_latency)
        cancel = entry if self.cancel_latency is None else as_latency(self.cancel_latency)
        modify = cancel if self.modify_latency is None else as_latency(self.modify_latency)
        object.__setattr__(self, "entry", entry)
        object.__setattr__(self, "cancel", cancel)
        object.__setattr__(self, "modify", modify)
        object.__setattr__(self, "report", as_latency(self.report_latency))
        object.__setattr__(self, "feed", as_latency(self.feed_latency))
        if self.fees is not None:
            if not isinstance(self.fees, FeeModel):
                raise ValueError(f"fees must be a FeeModel, got {self.fees!r}")
            if self.maker_fee or self.taker_fee:
                raise ValueError("give fees (a FeeModel) or maker_fee/taker_fee, not both")
            fee_model: FeeModel = self.fees
        else:
            fee_model = PerUnitFee(self.maker_fee, self.taker_fee)
        object.__setattr__(self, "fee_model", fee_model)
        if self.instrument is not None and not isinstance(self.instrument, Instrument):
            raise ValueError(f"instrument must be an Instrument, got {self.instrument!r}")
        if self.max_queue_samples < 1:
            raise ValueError(f"max_queue_samples must be at least 1, got {self.max_queue_samples}")
        if self.max_slice_rows < 1:
            raise ValueError(f"max_slice_rows must be at least 1, got {self.max_slice_rows}")
        check_limit_s(self.time_limit_s)
