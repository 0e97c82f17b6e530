"""numpy's OpenBLAS on one thread in the processes that replay, unless the user chose."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

# Prints the loaded OpenBLAS's thread count and the variable after `action` ran, in a fresh
# interpreter that imported numpy first (as every process that replays has).
_PROBE = textwrap.dedent(
    """
    import ctypes, os, sys
    import numpy
    {action}
    lib = next(line.split()[-1] for line in open("/proc/self/maps") if "openblas" in line)
    print(ctypes.CDLL(lib).scipy_openblas_get_num_threads64_(), os.environ.get("OPENBLAS_NUM_THREADS"))
    """
)
_PIN = "from mbo_replay.blas_threads import pin_blas_threads; pin_blas_threads()"
_CLI = (
    "from mbo_replay.cli import main\n"
    "try:\n    main(['replay', '/nonexistent.dbn'])\nexcept SystemExit:\n    pass"
)


def _probe(action: str, threads_variable: str | None) -> tuple[int, str]:
    unset = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")
    env = {k: v for k, v in os.environ.items() if k not in unset}
    if threads_variable is not None:
        env["OPENBLAS_NUM_THREADS"] = threads_variable
    done = subprocess.run(
        [sys.executable, "-c", _PROBE.format(action=action)],
        capture_output=True, text=True, check=True, env=env,
    )  # fmt: skip
    count, variable = done.stdout.split()
    return int(count), variable


def _has_scipy_openblas() -> bool:
    import numpy  # noqa: F401

    with open("/proc/self/maps") as maps:
        return any("scipy_openblas" in line for line in maps)


pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or not _has_scipy_openblas(),
    reason="numpy's wheel OpenBLAS on Linux is what this checks",
)


@pytest.mark.parametrize(
    ("action", "threads_variable", "expected"),
    [
        (_PIN, None, (1, "1")),
        (_PIN + "; pin_blas_threads()", None, (1, "1")),
        (_CLI, None, (1, "1")),
        (_PIN, "3", (3, "3")),
    ],
    ids=["pinned", "pinned twice", "command line", "user's choice kept"],
)
def test_blas_threads(action: str, threads_variable: str | None, expected: tuple[int, str]) -> None:
    assert _probe(action, threads_variable) == expected


def test_without_pin_openblas_takes_every_cpu() -> None:
    # The probe itself is sound: left alone, OpenBLAS starts a thread per CPU.
    count, _ = _probe("", None)
    assert count > 1 or os.cpu_count() == 1
