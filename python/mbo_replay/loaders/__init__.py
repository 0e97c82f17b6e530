"""Loaders that turn venue market-data files into columns of the venue's actions (order-level
data) or of the level venue model's (price-level data: MBP-1, MBP-10, a levels CSV)."""

from mbo_replay.loaders.dbn import iter_dbn, load_dbn
from mbo_replay.loaders.itch import iter_itch, load_itch, load_itch_stocks
from mbo_replay.loaders.level_feed import derive_levels
from mbo_replay.loaders.levels_csv import iter_levels_csv, load_levels_csv
from mbo_replay.loaders.lobster import iter_lobster, load_lobster
from mbo_replay.loaders.mbp import iter_mbp, load_mbp

__all__ = [
    "derive_levels",
    "iter_dbn",
    "iter_itch",
    "iter_levels_csv",
    "iter_lobster",
    "iter_mbp",
    "load_dbn",
    "load_itch",
    "load_itch_stocks",
    "load_levels_csv",
    "load_lobster",
    "load_mbp",
]
