"""Write the small seed corpus of the loader fuzz targets into fuzz/seeds/<format>/.

Each seed is a valid file that reaches a different part of its loader (every action or
message type, both DBN layouts and zstd, a LOBSTER orderbook); the fuzzer mutates from
there. Run again after changing the fixtures: python fuzz/make_seeds.py
"""

from __future__ import annotations

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import zstandard  # noqa: E402

from fixtures.fixture_files import dbn_bytes, mbo, records  # noqa: E402
from fixtures.fixture_files import itch_message as msg  # noqa: E402
from fixtures.level_files import DEPTH_HEADER, TRADES_HEADER, mbp_record  # noqa: E402

_DBN_ROWS = [
    mbo("A", "B", "100.00", 5, 1, flags=0),
    mbo("A", "A", "100.25", 3, 2),
    mbo("F", "B", "100.00", 2, 1, flags=0),
    mbo("M", "B", "100.00", 3, 1),
    mbo("C", "A", "100.25", 3, 2),
    mbo("M", "B", "99.75", 4, 1),
    mbo("T", "A", "100.00", 1, 0),
    mbo("R", "N", None, 0, 0),
]

_ITCH = [
    msg("R", 13, 1, "AAPL"),
    msg("A", 13, 10, 1, "B", 100, "AAPL", 1_000_000),
    msg("A", 13, 11, 2, "S", 50, "AAPL", 1_000_100),
    msg("E", 13, 12, 1, 40, 77),
    msg("C", 13, 13, 1, 6, 80, "Y", 1_000_000),
    msg("X", 13, 14, 1, 10),
    msg("U", 13, 15, 2, 3, 20, 1_000_200),
    msg("P", 13, 16, 0, "S", 9, "AAPL", 1_000_050, 79),
    msg("D", 13, 17, 3),
]

_LOBSTER = "\n".join(
    [
        "34200.0001,1,11,100,1000000,1",
        "34200.0002,1,12,50,1000100,-1",
        "34200.0003,4,11,40,1000000,1",
        "34200.0004,2,12,10,1000100,-1",
        "34200.0005,5,0,7,1000050,1",
        "34200.0006,3,11,60,1000000,1",
    ]
)
_LOBSTER_BOOK = "\n".join(
    [
        "1000200,5,1000000,100",
        "1000100,50,1000000,100",
        "1000100,50,1000000,60",
        "1000100,40,1000000,60",
        "1000100,40,1000000,60",
        "1000100,40,999900,10",
    ]
)


# A snapshot, a change at the best, a level pushed out of view, a trade, a clear.
_MBP_STEPS = [
    {"action": "R", "side": "N", "flags": 0x28},
    {"bids": [(100.0, 5), (99.75, 2)], "asks": [(100.25, 3)]},
    {"bids": [(100.25, 1), (100.0, 5)], "asks": [(100.5, 2)]},
    {
        "action": "T",
        "side": "A",
        "price": 100.25,
        "size": 1,
        "bids": [(100.25, 1), (100.0, 5)],
        "asks": [(100.5, 2)],
    },
    {"action": "C", "bids": [(100.0, 4)], "asks": [(100.5, 2), (100.75, 1)]},
]

_DEPTH = "\n".join(
    [
        DEPTH_HEADER,
        "x,BTC,10,10,true,bid,100.5,0.5",
        "x,BTC,10,10,true,ask,101,1.25",
        "x,BTC,20,20,false,bid,100.5,0.25",
        "x,BTC,30,30,true,bid,100,2",
    ]
)
_TRADES = "\n".join([TRADES_HEADER, "x,BTC,20,20,1,sell,100.5,0.25", "x,BTC,25,25,2,,101,0.5"])


def mbp_file(levels: int) -> bytes:
    """An MBP file of the schema of ``levels`` holding the steps above."""
    from mbo_replay.loaders.mbp import MBP_SCHEMAS

    shown = [
        {key: value[:levels] if key in ("bids", "asks") else value for key, value in step.items()}
        for step in _MBP_STEPS
    ]
    body = b"".join(
        mbp_record(levels, ts=1000 + i, **step).tobytes()  # type: ignore[arg-type]
        for i, step in enumerate(shown)
    )
    return dbn_bytes(body, version=2, schema=MBP_SCHEMAS[levels])


def seeds() -> dict[str, dict[str, bytes]]:
    recs = records(_DBN_ROWS)
    v1, v2, v3 = (dbn_bytes(recs, version=v) for v in (1, 2, 3))
    return {
        "dbn": {
            "v1.dbn": v1,
            "v2.dbn": v2,
            "v3.dbn": v3,
            "v2.dbn.zst": zstandard.ZstdCompressor().compress(v2),
        },
        "itch": {"session.itch": b"".join(_ITCH)},
        "lobster": {
            "messages.csv": _LOBSTER.encode(),
            "with_book.csv": f"{_LOBSTER}|{_LOBSTER_BOOK}".encode(),
        },
        "mbp": {
            "mbp1.dbn": mbp_file(1),
            "mbp10.dbn": mbp_file(10),
            "mbp10.dbn.zst": zstandard.ZstdCompressor().compress(mbp_file(10)),
        },
        "levels_csv": {
            "depth.csv": _DEPTH.encode(),
            "with_trades.csv": f"{_DEPTH}|{_TRADES}".encode(),
        },
    }


def main() -> None:
    for fmt, files in seeds().items():
        folder = HERE / "seeds" / fmt
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)
        print(f"{folder}: {len(files)} seeds")


if __name__ == "__main__":
    main()
