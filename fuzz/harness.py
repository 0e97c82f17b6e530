"""What every loader fuzz target checks: any bytes give columns or a DataFormatError.

A loader reads a path, so each input is written to one scratch file (in /dev/shm where
there is one) and loaded from there. Columns that load are replayed through the venue
model, so what a loader lets through cannot upset the replay either. Any other exception,
a hang or a crash is a finding.
"""

from __future__ import annotations

import os
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

import atheris

with atheris.instrument_imports():
    from mbo_replay.errors import DataFormatError
    from mbo_replay.venue import replay_public

_SCRATCH = Path(tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None))


def scratch(name: str, data: bytes) -> Path:
    """Write ``data`` to the scratch file ``name`` and return its path."""
    path = _SCRATCH / name
    path.write_bytes(data)
    return path


def run(load: Callable[[bytes], object]) -> None:
    """Fuzz ``load`` (bytes -> EventColumns) with libFuzzer's arguments from sys.argv."""

    def one_input(data: bytes) -> None:
        try:
            columns = load(data)
        except DataFormatError:
            return
        replay_public(columns)

    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
