"""Fuzz target: a DBN MBP-1 or MBP-10 file (plain or zstd) through load_mbp."""

import atheris
from harness import run, scratch

with atheris.instrument_imports():
    from mbo_replay.loaders import load_mbp


def load(data: bytes) -> object:
    return load_mbp(scratch("input.mbp.dbn", data))


if __name__ == "__main__":
    run(load)
