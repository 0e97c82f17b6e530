"""A one-line progress bar for long replays, with the replay speed."""

from __future__ import annotations

import sys
import time
from typing import TextIO

_WIDTH = 30


class ProgressBar:
    """Called as bar(rows done, total rows); redraws at most every ``interval_s``.

    Draws only on a terminal unless ``force`` is set, so logs and pipes stay clean.
    """

    def __init__(
        self, stream: TextIO | None = None, *, interval_s: float = 0.2, force: bool = False
    ) -> None:
        self._stream = stream or sys.stderr
        self._enabled = force or self._stream.isatty()
        self._interval_s = interval_s
        self._started = time.perf_counter()
        self._last_draw = 0.0
        self._drawn = False

    def __call__(self, done: int, total: int) -> None:
        if not self._enabled:
            return
        now = time.perf_counter()
        if now - self._last_draw < self._interval_s and done < total:
            return
        self._last_draw = now
        elapsed = max(now - self._started, 1e-9)
        filled = _WIDTH * done // total if total else _WIDTH
        self._stream.write(
            f"\r[{'#' * filled}{'.' * (_WIDTH - filled)}] {done:,}/{total:,} events, "
            f"{done / elapsed / 1e6:.2f} M events/s"
        )
        self._stream.flush()
        self._drawn = True

    def close(self) -> None:
        """End the line the bar was drawn on."""
        if self._drawn:
            self._stream.write("\n")
            self._stream.flush()
            self._drawn = False
