"""The leak checker of the sanitized run is live: it passes a clean interpreter, fails a leak.

Under `make python-asan-test` the interpreter runs with LeakSanitizer and a suppression
file for the interpreter's own allocations. These tests start child interpreters with the
same environment: one that imports and uses the module must exit cleanly, and one that
leaks a native block must be reported, so a suppression that hid every leak would fail
here. Outside the sanitized run they skip.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

UNDER_LEAK_CHECKER = "libasan" in os.environ.get(
    "LD_PRELOAD", ""
) and "detect_leaks=1" in os.environ.get("ASAN_OPTIONS", "")
pytestmark = pytest.mark.skipif(
    not UNDER_LEAK_CHECKER,
    reason="runs only under the sanitized run (make python-asan-test)",
)

USE_THE_MODULE = textwrap.dedent(
    """
    import _matching_engine_cpp as mec
    import numpy as np
    e = mec.MatchingEngineCpp()
    e.apply_event(1, "add", "A", 100, 5, 7)
    e.place_limit("B", 100, 9, "GTC")
    cols = [np.zeros(3, dtype=t) for t in "qBBqiq"]
    cols[1][:], cols[2][:] = ord("T"), ord("B")
    e.apply_events_batch_with_marks(*cols)
    for bad in ([*cols[:4], cols[0], cols[5]], [cols[0], np.zeros(3, np.uint8), *cols[2:]]):
        try:
            e.apply_events_batch(*bad)
        except (ValueError, RuntimeError):
            pass
    e.own_orders(), e.book_depth(10)
    del e
    """
)


def run_child(script: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )


def test_an_interpreter_using_the_module_reports_no_leak() -> None:
    run = run_child(USE_THE_MODULE)
    assert run.returncode == 0, run.stderr
    assert "LeakSanitizer" not in run.stderr


def test_a_native_leak_is_reported() -> None:
    run = run_child("import ctypes\nctypes.CDLL(None).malloc(4096)\n")
    assert run.returncode != 0
    assert "ERROR: LeakSanitizer: detected memory leaks" in run.stderr
    assert "Direct leak of 4096 byte(s) in 1 object(s)" in run.stderr
