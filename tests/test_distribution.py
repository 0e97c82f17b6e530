"""What an installed mbo-replay holds (pip install ., or the wheel of `make wheel`): the three
compiled modules with their type stubs and the package's py.typed marker, and that these are
the copies the tests import."""

from __future__ import annotations

import importlib
from importlib import metadata
from pathlib import Path, PurePosixPath

import pytest

import mbo_replay

COMPILED = ("_matching_engine_cpp", "mbo_replay._venue", "mbo_replay._decoders")


@pytest.fixture(scope="module")
def installed() -> metadata.Distribution:
    """The installed distribution, when it is the copy of mbo_replay imported here."""
    try:
        dist = metadata.distribution("mbo-replay")
    except metadata.PackageNotFoundError:
        pytest.skip("mbo-replay is not installed (the package is imported from the tree)")
    package_dir = Path(mbo_replay.__file__).resolve().parent
    if Path(dist.locate_file("mbo_replay")).resolve() != package_dir:
        pytest.skip("the installed mbo-replay is not the copy imported here")
    return dist


def test_compiled_modules_come_with_their_stubs_and_the_typed_marker(
    installed: metadata.Distribution,
) -> None:
    files = {PurePosixPath(str(f)) for f in installed.files or []}
    for module in COMPILED:
        stem = PurePosixPath(*module.split("."))
        assert stem.with_suffix(".pyi") in files, module
        assert any(f.match(f"{stem}.cpython-*.so") for f in files), module
    assert PurePosixPath("mbo_replay/py.typed") in files


@pytest.mark.parametrize("module", COMPILED)
def test_compiled_modules_load_from_the_installed_distribution(
    installed: metadata.Distribution, module: str
) -> None:
    root = Path(installed.locate_file("")).resolve()
    loaded = Path(importlib.import_module(module).__file__ or "").resolve()
    assert loaded.is_relative_to(root), (module, loaded)
