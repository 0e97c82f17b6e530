"""Fuzz target: a levels CSV's depth file, and its trades file after a b"|" if the input has
one, through load_levels_csv."""

import atheris
from harness import run, scratch

with atheris.instrument_imports():
    from mbo_replay.loaders import load_levels_csv


def load(data: bytes) -> object:
    depth, sep, trades = data.partition(b"|")
    depth_path = scratch("input_book.csv", depth)
    return load_levels_csv(depth_path, scratch("input_trades.csv", trades) if sep else None)


if __name__ == "__main__":
    run(load)
