"""The command line under bad arguments, files, strategies and interrupts: exit 2 (bad
input) or 1 (a strategy failing while running) or 130 (Ctrl-C) with one clear line, no
traceback, outputs checked before the replay and never left partial."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.fixture_files import mbo, write_dbn, write_lobster
from mbo_replay.cli import main

DEMO = ["demo", "--events", "3000", "--no-progress"]


def _lobster_backwards(tmp: Path) -> list[str]:
    messages, _ = write_lobster(tmp, ["34200.5,1,1,5,1000000,1", "34200.1,1,2,5,1000000,1"])
    return ["replay", str(messages), "--format", "lobster"]


def _two_instruments(tmp: Path) -> list[str]:
    rows = [mbo("A", "B", "100", 1, 1), mbo("A", "B", "100", 1, 2, instrument_id=7)]
    return ["replay", str(write_dbn(tmp / "two.dbn.zst", rows)), "--format", "dbn"]


def _import_fails(tmp: Path) -> list[str]:
    (tmp / "broken_strategy.py").write_text("raise RuntimeError('no licence')\n")
    sys.path.insert(0, str(tmp))
    return [*DEMO, "--strategy", "broken_strategy:Thing"]


# Each case: the arguments (or what makes them from a scratch folder), text of the error.
USAGE_CASES = {
    "latency inf": ([*DEMO, "--latency-us", "inf"], "argument --latency-us: must be a number"),
    "latency 1e30": ([*DEMO, "--latency-us", "1e30"], "argument --latency-us: must be a number"),
    "negative seed": ([*DEMO, "--seed", "-1"], "argument --seed: must be an integer of at least 0"),
    "fee nan": ([*DEMO, "--maker-fee", "nan"], "argument --maker-fee: must be a finite number"),
    "timer of 0": (
        [*DEMO, "--param", "timer_ns=0"],
        "timer_ns of strategy 'QuoteAroundMid' must be a positive int",
    ),
    "quote-mid offset refused": (
        [*DEMO, "--param", "offset_ticks=0.1"],
        "strategy 'quote-mid' refused its parameters: ValueError: offset_ticks must be at least 0.5",
    ),
    "size of 0": (
        [*DEMO, "--param", "size=0"],
        "strategy 'quote-mid' refused its parameters: ValueError: size must be a whole number "
        "of at least 1, got 0",
    ),
    "size as text": (
        [*DEMO, "--param", "size=abc"],
        "refused its parameters: ValueError: size must be a whole number of at least 1, got 'abc'",
    ),
    "a value of 3,000 minus signs": (
        [*DEMO, "--param", "size=" + "-" * 3000 + "1"],
        "--param size: a value of 3,001 characters nested too deeply to read as a Python literal",
    ),
    "join-bid timer of 0 on a file": (
        lambda tmp: [*_lobster_backwards(tmp), "--param", "timer_ns=0"],
        "timer_ns of strategy 'JoinBestBid' must be a positive int, got 0",
    ),
    "a folder of the zone database as --tz": (
        lambda tmp: [*_lobster_backwards(tmp), "--tz", "America"],
        "--tz: unknown time zone 'America': expected an IANA name such as 'America/New_York'",
    ),
    "an empty --tz": (
        lambda tmp: [*_lobster_backwards(tmp), "--tz", ""],
        "--tz: unknown time zone '': expected an IANA name such as 'America/New_York'",
    ),
    "time limit of 0": (
        [*DEMO, "--time-limit-s", "0"],
        "argument --time-limit-s: must be a positive number of seconds, got '0'",
    ),
    "constructor raises": (
        [*DEMO, "--strategy", "sweep_faults:FailsWhen", "--param", "fail='init'"],
        "refused its parameters: ValueError: bad parameters",
    ),
    "module fails to import": (
        _import_fails,
        "strategy 'broken_strategy:Thing': importing 'broken_strategy' failed: RuntimeError: no licence",
    ),
    "report of an unknown type": (
        [*DEMO, "--report", "out.xyz"],
        "--report: 'out.xyz' must end in .png",
    ),
    "report into a folder": (
        lambda tmp: [*DEMO, "--report", str(tmp)],
        "is a folder; give a file name",
    ),
    "fills into a missing folder": (
        lambda tmp: [*DEMO, "--fills", str(tmp / "no" / "fills.csv")],
        "does not exist",
    ),
    "instrument id for LOBSTER": (
        lambda tmp: [*_lobster_backwards(tmp)[:2], "--format", "lobster", "--instrument-id", "3"],
        "an instrument id applies to DBN files only",
    ),
    "orderbook file for DBN": (
        lambda tmp: [*_two_instruments(tmp), "--orderbook", str(_lobster_backwards(tmp)[1])],
        "--orderbook goes with --format lobster",
    ),
}


@pytest.mark.parametrize(("argv", "message"), USAGE_CASES.values(), ids=USAGE_CASES.keys())
def test_bad_argument_exits_2_with_one_clear_line(tmp_path, capsys, argv, message):
    argv = argv(tmp_path) if callable(argv) else argv
    with pytest.raises(SystemExit) as caught:
        main([*argv, "--fills", str(tmp_path / "fills.csv")] if "--fills" not in argv else argv)
    err = capsys.readouterr().err
    assert caught.value.code == 2
    assert message in err and "Traceback" not in err
    assert not (tmp_path / "fills.csv").exists()  # refused before anything was written


@pytest.mark.parametrize(
    ("make_argv", "message"),
    [
        (_lobster_backwards, "row 1: time 34200100000000 ns is before the time of the row before"),
        (
            _two_instruments,
            "the file holds 2 instruments (ids 7, 5602); choose one by --instrument (an id or "
            "a symbol; repeatable) or --instrument-id",
        ),
    ],
    ids=["time going backwards", "several instruments"],
)
def test_bad_file_exits_2_naming_the_place(tmp_path, capsys, make_argv, message):
    assert main([*make_argv(tmp_path), "--no-progress"]) == 2
    err = capsys.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1


def test_instrument_id_picks_one_instrument_of_a_dbn_file(tmp_path, capsys):
    assert main([*_two_instruments(tmp_path), "--instrument-id", "7", "--no-progress"]) == 0
    assert "1 events" in capsys.readouterr().out


def test_interrupted_fills_write_exits_130_and_leaves_no_partial_file(
    tmp_path, capsys, monkeypatch
):
    from mbo_replay.outputs import fills_csv as results

    fills = tmp_path / "fills.csv"
    fills.write_text("the previous run's fills\n")
    calls = []

    def interrupted(ts_ns: int, timezone: str | None = None) -> str:
        calls.append(ts_ns)
        if len(calls) == 50:
            raise KeyboardInterrupt
        return "t"

    monkeypatch.setattr(results, "format_ts", interrupted)
    assert main(["demo", "--events", "50000", "--no-progress", "--fills", str(fills)]) == 130
    assert capsys.readouterr().err.strip() == "mbo-replay: interrupted"
    assert fills.read_text() == "the previous run's fills\n"
    assert [p.name for p in tmp_path.iterdir()] == ["fills.csv"]


def test_ctrl_c_during_a_replay_exits_130_with_one_line(tmp_path):
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "mbo_replay",
            "demo",
            "--events",
            "3000000",
            "--no-progress",
            "--fills",
            str(tmp_path / "fills.csv"),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        assert child.stdout.readline().startswith(b"demo: ")  # the day is made, replay starts
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    # (Under the sanitizer runtime the leak checker adds its own report after the line.)
    assert child.returncode == 130
    assert err.decode().strip().splitlines()[0] == "mbo-replay: interrupted"
    assert "Traceback" not in err.decode()
    assert list(tmp_path.iterdir()) == []


# Runs the demo with --fills and --report; while the fills are written, an object's
# finaliser (where Python would print "Exception ignored" and carry on if an interrupt were
# raised there) says so on stdout and sleeps, so that the signal lands inside it.
_SIGNAL_WHILE_WRITING = """
import sys, time
from mbo_replay.outputs import fills_csv
from mbo_replay.cli import main

