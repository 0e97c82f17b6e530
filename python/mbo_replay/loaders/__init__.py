"""Loaders that turn venue market-data files into columns of the venue's actions."""

from mbo_replay.loaders.dbn import iter_dbn, load_dbn
from mbo_replay.loaders.itch import iter_itch, load_itch, load_itch_stocks
from mbo_replay.loaders.lobster import iter_lobster, load_lobster

__all__ = [
    "iter_dbn",
    "iter_itch",
    "iter_lobster",
    "load_dbn",
    "load_itch",
    "load_itch_stocks",
    "load_lobster",
]
