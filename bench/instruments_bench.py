"""What a replay of several instruments costs against replaying each alone.

A generated DBN day of 64 instruments (``feed_writers.write_dbn_instruments_day``, about
``--records-each`` records each, interleaved by time as one feed sends them) is read once;
then, for N = 1, 2, 8 and 64 of its instruments, one replay of the N together is timed
against the sum of N replays of one instrument each (plain columns, the path a replay of
one instrument always took), the cases taking turns in each round so that a change of the
machine's load falls on all alike. Figures are medians of ``--rounds`` rounds; the ratio
"together / sum alone" is the cost of replaying side by side (1.00: exactly the sum).

Two strategies: ``idle`` (no orders, no callbacks) and ``quoting`` (the built-in
QuoteAroundMid on every instrument, a copy each, re-quoting every 100 ms). Reading the
file is timed too: the N instruments chosen together against each chosen alone.

    python bench/instruments_bench.py [--records-each 100000] [--rounds 3]
        [--counts 1,2,8,64] [--folder build/bench-data]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

# Before numpy loads: one BLAS thread, as the command line runs (see targets.py).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from feed_writers import write_dbn_instruments_day

from mbo_replay.driver import InstrumentStreams, Strategy, replay
from mbo_replay.driver.each_instrument import EachInstrument
from mbo_replay.loaders.instrument_files import open_files
from mbo_replay.strategies import QuoteAroundMid

ROOT = Path(__file__).resolve().parent.parent
INSTRUMENTS = 64


def load_average() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def strategies() -> dict[str, tuple[Callable[[], object], Callable[[], object]]]:
    """Each strategy as (the strategy of N together, the strategy of one alone)."""
    quoting = {"timer_ns": 100_000_000}
    return {
        "idle": (Strategy, Strategy),
        "quoting": (
            lambda: EachInstrument(QuoteAroundMid, **quoting),
            lambda: QuoteAroundMid(**quoting),
        ),
    }


def timed(work: Callable[[], object]) -> float:
    started = time.perf_counter()
    work()
    return time.perf_counter() - started


def generated_day(folder: Path, records_each: int) -> Path:
    """The generated day of INSTRUMENTS instruments (written once, then reused)."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"instruments-{INSTRUMENTS}x{records_each}.mbo.dbn.zst"
    if not path.is_file():
        print(f"writing {path} ...", flush=True)
        partial = path.with_suffix(".partial")
        write_dbn_instruments_day(partial, INSTRUMENTS, records_each)
        partial.replace(path)
    return path


def side_by_side(columns: dict[str, Any], strategy: str, rounds: int) -> tuple[float, float]:
    """Median seconds of one replay of ``columns`` together and of the sum of replaying
    each alone, the two taking turns in each round."""
    together_strategy, alone_strategy = strategies()[strategy]
    together: list[float] = []
    alone: list[float] = []
    for _ in range(rounds):
        streams = InstrumentStreams(columns)
        together.append(timed(lambda s=streams: replay(s, together_strategy())))
        alone.append(sum(timed(lambda c=c: replay(c, alone_strategy())) for c in columns.values()))
    return statistics.median(together), statistics.median(alone)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records-each", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--counts", default="1,2,8,64")
    parser.add_argument("--folder", type=Path, default=ROOT / "build" / "bench-data")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    if not counts or min(counts) < 1 or max(counts) > INSTRUMENTS:
        parser.error(f"--counts must be numbers from 1 to {INSTRUMENTS}, got {args.counts!r}")
    if args.records_each < 1000 or args.rounds < 1:
        parser.error("--records-each must be at least 1000 and --rounds at least 1")

    path = generated_day(args.folder, args.records_each)
    symbols = [f"I{i:03d}" for i in range(1, INSTRUMENTS + 1)]
    print(load_average())
    started = time.perf_counter()
    names, every = open_files([path], ["dbn"], instruments=symbols[: max(counts)])
    print(f"read {len(names)} instruments in {time.perf_counter() - started:.1f} s")
    columns = {name: every.streams[name] for name in names}
    side_by_side({names[0]: columns[names[0]]}, "quoting", 1)  # imports and first calls
    events = {name: len(columns[name]) for name in names}

    print(f"{'strategy':<8} {'N':>3} {'events':>10} {'together':>10} {'sum alone':>10} "
          f"{'ratio':>6} {'M ev/s':>7}")  # fmt: skip
    for label in strategies():
        for n in counts:
            chosen = names[:n]
            both, each = side_by_side({name: columns[name] for name in chosen}, label, args.rounds)
            rows = sum(events[name] for name in chosen)
            print(f"{label:<8} {n:>3} {rows:>10,} {both:>9.3f}s {each:>9.3f}s "
                  f"{both / each:>6.2f} {rows / both / 1e6:>7.2f}", flush=True)  # fmt: skip

    # Reading: the N chosen together from the file against each chosen alone.
    for n in (c for c in counts if c > 1):
        chosen = symbols[:n]
        together_s = statistics.median(
            timed(lambda c=chosen: open_files([path], ["dbn"], instruments=c))
            for _ in range(args.rounds)
        )
        alone_s = statistics.median(
            sum(timed(lambda s=s: open_files([path], ["dbn"], instruments=[s])) for s in chosen)
            for _ in range(args.rounds)
        )
        print(f"read {n:>2} instruments of the file: together {together_s:.3f} s, "
              f"each alone {alone_s:.3f} s in all, ratio {together_s / alone_s:.2f}")  # fmt: skip
    print(load_average())


if __name__ == "__main__":
    main()
