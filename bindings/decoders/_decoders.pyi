"""Streaming DBN MBO and ITCH 5.0 readers converting to the venue's actions.

Columns come as seven numpy arrays: ts_ns (int64), action (uint8), side (uint8),
price_ticks (int64), size (int32), order_id (int64), record_index (int64). Bad input raises
mbo_replay.errors.DataFormatError(path, where, problem); an unreadable file, OSError.
"""

from collections.abc import Iterator
from typing import Any

import numpy as np

Columns = tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]

def load_dbn(
    path: str,
    *,
    instrument_id: int | None = None,
    tick_units: int = 0,
    use_ts_event: bool = False,
    size_increase_keeps_priority: bool = False,
) -> dict[str, Any]: ...

class DbnChunks(Iterator[Columns]):
    def __init__(
        self,
        path: str,
        *,
        instrument_id: int | None = None,
        tick_units: int = 0,
        use_ts_event: bool = False,
        size_increase_keeps_priority: bool = False,
        chunk_rows: int = 1048576,
    ) -> None: ...
    def metadata(self) -> dict[str, Any]: ...
    def __iter__(self) -> DbnChunks: ...
    def __next__(self) -> Columns: ...
    @property
    def tick_units(self) -> int: ...
    @property
    def instrument_id(self) -> int | None: ...
    @property
    def live_orders(self) -> int: ...
    def counts(self) -> dict[str, int]: ...

def scan_itch(path: str) -> tuple[dict[int, bytes], list[int], int]: ...
def load_itch(path: str, *, locate: int, tick_units: int = 0) -> dict[str, Any]: ...

class ItchChunks(Iterator[Columns]):
    def __init__(
        self, path: str, *, locate: int, tick_units: int = 0, chunk_rows: int = 1048576
    ) -> None: ...
    def __iter__(self) -> ItchChunks: ...
    def __next__(self) -> Columns: ...
    @property
    def tick_units(self) -> int: ...
    @property
    def symbol(self) -> bytes | None: ...
    @property
    def live_orders(self) -> int: ...
    def counts(self) -> dict[str, int]: ...
