"""Fuzz target: ITCH 5.0 files through load_itch (the only stock of the file, or locate 13
when there are several)."""

import atheris
from harness import run, scratch

with atheris.instrument_imports():
    from mbo_replay.errors import DataFormatError
    from mbo_replay.loaders import load_itch


def load(data: bytes) -> object:
    path = scratch("input.itch", data)
    try:
        return load_itch(path)
    except DataFormatError as error:
        if "several stocks" not in error.problem:
            raise
        return load_itch(path, locate=13)


if __name__ == "__main__":
    run(load)
