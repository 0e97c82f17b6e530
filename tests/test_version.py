"""The package's version: one value for the import, the installed metadata and CMake."""

from __future__ import annotations

import re
from importlib import metadata
from pathlib import Path

import pytest

import mbo_replay

ROOT = Path(__file__).resolve().parents[1]


def test_version_is_a_release_number() -> None:
    assert re.fullmatch(r"\d+\.\d+\.\d+", mbo_replay.__version__)


def test_installed_metadata_carries_the_package_version() -> None:
    try:
        dist = metadata.distribution("mbo-replay")
    except metadata.PackageNotFoundError:
        pytest.skip("mbo-replay is not installed (the package is imported from the tree)")
    package_dir = Path(mbo_replay.__file__).resolve().parent
    if not any(Path(dist.locate_file(f)).resolve().parent == package_dir for f in dist.files or []):
        pytest.skip("the installed mbo-replay is not the copy imported here")
    assert dist.version == mbo_replay.__version__


def test_cmake_project_version_is_the_package_version() -> None:
    # A build folder configured before the version last changed reconfigures on its next
    # build; until then its cache still holds the old version.
    written = (ROOT / "python" / "mbo_replay" / "_version.py").stat().st_mtime
    caches = [
        cache
        for cache in sorted(ROOT.glob("build/*/CMakeCache.txt"))
        if cache.stat().st_mtime >= written
    ]
    if not caches:
        pytest.skip("no CMake build folder under build/ configured since the version changed")
    for cache in caches:
        found = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache.read_text(), re.M)
        assert found is not None, cache
        assert found.group(1) == mbo_replay.__version__, cache
