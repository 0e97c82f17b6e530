"""Engine nanosecond timestamps as readable UTC text."""

from __future__ import annotations

from datetime import datetime, timedelta

_EPOCH = datetime(1970, 1, 1)
_NS_PER_S = 1_000_000_000


def format_ts(ts_ns: int) -> str:
    """Return ``ts_ns`` (nanoseconds since the epoch) as ISO-like UTC text, to the nanosecond.

    Plain integer arithmetic, no numpy call: this runs once per row of long outputs, and an
    interrupt must reach Python between rows (numpy's string conversion can swallow it).
    """
    seconds, ns = divmod(int(ts_ns), _NS_PER_S)
    moment = _EPOCH + timedelta(seconds=seconds)
    return f"{moment:%Y-%m-%d %H:%M:%S}.{ns:09d} UTC"