class Finaliser:
    def __del__(self):
        print("writing", flush=True)
        time.sleep(1.5)

written = fills_csv.format_ts
calls = []
def format_ts(ts_ns, timezone=None):
    calls.append(ts_ns)
    if len(calls) == 20:
        Finaliser()
    return written(ts_ns, timezone)

fills_csv.format_ts = format_ts
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize(
    ("signum", "status", "line"),
    [
        (signal.SIGINT, 130, "mbo-replay: interrupted"),
        (signal.SIGTERM, 143, "mbo-replay: terminated"),
    ],
    ids=["ctrl-c", "sigterm"],
)
def test_signal_while_outputs_are_written_exits_with_one_line_and_no_leftovers(
    tmp_path, signum, status, line
):
    fills, report = tmp_path / "fills.csv", tmp_path / "report.png"
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            _SIGNAL_WHILE_WRITING,
            *DEMO,
            "--fills",
            str(fills),
            "--report",
            str(report),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        for printed in child.stdout:  # until the finaliser runs (or the child ends)
            if printed.startswith(b"writing"):
                break
        child.send_signal(signum)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == status
    # (Under the sanitizer runtime the leak checker adds its own report after the line.)
    lines = err.decode().strip().splitlines()
    assert lines[0] == line
    assert "libasan" in os.environ.get("LD_PRELOAD", "") or len(lines) == 1
    assert "Exception ignored" not in err.decode()
    assert list(tmp_path.iterdir()) == []  # neither output, nor a hidden part of one


def test_time_limit_stops_a_strategy_that_never_returns(tmp_path, capsys):
    (tmp_path / "forever.py").write_text(
        "from mbo_replay.strategies import QuoteAroundMid\n"
        "class Forever(QuoteAroundMid):\n"
        "    def on_timer(self, ctx):\n"
        "        spins = 0\n"
        "        while True:\n"
        "            spins += 1\n"
    )
    strategy = f"{tmp_path / 'forever.py'}:Forever"
    assert main([*DEMO, "--strategy", strategy, "--time-limit-s", "0.3"]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1
    assert err[0].startswith("mbo-replay: replay stopped: replay did not finish within 0.3 s")
