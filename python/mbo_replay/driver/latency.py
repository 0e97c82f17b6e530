"""Latency models: how long a message takes between the strategy and the venue.

Every model answers one question, :meth:`LatencyModel.delay_ns`: how many nanoseconds a
message sent at a given time (and, for order entry, about a given order) takes. The
replay asks it for each order, cancel and amend it sends, each report it sends back,
and, all at once per chunk of events, for the market data the strategy receives.

- :class:`Latency`: one constant, or a uniform draw from observed samples.
- :class:`LatencySeries`: a recorded series of (time, latency) points, interpolated
  linearly between them (and held flat before the first and after the last), as
  recorded order-entry latencies are used to replay busy opens and quiet nights.

A model of one's own subclasses :class:`LatencyModel`.
"""

from __future__ import annotations

import math
import re
from abc import ABC, abstractmethod
from collections.abc import Sequence
from dataclasses import dataclass, field
from os import PathLike
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from mbo_replay.driver.orders import OrderRecord

_NS_PER_US = 1_000
# Longest latency a series file takes, in microseconds: one day.
MAX_SERIES_US = 86_400e6


class LatencyModel(ABC):
    """A delay in whole, non-negative nanoseconds for one message.

    ``delay_ns(at_ns, order, rng)`` is the delay of a message sent at ``at_ns`` (engine
    time); ``order`` is the order it concerns (None for market data and for reports
    about no particular order); ``rng`` is the replay's seeded generator, the only source
    of randomness a model may use, so that a seed repeats a replay exactly.
    """

    @abstractmethod
    def delay_ns(self, at_ns: int, order: OrderRecord | None, rng: np.random.Generator) -> int:
        """The delay of one message sent at ``at_ns``."""

    def delays_ns(self, at_ns: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        """The delays of messages sent at each of ``at_ns`` (about no order), as int64.

        The replay asks for a chunk of market data at once; built-in models answer in
        one numpy step, and this default asks ``delay_ns`` once per time.
        """
        out = np.empty(len(at_ns), dtype=np.int64)
        for i, at in enumerate(at_ns.tolist()):
            out[i] = self.delay_ns(at, None, rng)
        return out

    @property
    @abstractmethod
    def min_ns(self) -> int:
        """The shortest delay this model can give."""

    @property
    @abstractmethod
    def max_ns(self) -> int:
        """The longest delay this model can give."""

    @property
    def is_constant(self) -> bool:
        """Whether every delay is the same."""
        return self.min_ns == self.max_ns

    @property
    def is_zero(self) -> bool:
        """Whether every delay is 0."""
        return self.max_ns == 0

    def describe(self) -> str:
        """A few words for a summary: "50 us", "10 to 90 us (sampled)"."""
        if self.is_constant:
            return f"{self.min_ns / _NS_PER_US:g} us"
        return f"{self.min_ns / _NS_PER_US:g} to {self.max_ns / _NS_PER_US:g} us"


@dataclass(frozen=True, eq=False)
class Latency(LatencyModel):
    """A delay in nanoseconds: one constant, or drawn uniformly from a user's sample.

    ``samples_ns`` holds one value for a constant delay or the observed delays to draw
    from (each draw picks one element with the replay's seeded generator). All values
    are whole, non-negative nanoseconds.
    """

    samples_ns: np.ndarray
    # Plain ints for the draws: a replay draws a delay for every message and report, and
    # indexing the array would make a numpy scalar to convert each time.
    _values: list[int] = field(init=False, repr=False)
    _constant_ns: int | None = field(init=False, repr=False)

    def __post_init__(self) -> None:
        samples = np.asarray(self.samples_ns)
        if samples.ndim != 1 or samples.size == 0:
            raise ValueError(
                f"latency samples must be a non-empty 1-D array, got shape {samples.shape}"
            )
        if not np.issubdtype(samples.dtype, np.integer):
            raise ValueError(f"latency samples must be integer nanoseconds, got {samples.dtype}")
        if samples.min() < 0:
            raise ValueError(f"latency must not be negative, got {int(samples.min())} ns")
        samples = samples.astype(np.int64)
        samples.flags.writeable = False
        object.__setattr__(self, "samples_ns", samples)
        values = samples.tolist()
        object.__setattr__(self, "_values", values)
        object.__setattr__(self, "_constant_ns", values[0] if len(values) == 1 else None)

    @classmethod
    def constant(cls, ns: int) -> Latency:
        """A fixed delay of ``ns`` nanoseconds."""
        return cls(np.array([_whole_ns(ns)], dtype=np.int64))

    @classmethod
    def from_us(cls, us: float) -> Latency:
        """A fixed delay of ``us`` microseconds, rounded to whole nanoseconds."""
        return cls.constant(round(us * _NS_PER_US))

    @classmethod
    def sampled(cls, samples_ns: Sequence[int] | np.ndarray) -> Latency:
        """A delay drawn from ``samples_ns`` (for instance measured round trips) at each use."""
        return cls(np.asarray(samples_ns))

    @property
    def min_ns(self) -> int:
        return int(self.samples_ns.min())

    @property
    def max_ns(self) -> int:
        return int(self.samples_ns.max())

    def draw(self, rng: np.random.Generator) -> int:
        """Return one delay; a constant model leaves ``rng`` untouched."""
        constant = self._constant_ns
        if constant is not None:
            return constant
        values = self._values
        return values[rng.integers(len(values))]

    def delay_ns(self, at_ns: int, order: OrderRecord | None, rng: np.random.Generator) -> int:
        constant = self._constant_ns
        return constant if constant is not None else self.draw(rng)

    def delays_ns(self, at_ns: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        if self.samples_ns.size == 1:
            return np.full(len(at_ns), self.samples_ns[0], dtype=np.int64)
        picked: np.ndarray = self.samples_ns[rng.integers(self.samples_ns.size, size=len(at_ns))]
        return picked

    def describe(self) -> str:
        text = super().describe()
        return text if self.is_constant else f"{text} (sampled)"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Latency) and np.array_equal(self.samples_ns, other.samples_ns)

    def __hash__(self) -> int:
        return hash(self.samples_ns.tobytes())

    def __repr__(self) -> str:
        if self.samples_ns.size == 1:
            return f"Latency.constant({int(self.samples_ns[0])})"
        return f"Latency.sampled(<{self.samples_ns.size} samples, min {self.min_ns} ns>)"


@dataclass(frozen=True, eq=False)
class LatencySeries(LatencyModel):
    """A recorded latency series: ``delays_ns[i]`` measured at engine time ``times_ns[i]``.

    A message sent at t takes the latency interpolated linearly between the points
    around t, rounded to a whole nanosecond; before the first point it takes the first
    latency, after the last the last. Times are strictly increasing nanoseconds (UTC
    since the epoch, as engine time is), latencies whole and non-negative. Raises
    ValueError otherwise, naming the first point at fault.
    """

    times_ns: np.ndarray
    latencies_ns: np.ndarray
    _offsets: np.ndarray = field(init=False, repr=False)

    def __post_init__(self) -> None:
        times = np.asarray(self.times_ns)
        delays = np.asarray(self.latencies_ns)
        if times.ndim != 1 or delays.shape != times.shape or times.size == 0:
            raise ValueError(
                "a latency series needs equal, non-empty 1-D arrays of times and latencies, "
                f"got shapes {times.shape} and {delays.shape}"
            )
        for name, values in (("times", times), ("latencies", delays)):
            if not np.issubdtype(values.dtype, np.integer):
                raise ValueError(f"latency series {name} must be integer ns, got {values.dtype}")
        back = np.flatnonzero(times[1:] <= times[:-1])
        if back.size:
            i = int(back[0]) + 1
            raise ValueError(
                f"latency series point {i}: time {int(times[i])} ns is not after the point "
                f"before ({int(times[i - 1])} ns); times must increase"
            )
        negative = np.flatnonzero(delays < 0)
        if negative.size:
            i = int(negative[0])
            raise ValueError(f"latency series point {i}: latency {int(delays[i])} ns is negative")
        for name, values in (("times_ns", times), ("latencies_ns", delays)):
            frozen = values.astype(np.int64)
            frozen.flags.writeable = False
            object.__setattr__(self, name, frozen)
        # Interpolated on offsets from the first point: float64 holds them exactly over
        # months, where it would round epoch nanoseconds to about 256 ns.
        offsets = (self.times_ns - self.times_ns[0]).astype(np.float64)
        object.__setattr__(self, "_offsets", offsets)

    @classmethod
    def read(cls, path: str | PathLike[str]) -> LatencySeries:
        """Read a series from a text file: one point a line, the time and the latency in
        microseconds, separated by a comma or spaces.

        A time is integer nanoseconds since the epoch (UTC) or an ISO 8601 date and time
        (UTC, or with a "Z"; nanoseconds allowed). Blank lines and lines starting with "#"
        are skipped, and so is a first line without digits (a header). Raises ValueError
        naming the file and the line for an empty file, a line that does not parse, a time
        not after the one before, or a latency that is negative or longer than a day.
        """
        name = str(path)
        try:
            lines = Path(path).read_text().splitlines()
        except UnicodeDecodeError:
            raise ValueError(f"latency series {name!r} is not a text file") from None
        times: list[int] = []
        delays: list[int] = []
        for number, line in enumerate(lines, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            if not times and not any(c.isdigit() for c in text):
                continue  # a header
            fields = text.replace(",", " ").split()
            if len(fields) != 2:
                raise ValueError(
                    f"latency series {name!r} line {number}: expected a time and a latency in "
                    f"microseconds, got {text!r}"
                )
            at = _parse_time(fields[0])
            if at is None:
                raise ValueError(
                    f"latency series {name!r} line {number}: time {fields[0]!r} is neither "
                    "integer ns since the epoch nor an ISO 8601 UTC date and time "
                    "(2024-05-08T13:30:00.000001, optionally ending in Z)"
                )
            try:
                us = float(fields[1])
            except ValueError:
                us = math.nan
            if not 0 <= us <= MAX_SERIES_US:
                raise ValueError(
                    f"latency series {name!r} line {number}: latency {fields[1]!r} is not "
                    f"microseconds from 0 to {MAX_SERIES_US:,.0f}"
                )
            if times and at <= times[-1]:
                raise ValueError(
                    f"latency series {name!r} line {number}: time {fields[0]!r} is not after "
                    "the line before (the series must be sorted by time)"
                )
            times.append(at)
            delays.append(round(us * _NS_PER_US))
        if not times:
            raise ValueError(f"latency series {name!r} holds no points")
        return cls(np.array(times, dtype=np.int64), np.array(delays, dtype=np.int64))

    @property
    def min_ns(self) -> int:
        return int(self.latencies_ns.min())

    @property
    def max_ns(self) -> int:
        return int(self.latencies_ns.max())

    def delay_ns(self, at_ns: int, order: OrderRecord | None, rng: np.random.Generator) -> int:
        return int(self.delays_ns(np.array([at_ns], dtype=np.int64), rng)[0])

    def delays_ns(self, at_ns: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        offsets = (np.asarray(at_ns, dtype=np.int64) - self.times_ns[0]).astype(np.float64)
        values = np.interp(offsets, self._offsets, self.latencies_ns)
        delays: np.ndarray = np.rint(values).astype(np.int64)
        return delays

    def describe(self) -> str:
        return f"{super().describe()} (series of {self.times_ns.size:,} points)"

    def __repr__(self) -> str:
        return f"LatencySeries(<{self.times_ns.size} points, {self.min_ns} to {self.max_ns} ns>)"


_UTC_OFFSET = re.compile(r"T.*[+-]\d\d(:?\d\d)?$")


def _parse_time(text: str) -> int | None:
    """Integer ns since the epoch, or an ISO 8601 UTC date and time; None if neither."""
    if text.lstrip("-").isdigit():
        return int(text)
    stamp = text[:-1] if text.endswith(("Z", "z")) else text
    if _UTC_OFFSET.search(stamp):
        return None  # engine time is UTC: a local time with an offset is not taken
    try:
        return int(np.datetime64(stamp, "ns").astype(np.int64))
    except ValueError:
        return None


LatencyLike = LatencyModel | int | Sequence[int] | np.ndarray


def as_latency(value: LatencyLike) -> LatencyModel:
    """Turn an int (constant nanoseconds), an array of samples or a model into a model."""
    if isinstance(value, LatencyModel):
        return value
    if isinstance(value, (int, np.integer)):
        return Latency.constant(int(value))
    return Latency.sampled(value)


def _whole_ns(ns: int) -> int:
    if isinstance(ns, bool) or not isinstance(ns, (int, np.integer)):
        raise TypeError(f"latency must be whole nanoseconds, got {ns!r}")
    if ns < 0:
        raise ValueError(f"latency must not be negative, got {ns} ns")
    return int(ns)
