"""Pausing the cyclic garbage collector around the loaders' per-record walks."""

from __future__ import annotations

import gc
from collections.abc import Iterator
from contextlib import contextmanager


@contextmanager
def no_cyclic_gc() -> Iterator[None]:
    """Pause the cyclic garbage collector for a loop that creates many small containers.

    The per-order records hold no reference cycles, but every few hundred new containers
    make the collector scan all live ones; pausing it about halves the time of a walk over a
    large file.
    """
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()
