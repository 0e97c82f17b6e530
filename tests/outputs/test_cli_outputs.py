"""--out and --html on the command line: written after the replay, refused before it."""

from __future__ import annotations

import json
import re
import sys
import tomllib
from pathlib import Path

import pytest

from mbo_replay.cli import main

pytest.importorskip("pandas", reason="--out needs pandas")
pytest.importorskip("pyarrow", reason="--out needs pyarrow")
pytest.importorskip("bokeh", reason="--html needs bokeh")


def test_demo_writes_tables_and_page(tmp_path, capsys):
    out, page = tmp_path / "tables", tmp_path / "report.html"
    assert (
        main(["demo", "--events", "20000", "--no-progress", "--out", str(out), "--html", str(page)])
        == 0
    )
    printed = capsys.readouterr().out
    summary = json.loads((out / "summary.json").read_text())
    assert f"fills             {summary['fills']:,} " in printed
    assert "markout (ticks)   100 ms " in printed
    text = page.read_text()
    assert "<script src=" not in text and "Bokeh.embed" in text  # BokehJS inlined
    assert not list(tmp_path.glob("**/.*.tmp"))


@pytest.mark.parametrize(
    ("option", "target", "message"),
    [
        ("--out", "a_file", "exists and is not a folder"),
        ("--html", "missing/report.html", "does not exist"),
    ],
)
def test_unwritable_outputs_are_refused_before_the_replay(
    tmp_path, capsys, option, target, message
):
    (tmp_path / "a_file").write_text("")
    with pytest.raises(SystemExit) as stop:
        main(["demo", "--events", "20000", "--no-progress", option, str(tmp_path / target)])
    assert stop.value.code == 2
    captured = capsys.readouterr()
    assert message in captured.err and "events replayed" not in captured.out


@pytest.mark.parametrize(
    ("option", "target", "missing", "needed"),
    [
        ("--report", "report.png", "matplotlib", ["matplotlib"]),
        ("--out", "tables", "pandas", ["pandas", "pyarrow"]),
        ("--out", "tables", "pyarrow", ["pandas", "pyarrow"]),
        ("--html", "report.html", "bokeh", ["bokeh"]),
    ],
)
def test_missing_library_names_the_one_extra_the_option_needs(
    tmp_path, monkeypatch, capsys, option, target, missing, needed
):
    monkeypatch.setitem(sys.modules, missing, None)  # its import fails as if not installed
    with pytest.raises(SystemExit) as stop:
        main(["demo", "--events", "20000", "--no-progress", option, str(tmp_path / target)])
    assert stop.value.code == 2
    err = capsys.readouterr().err
    named = re.findall(r"mbo-replay\[(\w+)\]", err)
    assert len(named) == 1, err
    pyproject = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text())
    brought = [
        re.split(r"[<>=\[ ]", r)[0] for r in pyproject["project"]["optional-dependencies"][named[0]]
    ]
    assert set(needed) <= set(brought), (named, brought)
