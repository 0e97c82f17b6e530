"""The package's optional libraries, by the extra that installs them, and the one message
that asks for whatever is missing.

The extras are declared in pyproject.toml. The message names both ways to install one: from
a checkout of the repository (``pip install '.[plot]'``) and as the published distribution
(``pip install 'mbo-replay[plot]'``).
"""

from __future__ import annotations

import importlib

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


def missing_message(what: str, extra: str, missing: list[str]) -> str:
    """One line saying that ``what`` needs the ``missing`` modules and how to install them."""
    return (
        f"{what} needs {' and '.join(missing)}; install the {extra} extra: "
        f"pip install '.[{extra}]' from a checkout, or pip install 'mbo-replay[{extra}]'"
    )


def require(extra: str, what: str) -> None:
    """Return when every module of ``extra`` imports; otherwise raise RuntimeError naming
    all the missing ones at once and the extra that brings them."""
    missing = missing_modules(extra)
    if missing:
        raise RuntimeError(missing_message(what, extra, missing))
