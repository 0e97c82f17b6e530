"""Outputs whose optional libraries are missing: one message names every missing module
and the extra that brings them, in both install forms, before any work is done."""

from __future__ import annotations

import re
import sys
import tomllib
from pathlib import Path

import pytest

from mbo_replay.cli import main
from mbo_replay.extras import EXTRA_MODULES

ROOT = Path(__file__).resolve().parents[2]
DEMO = ["demo", "--events", "3000", "--no-progress"]


def hide(monkeypatch: pytest.MonkeyPatch, *modules: str) -> None:
    """Make ``import module`` fail as if it were not installed."""
    for module in modules:
        monkeypatch.setitem(sys.modules, module, None)


def hint(extra: str) -> str:
    return f"install the {extra} extra: pip install '.[{extra}]' from a checkout, or pip install 'mbo-replay[{extra}]'"


def test_out_asks_for_both_its_libraries_in_one_line(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    hide(monkeypatch, "pandas", "pyarrow")
    with pytest.raises(SystemExit) as caught:
        main([*DEMO, "--out", "tables"])
    err = capsys.readouterr().err
    assert caught.value.code == 2
    assert f"error: --out needs pandas and pyarrow; {hint('parquet')}\n" in err
    assert list(tmp_path.iterdir()) == []  # refused before anything was written


def test_every_output_lacking_a_library_is_named_in_one_line(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    hide(monkeypatch, "matplotlib", "pyarrow")
    with pytest.raises(SystemExit) as caught:
        main([*DEMO, "--report", "r.png", "--out", "tables", "--html", "r.html"])
    err = capsys.readouterr().err
    assert caught.value.code == 2
    assert (
        "error: --report needs matplotlib and --out needs pyarrow; install the plot and parquet "
        "extras: pip install '.[plot,parquet]' from a checkout, or pip install "
        "'mbo-replay[plot,parquet]'\n"
    ) in err


def test_parquet_output_names_both_libraries_before_writing(tmp_path, monkeypatch):
    from mbo_replay.outputs.parquet import write_outputs

    hide(monkeypatch, "pandas", "pyarrow")
    with pytest.raises(RuntimeError) as caught:
        write_outputs(object(), tmp_path / "tables")  # type: ignore[arg-type]
    assert str(caught.value) == "Parquet output needs pandas and pyarrow; " + hint("parquet")
    assert not (tmp_path / "tables").exists()


def test_each_extra_lists_the_modules_pyproject_installs():
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())
    declared = config["project"]["optional-dependencies"]
    for extra, modules in EXTRA_MODULES.items():
        names = {re.split(r"[\[<>=!~;\s]", spec, maxsplit=1)[0] for spec in declared[extra]}
        assert names == set(modules), extra
