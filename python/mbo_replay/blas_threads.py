"""numpy's BLAS kept to one thread in the processes that replay.

A replay does no linear algebra worth sharing between cores, but OpenBLAS (numpy's BLAS in
its wheels) starts a thread per CPU when numpy is imported, and after any call into it
those threads spin for a while waiting for more work: CPU taken from the replay and, in a
sweep, from the other workers. ``pin_blas_threads()`` keeps BLAS to the calling thread in
this process (where numpy has loaded OpenBLAS already) and in the processes it starts
later (through the environment they inherit).

A user who chose a number (``OPENBLAS_NUM_THREADS`` set in the environment) keeps it.
"""

from __future__ import annotations

import ctypes
import os
from collections.abc import Callable
from pathlib import Path

# OpenBLAS's own variable, which it reads when it is loaded and which takes precedence over
# OMP_NUM_THREADS; MKL's, for a numpy built against MKL instead.
_VARIABLES = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
# The setter under the names OpenBLAS builds export: numpy's wheels carry a build whose
# symbols are prefixed and suffixed (scipy-openblas, 64-bit integers); a system OpenBLAS
# has the plain name.
_SETTERS = (
    "scipy_openblas_set_num_threads64_",
    "scipy_openblas_set_num_threads",
    "openblas_set_num_threads64_",
    "openblas_set_num_threads",
)
# Whether the user chose a thread count (decided at the first call, before this module
# sets the variable itself), and whether the loaded OpenBLAS has been told.
_user_chose: bool | None = None
_pinned_in_process = False


def pin_blas_threads() -> bool:
    """Keep BLAS to one thread here and in processes started from here; returns whether a
    loaded OpenBLAS runs on one thread now by this call or an earlier one (False where none
    is loaded yet, or where the user set ``OPENBLAS_NUM_THREADS``, which is then left as it
    is). Cheap to call again."""
    global _user_chose, _pinned_in_process
    if _user_chose is None:
        _user_chose = "OPENBLAS_NUM_THREADS" in os.environ
    if _user_chose:
        return False
    for name in _VARIABLES:
        os.environ.setdefault(name, "1")
    if not _pinned_in_process:
        setter = _loaded_openblas_setter()
        if setter is not None:
            setter(1)
            _pinned_in_process = True
    return _pinned_in_process


def _loaded_openblas_setter() -> Callable[[int], None] | None:
    """The thread-count setter of the OpenBLAS this process has loaded, or None."""
    for path in _loaded_libraries():
        if "openblas" not in path.name.lower():
            continue
        try:
            library = ctypes.CDLL(str(path))  # loaded already: the same handle
        except OSError:
            continue
        for symbol in _SETTERS:
            setter = getattr(library, symbol, None)
            if setter is not None:
                setter.argtypes = [ctypes.c_int]
                setter.restype = None
                return setter  # type: ignore[no-any-return]
    return None


def _loaded_libraries() -> list[Path]:
    """The shared libraries mapped into this process (Linux; elsewhere none)."""
    try:
        text = Path("/proc/self/maps").read_text()
    except OSError:
        return []
    paths: dict[str, None] = {}
    for row in text.splitlines():
        fields = row.split(maxsplit=5)
        if len(fields) == 6 and fields[5].startswith("/") and ".so" in fields[5]:
            paths.setdefault(fields[5], None)
    return [Path(p) for p in paths]
