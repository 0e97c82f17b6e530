"""Speed of the market-data loaders and of replaying what they load.

Prints medians of several runs (the machine is shared and noisy; compare figures from one
run). Needs the shared samples beside the repository (``../shared/data``) and the built module:

    python bench/loaders_bench.py [--copies 100] [--runs 5]

Figures:
- DBN decoding from a decompressed buffer (header, record view, the event fields as arrays),
  by the numpy view the loader uses and, where ``databento_dbn`` is installed, by the
  vendor's decoder with the same fields gathered into arrays;
- the whole DBN conversion (checks, ticks, the per-order walk) on a buffer of many copies of
  the shared file, and the per-order walk alone;
- loading the shared DBN file from disk (zstd included), and replaying its events;
- loading the shared LOBSTER pair.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from timing import median_seconds

from mbo_replay import load_dbn, load_lobster
from mbo_replay.loaders import dbn as dbn_loader
from mbo_replay.loaders._gc import no_cyclic_gc
from mbo_replay.loaders.dbn_format import decode_dbn, decompress

DATA = Path(__file__).resolve().parents[1] / ".." / "shared" / "data"
ES_FILE = DATA / "dbn" / "esm4-glbx-mdp3-20240508T000000-000002.mbo.dbn.zst"
LOBSTER = str(DATA / "lobster" / "AAPL_2012-06-21_34200000_57600000_")
FIELDS = ("ts_recv", "action", "side", "price", "size", "order_id", "flags", "instrument_id")


def report(name: str, count: int, seconds: float, unit: str = "records") -> None:
    print(f"{name:<58} {count / seconds / 1e6:8.2f} M {unit}/s  ({seconds * 1e3:8.2f} ms)")


def many_copies(raw: bytes, copies: int) -> bytes:
    """The shared file's records repeated, each copy with its own order ids and its times
    shifted past the copy before (each copy starts with a Clear, so the book is rebuilt every
    time; the loaders refuse time going backwards)."""
    decoded = decode_dbn("bench", raw)
    head = len(raw) - decoded.records.nbytes
    times = decoded.records["ts_recv"]
    span = np.uint64(int(times.max()) - int(times.min()) + 1)
    parts = []
    for copy in range(copies):
        block = decoded.records.copy()
        block["order_id"] += np.uint64(copy << 44)
        block["ts_recv"] += np.uint64(copy) * span
        block["ts_event"] += np.uint64(copy) * span
        parts.append(block.tobytes())
    return raw[:head] + b"".join(parts)


def numpy_view_decode(buffer: bytes) -> list[np.ndarray]:
    records = decode_dbn("bench", buffer).records
    return [np.ascontiguousarray(records[name]) for name in FIELDS]


def vendor_decode(buffer: bytes) -> list[np.ndarray]:
    import databento_dbn

    decoder = databento_dbn.DBNDecoder()
    decoder.write(buffer)
    messages = decoder.decode()[1:]  # the first item is the metadata
    columns = []
    for name, dtype in (
        ("ts_recv", np.uint64),
        ("action", "U1"),
        ("side", "U1"),
        ("price", np.int64),
        ("size", np.uint32),
        ("order_id", np.uint64),
        ("flags", np.uint8),
        ("instrument_id", np.uint32),
    ):
        columns.append(np.array([getattr(m, name) for m in messages], dtype=dtype))
    return columns


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not ES_FILE.is_file():
        raise SystemExit(f"shared samples not found at {DATA}")
    raw = decompress(ES_FILE, ES_FILE.read_bytes())
    big = many_copies(raw, args.copies)
    n_big = len(decode_dbn("bench", big).records)
    n_file = len(decode_dbn("bench", raw).records)
    print(
        f"shared DBN file: {n_file} records; bench buffer: {n_big} records ({args.copies} copies)"
    )

    report(
        "DBN decode, numpy view (buffer -> field arrays)",
        n_big,
        median_seconds(lambda: numpy_view_decode(big), args.runs),
    )
    try:
        import databento_dbn  # noqa: F401
    except ImportError:
        print("DBN decode, databento_dbn: not installed, skipped")
    else:
        report(
            "DBN decode, databento_dbn (buffer -> field arrays)",
            n_big,
            median_seconds(lambda: vendor_decode(big), max(1, args.runs // 2)),
        )

    decoded = decode_dbn("bench", big)
    report(
        "DBN convert, whole (decoded buffer -> EventColumns)",
        n_big,
        median_seconds(lambda: dbn_loader.convert_dbn(decoded, tick_size="0.25"), args.runs),
    )
    rec = decoded.records
    walk_inputs = (
        rec["action"].tolist(),
        rec["side"].tolist(),
        (rec["price"] // 250_000_000).tolist(),  # all defined in this file
        rec["size"].tolist(),
        rec["order_id"].tolist(),
        rec["flags"].tolist(),
        False,
    )

    def walk() -> None:
        with no_cyclic_gc():
            dbn_loader._convert_records(*walk_inputs)

    report(
        "DBN convert, the per-order walk alone",
        n_big,
        median_seconds(walk, args.runs),
    )

    report(
        "DBN load_dbn, shared file from disk (zstd, all checks)",
        n_file,
        median_seconds(lambda: load_dbn(ES_FILE), args.runs * 3),
    )
    report(
        "zstd decompression of the shared file alone",
        n_file,
        median_seconds(lambda: decompress(ES_FILE, ES_FILE.read_bytes()), args.runs * 3),
    )

    from mbo_replay.venue import replay_public

    for name, columns in (
        ("shared file", load_dbn(ES_FILE)),
        ("bench buffer", dbn_loader.convert_dbn(decoded, tick_size="0.25")),
    ):

        def replay(columns=columns) -> None:
            replay_public(columns)

        report(
            f"replay in the venue model, {name} ({len(columns)} events)",
            len(columns),
            median_seconds(replay, args.runs),
            unit="events",
        )

    if Path(LOBSTER + "message_10.csv").is_file():
        lob = load_lobster(LOBSTER + "message_10.csv", LOBSTER + "orderbook_10.csv")
        report(
            "LOBSTER load_lobster, shared pair (999 messages)",
            999,
            median_seconds(
                lambda: load_lobster(LOBSTER + "message_10.csv", LOBSTER + "orderbook_10.csv"),
                args.runs * 3,
            ),
            unit="messages",
        )
        del lob


if __name__ == "__main__":
    main()
