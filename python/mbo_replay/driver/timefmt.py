"""Engine nanosecond timestamps as readable UTC text."""

from __future__ import annotations

import numpy as np


def format_ts(ts_ns: int) -> str:
    """Return ``ts_ns`` (nanoseconds since the epoch) as ISO-like UTC text, to the nanosecond."""
    text = np.datetime_as_string(np.datetime64(int(ts_ns), "ns"), unit="ns")
    return text.replace("T", " ") + " UTC"
