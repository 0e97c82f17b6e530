"""Fuzz target: DBN files (raw or zstd) through load_dbn."""

import atheris
from harness import run, scratch

with atheris.instrument_imports():
    from mbo_replay.loaders import load_dbn


def load(data: bytes) -> object:
    return load_dbn(scratch("input.dbn", data))


if __name__ == "__main__":
    run(load)
