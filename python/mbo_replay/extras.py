"""The package's optional libraries, by the extra that installs them, and the one message
that asks for whatever is missing.

The extras are declared in pyproject.toml. The message names both ways to install one: from
a checkout of the repository (``pip install '.[plot]'``) and as the published distribution
(``pip install 'mbo-replay[plot]'``).
"""

from __future__ import annotations

import importlib
from collections.abc import Sequence

# The modules each extra brings, as pyproject.toml lists its distributions.
EXTRA_MODULES: dict[str, tuple[str, ...]] = {
    "plot": ("matplotlib",),
    "frames": ("pandas",),
    "parquet": ("pandas", "pyarrow"),
    "html": ("bokeh",),
}


def missing_modules(extra: str) -> list[str]:
    """The modules of ``extra`` that cannot be imported, in the order the extra lists them.

    The others are imported now: callers ask just before they use them.
    """
    missing = []
    for module in EXTRA_MODULES[extra]:
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(module)
    return missing


def missing_message(needs: Sequence[tuple[str, str, Sequence[str]]]) -> str:
    """One line saying what each ``(what, extra, missing modules)`` of ``needs`` lacks and
    the one install command that brings all of it."""
    lacks = " and ".join(f"{what} needs {' and '.join(missing)}" for what, _, missing in needs)
    extras = list(dict.fromkeys(extra for _, extra, _ in needs))
    named = ",".join(extras)
    noun = f"the {' and '.join(extras)} extra{'s' if len(extras) > 1 else ''}"
    return (
        f"{lacks}; install {noun}: "
        f"pip install '.[{named}]' from a checkout, or pip install 'mbo-replay[{named}]'"
    )


def require(extra: str, what: str) -> None:
    """Return when every module of ``extra`` imports; otherwise raise RuntimeError naming
    all the missing ones at once and the extra that brings them."""
    missing = missing_modules(extra)
    if missing:
        raise RuntimeError(missing_message([(what, extra, missing)]))
