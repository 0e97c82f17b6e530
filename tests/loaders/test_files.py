"""Several files as one stream: ticks brought to a common one, days in order, refusals."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from fixtures.fixture_files import itch_message as msg
from fixtures.fixture_files import mbo, write_dbn, write_lobster
from mbo_replay.errors import DataFormatError
from mbo_replay.loaders.formats import iter_files, load_files


def test_dbn_parts_join_with_a_common_tick(tmp_path: Path) -> None:
    first = write_dbn(tmp_path / "a.dbn.zst", [mbo("A", "B", "100.50", 1, 1)])  # tick 100.5
    second = write_dbn(  # tick 0.25, received at 1000 and 1001 ns
        tmp_path / "b.dbn.zst", [mbo("A", "A", "100.25", 1, 2), mbo("A", "A", "101", 1, 3)]
    )
    cols = load_files([first, second], "dbn")
    assert str(cols.tick_size) == "0.25"
    assert cols.price_ticks.tolist() == [402, 401, 404]
    assert cols.record_index.tolist() == [0, 0, 1]
    with pytest.raises(ValueError, match=r"b.dbn.zst starts at 1000 ns, before the previous"):
        load_files([first, second, second], "dbn")


def test_a_later_itch_day_moves_on_by_whole_days_after_a_clear(tmp_path: Path) -> None:
    day = tmp_path / "day.itch"
    day.write_bytes(
        msg("A", 1, 5_000, 1, "B", 3, "X", 100) + msg("A", 1, 9_000, 2, "B", 3, "X", 100)
    )
    cols = load_files([day, day], "itch", stock="1")
    day_ns = 86_400 * 10**9
    assert cols.ts_ns.tolist() == [
        5_000,
        9_000,
        day_ns + 5_000,
        day_ns + 5_000,
        day_ns + 5_000,
        day_ns + 9_000,
    ]
    # The clear and the phase row (open again) that start the next day.
    assert [chr(a) + chr(s) for a, s in zip(cols.action, cols.side, strict=True)] == [
        "AB",
        "AB",
        "RN",
        "PO",
        "AB",
        "AB",
    ]
    assert cols.record_index.tolist() == [0, 1, -1, -1, 0, 1]


@pytest.mark.parametrize("streamed", [False, True], ids=["loaded", "streamed"])
def test_files_of_another_instrument_are_refused(tmp_path: Path, streamed: bool) -> None:
    first = write_dbn(tmp_path / "es.dbn.zst", [mbo("A", "B", "100.25", 1, 1)])
    other = write_dbn(
        tmp_path / "nq.dbn.zst",
        [mbo("A", "B", "100.25", 1, 2, instrument_id=7)],
        mapping={"NQM4": "7"},
    )
    problem = r"nq.dbn.zst: header: holds NQM4, but .*es.dbn.zst holds ESM4: the files must"
    with pytest.raises(DataFormatError, match=problem):
        if streamed:
            list(iter_files([first, other], "dbn", chunk_rows=1))
        else:
            load_files([first, other], "dbn")


def test_lobster_days_stream_as_they_load_with_the_orderbook_beside_each(tmp_path: Path) -> None:
    """Two days of time-of-day LOBSTER files (no date in the names), each with its orderbook
    file beside it: the chunks join to what load_files gives, clear row and all."""
    days = []
    for name, shift in (("one", 0), ("two", -100)):  # the second starts "earlier"
        folder = tmp_path / name
        folder.mkdir()
        lines = [f"{34200 + shift + i},1,{i + 1},5,1000000,1" for i in range(3)]
        book = [[1_000_100, 7, 1_000_000, 5 * (i + 1)] for i in range(3)]  # an unseen ask
        days.append(write_lobster(folder, lines, book, name="TEST", levels=1)[0])
    whole = load_files(days, "lobster")
    chunks = list(iter_files(days, "lobster", chunk_rows=2, tick_size="0.01"))
    assert whole.counts["seed_orders"] == 2  # the ask on each day
    assert [chr(a) for a in whole.action].count("R") == 1
    for name in ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "record_index"):
        np.testing.assert_array_equal(
            np.concatenate([getattr(c, name) for c in chunks]), getattr(whole, name)
        )
    with pytest.raises(ValueError, match="an orderbook file goes with one LOBSTER message file"):
        next(iter_files(days, "lobster", chunk_rows=2, orderbook=days[0]))


def _lobster_two_days(tmp_path: Path) -> list[Path]:
    days = []
    for name in ("TEST_2024-01-02_34200000_57600000", "TEST_2024-01-03_34200000_57600000"):
        days.append(write_lobster(tmp_path, ["34200.5,1,1,5,1000000,1"], name=name)[0])
    return days


def _dbn_two_parts(tmp_path: Path) -> list[Path]:  # a CME dataset: Chicago time
    # One part twice: the second starts where the first ends, as parts of a day may.
    part = write_dbn(tmp_path / "a.dbn.zst", [mbo("A", "B", "100.25", 1, 1)])
    return [part, part]


# Each case: the files, the format and options, and the zone every chunk and the whole carry.
ZONE_CASES = {
    "LOBSTER days with --tz": (_lobster_two_days, "lobster", {"timezone": "Europe/Paris"}),
    "DBN parts of a CME dataset": (_dbn_two_parts, "dbn", {}),
}


@pytest.mark.parametrize(("make", "fmt", "options"), ZONE_CASES.values(), ids=ZONE_CASES.keys())
def test_several_files_keep_the_venues_time_zone(tmp_path: Path, make, fmt, options) -> None:
    paths = make(tmp_path)
    zone = options.get("timezone", "America/Chicago")
    assert load_files(paths, fmt, **options).timezone == zone
    chunks = list(iter_files(paths, fmt, chunk_rows=1, **options))
    assert len(chunks) >= 2 and {c.timezone for c in chunks} == {zone}


def test_quality_shares_of_several_files_are_of_all_their_rows(tmp_path: Path) -> None:
    from mbo_replay.quality import assess

    # 4 rows, 2 of them about orders never added: half of the input, in one file or three.
    lines = ["1.0,1,1,5,1000000,1", "2.0,3,7,5,1000000,1", "3.0,3,8,5,1000000,1"]
    lines.append("4.0,1,2,5,1000000,1")
    path = write_lobster(tmp_path, lines, name="TEST")[0]
    for files in ([path], [path, path, path]):
        warning = next(w for w in assess(load_files(files, "lobster")).warnings if "never" in w)
        rows = 4 * len(files)
        assert f"events name orders never added (50.0% of {rows} input rows)" in warning
