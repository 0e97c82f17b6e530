"""Print the Python requirements of a bootstrap profile, one a line, from pyproject.toml.

pyproject.toml is the one list of the package's dependencies; bootstrap installs from it:

    python tools/requirements.py python   the build backend, the package's dependencies
                                          and the extras `make demo` uses (plot, html)
    python tools/requirements.py dev      and the test, lint, fuzz and wheel-building extras
"""

from __future__ import annotations

import sys
import tomllib
from pathlib import Path

PROFILE_EXTRAS = {
    "python": ("plot", "html"),
    "dev": ("plot", "html", "test", "lint", "fuzz", "wheel"),
}


def requirements(profile: str) -> list[str]:
    """The requirement texts of ``profile``, each once, in the order pyproject gives them."""
    config = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
    extras = config["project"]["optional-dependencies"]
    found = [*config["build-system"]["requires"], *config["project"]["dependencies"]]
    for extra in PROFILE_EXTRAS[profile]:
        found += extras[extra]
    return list(dict.fromkeys(found))


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in PROFILE_EXTRAS:
        sys.exit(f"usage: {sys.argv[0]} {'|'.join(PROFILE_EXTRAS)}")
    print("\n".join(requirements(sys.argv[1])))
