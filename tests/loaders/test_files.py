"""Several files as one stream: ticks brought to a common one, days in order, refusals."""

from __future__ import annotations

from pathlib import Path

import pytest

from fixtures.fixture_files import itch_message as msg
from fixtures.fixture_files import mbo, write_dbn
from mbo_replay.loaders.formats import load_files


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
    assert cols.ts_ns.tolist() == [5_000, 9_000, day_ns + 5_000, day_ns + 5_000, day_ns + 9_000]
    assert [chr(a) for a in cols.action] == ["A", "A", "R", "A", "A"]
    assert cols.record_index.tolist() == [0, 1, -1, 0, 1]
