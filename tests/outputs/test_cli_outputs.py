"""--out and --html on the command line: written after the replay, refused before it."""

from __future__ import annotations

import json
import os
import re
import stat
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
        ("--html", ".", "is a folder; give a file name"),
        ("--html", "/proc/x.html", "--html: cannot write '/proc/x.html' (No such file or"),
        ("--out", "/proc/newdir", "--out: cannot write '/proc/newdir' (No such file or"),
    ],
    ids=[
        "out on a file",
        "html in a missing folder",
        "html on a folder",
        "html in /proc",
        "out in /proc",
    ],
)
def test_unwritable_outputs_are_refused_before_the_replay(
    tmp_path, capsys, option, target, message
):
    (tmp_path / "a_file").write_text("")
    fills = tmp_path / "fills.csv"
    argv = ["demo", "--events", "20000", "--no-progress", "--fills", str(fills)]
    with pytest.raises(SystemExit) as stop:
        main([*argv, option, str(tmp_path / target)])
    assert stop.value.code == 2
    captured = capsys.readouterr()
    assert message in captured.err and "events replayed" not in captured.out
    assert not fills.exists()


def _tables(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def _fail_at_orders(kind):
    """A pyarrow.parquet.write_table that raises ``kind`` when the orders table is written."""
    import pyarrow.parquet as pq

    write = pq.write_table

    def failing(table, where, *args, **kwargs):
        if str(where).endswith("orders.parquet"):
            raise kind("stopped while writing")
        return write(table, where, *args, **kwargs)

    return failing


@pytest.mark.parametrize(
    ("kind", "status"), [(OSError, 2), (KeyboardInterrupt, 130)], ids=["write fails", "ctrl-c"]
)
def test_out_folder_is_replaced_whole_or_not_at_all(tmp_path, capsys, monkeypatch, kind, status):
    import pyarrow.parquet as pq

    out = tmp_path / "tables"
    argv = ["demo", "--events", "20000", "--no-progress", "--out", str(out)]
    assert main([*argv, "--day-seed", "1"]) == 0
    (out / "notes.txt").write_text("mine")
    earlier = _tables(out)
    monkeypatch.setattr(pq, "write_table", _fail_at_orders(kind))
    assert main([*argv, "--day-seed", "2"]) == status
    assert _tables(out) == earlier  # the earlier run's set, whole
    assert [p.name for p in tmp_path.iterdir()] == ["tables"]  # no sibling left behind
    monkeypatch.undo()
    assert main([*argv, "--day-seed", "2"]) == 0
    now = _tables(out)
    assert now["notes.txt"] == b"mine" and now["summary.json"] != earlier["summary.json"]
    assert sorted(now) == sorted(earlier)
    capsys.readouterr()


def _symlink(tmp_path):
    target = tmp_path / "kept" / "fills.csv"
    target.parent.mkdir()
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "fills.csv"
    link.symlink_to(target)
    return link


def _device(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    node = tmp_path / "null"
    os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # a second /dev/null
    return node


def _private_file(tmp_path):
    path = tmp_path / "fills.csv"
    path.write_text("old")
    path.chmod(0o600)
    return path


# Each case: what makes the --fills target, and what must hold of it afterwards.
TARGET_CASES = {
    "a symbolic link stays a link to a replaced file of the same mode": (
        _symlink,
        lambda path: (
            path.is_symlink()
            and path.resolve().read_text().startswith("ts_ns,")
            and stat.S_IMODE(path.resolve().stat().st_mode) == 0o640
        ),
    ),
    "a device is written through, not replaced by a file": (
        _device,
        lambda path: stat.S_ISCHR(path.stat().st_mode),
    ),
    "a replaced file keeps its mode": (
        _private_file,
        lambda path: (
            stat.S_IMODE(path.stat().st_mode) == 0o600 and path.read_text().startswith("ts_ns,")
        ),
    ),
}


@pytest.mark.parametrize(("make", "holds"), TARGET_CASES.values(), ids=TARGET_CASES.keys())
def test_fills_target_that_is_not_a_plain_new_file(tmp_path, capsys, make, holds):
    path = make(tmp_path)
    assert main(["demo", "--events", "20000", "--no-progress", "--fills", str(path)]) == 0
    assert holds(path)
    assert not list(tmp_path.glob("**/.*.part"))
    capsys.readouterr()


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
