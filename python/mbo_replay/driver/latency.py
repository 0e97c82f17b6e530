"""Latency models: how long a message takes between the strategy and the venue."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

_NS_PER_US = 1_000


@dataclass(frozen=True, eq=False)
class Latency:
    """A delay in nanoseconds: one constant, or drawn uniformly from a user's sample.

    ``samples_ns`` holds one value for a constant delay or the observed delays to draw
    from (each draw picks one element with the replay's seeded generator). All values
    are whole, non-negative nanoseconds.
    """

    samples_ns: np.ndarray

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
        """The shortest delay this model can give."""
        return int(self.samples_ns.min())

    @property
    def is_constant(self) -> bool:
        """Whether every draw gives the same delay."""
        return bool(self.samples_ns.min() == self.samples_ns.max())

    def draw(self, rng: np.random.Generator) -> int:
        """Return one delay; a constant model leaves ``rng`` untouched."""
        if self.samples_ns.size == 1:
            return int(self.samples_ns[0])
        return int(self.samples_ns[rng.integers(self.samples_ns.size)])

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Latency) and np.array_equal(self.samples_ns, other.samples_ns)

    def __hash__(self) -> int:
        return hash(self.samples_ns.tobytes())

    def __repr__(self) -> str:
        if self.samples_ns.size == 1:
            return f"Latency.constant({int(self.samples_ns[0])})"
        return f"Latency.sampled(<{self.samples_ns.size} samples, min {self.min_ns} ns>)"


LatencyLike = Latency | int | Sequence[int] | np.ndarray


def as_latency(value: LatencyLike) -> Latency:
    """Turn an int (constant nanoseconds), an array of samples or a Latency into a Latency."""
    if isinstance(value, Latency):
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
