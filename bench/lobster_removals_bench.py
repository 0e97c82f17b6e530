"""Memory the native LOBSTER reader keeps for orders its corrections took size from.

Writes a message file and its orderbook file (one level) in which, over and over, two
orders join the best bid, the file shows one of them gone (a correction takes the other's
size: an unseen removal), and the remaining one leaves while the file shows the bid side
empty. Each cycle thus leaves one order the venue can never name again. The file is read
by ``iter_lobster`` in a fresh process; printed: the unseen removals, the reader's peak
resident size, and the bytes per removal over a run with a tenth of the cycles.

    .venv/bin/python bench/lobster_removals_bench.py --cycles 2000000
"""

from __future__ import annotations

import argparse
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

_CHILD = """
import sys
from mbo_replay.loaders.lobster import iter_lobster
removals = 0
for chunk in iter_lobster(sys.argv[1], sys.argv[2], tick_size="0.01", chunk_rows=1 << 18):
    removals = chunk.counts.get("unseen_removals", 0)
print(removals)
"""


def write_files(folder: Path, cycles: int) -> tuple[Path, Path]:
    """The message and orderbook files of ``cycles`` cycles (see the module text)."""
    name = "TEST_2024-01-02_34200000_57600000"
    messages = folder / f"{name}_message_1.csv"
    book = folder / f"{name}_orderbook_1.csv"
    ask = "1000500,5"
    with messages.open("w") as m, book.open("w") as b:
        for cycle in range(cycles):
            first, second = 2 * cycle + 1, 2 * cycle + 2
            ts = 34200 + cycle * 0.001
            m.write(f"{ts:.6f},1,{first},4,1000000,1\n{ts:.6f},1,{second},4,1000000,1\n")
            m.write(f"{ts:.6f},3,{first},4,1000000,1\n")
            b.write(f"{ask},1000000,4\n{ask},1000000,4\n{ask},-9999999999,0\n")
    return messages, book


def peak_of(messages: Path, book: Path) -> tuple[int, int]:
    """(unseen removals, peak resident bytes) of one read in a fresh process."""
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, str(messages), str(book)],
        capture_output=True,
        text=True,
        check=True,
    )
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    return int(done.stdout.split()[-1]), peak


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        small = folder / "small"
        large = folder / "large"
        small.mkdir()
        large.mkdir()
        # The smaller run first: RUSAGE_CHILDREN keeps the largest child so far.
        few, low = peak_of(*write_files(small, args.cycles // 10))
        many, high = peak_of(*write_files(large, args.cycles))
    print(f"unseen removals  {few:,} and {many:,}")
    print(f"peak resident    {low / 2**20:,.0f} MiB and {high / 2**20:,.0f} MiB")
    print(f"per removal      {(high - low) / max(many - few, 1):,.1f} bytes")


if __name__ == "__main__":
    main()
