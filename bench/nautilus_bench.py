"""File to final book on one DBN MBO file: this project (load_dbn, then replay() with a
strategy that never trades) against NautilusTrader (its Databento loader, then every delta
applied to its L3_MBO order book), with the times and the ratio.

Usage (in a separate environment holding nautilus_trader, never a dependency of this
project; make bench-nautilus sets it up):

    build/nautilus-venv/bin/python bench/nautilus_bench.py --ours .venv/bin/python
        [--copies 100] [--runs 3]

The file is the shared CME E-mini sample (13,796 records: a clear, a snapshot, live
records) written --copies times one after another, each copy's times moved past the one
before (each copy opens with its clear, so order ids may repeat): 1.38 M records at 100.
The peer is used only through its documented Python API, as a black box. Our figures come
from a child process in the project's own environment (--ours; it imports the package that
environment has, so run from an installed checkout or with PYTHONPATH set to it). Both
print the final top of book, which must agree. Figures are medians of
--runs runs in one process each side; the ratio is of those medians, measured in one run.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = (
    ROOT.parent / "shared" / "data" / "dbn" / "esm4-glbx-mdp3-20240508T000000-000002.mbo.dbn.zst"
)

# Runs in the project's environment: writes the tiled file, then times file to final book.
OURS = """
import statistics, sys, time
from pathlib import Path
import numpy as np, zstandard
from mbo_replay.driver import ReplayConfig, replay
from mbo_replay.loaders.dbn import load_dbn
from mbo_replay.loaders.dbn_format import MBO_DTYPE

sample, out, copies, runs = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
raw = zstandard.ZstdDecompressor().stream_reader(sample.read_bytes()).read()
body_start = 8 + int.from_bytes(raw[4:8], "little")
recs = np.frombuffer(raw, dtype=MBO_DTYPE, offset=body_start)
span = int(recs["ts_recv"].max() - recs["ts_recv"].min()) + 1
tiled = np.tile(recs, copies)
shift = np.repeat(np.arange(copies, dtype=np.uint64) * np.uint64(span), len(recs))
tiled["ts_recv"] += shift
tiled["ts_event"] += shift
out.write_bytes(zstandard.ZstdCompressor().compress(raw[:body_start] + tiled.tobytes()))

class Idle:
    pass

config = ReplayConfig(record_marks=False)
times = []
for _ in range(runs):
    start = time.perf_counter()
    result = replay(load_dbn(out), Idle(), config)
    times.append(time.perf_counter() - start)
from mbo_replay.venue import replay_public
cols = load_dbn(out)
venue = replay_public(cols)
bid, ask = (venue.best(side, include_own=False) for side in ("B", "A"))
print(len(tiled), statistics.median(times), bid * cols.tick_size, ask * cols.tick_size)
"""


def nautilus_seconds(path: Path, runs: int) -> tuple[float, int, float, float]:
    from nautilus_trader.adapters.databento.loaders import DatabentoDataLoader
    from nautilus_trader.model.book import OrderBook
    from nautilus_trader.model.enums import BookType

    times = []
    for _ in range(runs):
        start = time.perf_counter()
        deltas = DatabentoDataLoader().from_dbn_file(path, price_precision=2, as_legacy_cython=True)
        book = OrderBook(deltas[0].instrument_id, BookType.L3_MBO)
        for delta in deltas:
            book.apply_delta(delta)
        times.append(time.perf_counter() - start)
    return statistics.median(times), len(deltas), book.best_bid_price(), book.best_ask_price()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ours", required=True, help="python of the project's environment")
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument(
        "--file", type=Path, default=ROOT / "build" / "bench-data" / "esm4-tiled.dbn.zst"
    )
    args = parser.parse_args()
    args.file.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(
        [args.ours, "-c", OURS, str(SAMPLE), str(args.file), str(args.copies), str(args.runs)],
        capture_output=True, text=True, check=True, cwd=ROOT,
    )  # fmt: skip
    records, ours, our_bid, our_ask = done.stdout.split()
    ours_s = float(ours)
    theirs_s, deltas, bid, ask = nautilus_seconds(args.file, args.runs)
    print(f"file: {int(records):,} records ({args.copies} copies of the E-mini sample)")
    print(f"ours, load_dbn + replay (idle strategy), file to final book: {ours_s:.3f} s "
          f"(final top of book {our_bid} / {our_ask})")  # fmt: skip
    print(f"NautilusTrader, Databento loader + L3_MBO book ({deltas:,} deltas): {theirs_s:.3f} s "
          f"(final top of book {bid} / {ask})")  # fmt: skip
    print(f"ratio, NautilusTrader / ours: {theirs_s / ours_s:.1f}x (medians of {args.runs})")


if __name__ == "__main__":
    sys.exit(main())
