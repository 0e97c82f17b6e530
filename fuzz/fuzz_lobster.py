"""Fuzz target: a LOBSTER message file, and the orderbook file after a b"|" if the input
has one, through load_lobster."""

import atheris
from harness import run, scratch

with atheris.instrument_imports():
    from mbo_replay.loaders import load_lobster


def load(data: bytes) -> object:
    messages, sep, book = data.partition(b"|")
    message_path = scratch("input_message_1.csv", messages)
    return load_lobster(message_path, scratch("input_orderbook_1.csv", book) if sep else None)


if __name__ == "__main__":
    run(load)
