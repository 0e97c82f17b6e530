"""Engine nanosecond timestamps (UTC) as readable text, in UTC or a venue's local time."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta
from functools import lru_cache
from zoneinfo import ZoneInfo

import numpy as np

_EPOCH = datetime(1970, 1, 1)
_NS_PER_S = 1_000_000_000


@lru_cache(maxsize=16)
def _zone(timezone: str) -> ZoneInfo:
    return ZoneInfo(timezone)


def utc_offset_ns(ts_ns: int, timezone: str | None) -> tuple[int, str]:
    """The zone's offset from UTC at ``ts_ns`` in ns, and its abbreviation ("EDT")."""
    if timezone is None:
        return 0, "UTC"
    local = datetime.fromtimestamp(int(ts_ns) // _NS_PER_S, UTC).astimezone(_zone(timezone))
    offset = local.utcoffset()
    assert offset is not None  # a ZoneInfo always has one
    return (offset.days * 86_400 + offset.seconds) * _NS_PER_S, local.tzname() or timezone


def format_ts(ts_ns: int, timezone: str | None = None) -> str:
    """Return ``ts_ns`` (nanoseconds since the epoch) as ISO-like text to the nanosecond, in
    ``timezone`` (an IANA name) with its abbreviation, or in UTC.

    Plain integer arithmetic, no numpy call: this runs once per row of long outputs, and an
    interrupt must reach Python between rows (numpy's string conversion can swallow it).
    """
    offset, name = utc_offset_ns(ts_ns, timezone)
    seconds, ns = divmod(int(ts_ns) + offset, _NS_PER_S)
    moment = _EPOCH + timedelta(seconds=seconds)
    return f"{moment:%Y-%m-%d %H:%M:%S}.{ns:09d} {name}"


def local_times(ts_ns: np.ndarray, timezone: str | None) -> np.ndarray:
    """UTC ns as naive local datetime64 values (for plotting in the venue's time)."""
    ts = np.asarray(ts_ns, dtype=np.int64)
    if timezone is None or ts.size == 0:
        return ts.astype("datetime64[ns]")
    first, _ = utc_offset_ns(int(ts.min()), timezone)
    last, _ = utc_offset_ns(int(ts.max()), timezone)
    if first == last:
        return (ts + first).astype("datetime64[ns]")
    offsets = np.array([utc_offset_ns(int(t), timezone)[0] for t in ts.tolist()], dtype=np.int64)
    return (ts + offsets).astype("datetime64[ns]")
