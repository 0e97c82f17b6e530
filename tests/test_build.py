"""Building from source on a machine without the zstd development files: CMake stops at
configure time with one message saying which package to install."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
INSTALL = (
    "install the zstd development files (Debian and Ubuntu: libzstd-dev; Fedora and RHEL: "
    "libzstd-devel; other systems: the zstd development package)"
)


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not on PATH")
@pytest.mark.parametrize(
    ("hidden", "static", "missing"),
    [("INCLUDE", "OFF", "zstd.h"), ("LIBRARY", "OFF", "libzstd"), ("LIBRARY", "ON", "libzstd.a")],
    ids=["header", "library", "static-library"],
)
def test_missing_zstd_names_the_package_to_install(tmp_path, hidden, static, missing) -> None:
    # Searching under a root that does not exist hides the system's headers or libraries
    # from find_path/find_library, as on a machine without the package. The sanitizer run's
    # preloaded runtimes stay out of CMake and the compilers it tries.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    configure = subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(tmp_path),
            "-DMBO_BUILD_TESTS=OFF",
            "-DMBO_BUILD_BENCHMARKS=OFF",
            "-DMBO_BUILD_EXAMPLES=OFF",
            "-DMBO_BUILD_PYTHON=OFF",
            f"-DMBO_STATIC_DEPENDENCIES={static}",
            f"-DCMAKE_FIND_ROOT_PATH={tmp_path / 'no-such-root'}",
            f"-DCMAKE_FIND_ROOT_PATH_MODE_{hidden}=ONLY",
        ],
        capture_output=True,
        text=True,
        env=env,
        check=False,
    )
    assert configure.returncode != 0
    said = " ".join(configure.stderr.split())
    assert f"{missing} not found" in said
    assert INSTALL in said
