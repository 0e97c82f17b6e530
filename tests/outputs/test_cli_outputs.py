"""--out and --html on the command line: written after the replay, refused before it."""

from __future__ import annotations

import json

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
