"""What the data-quality report adds to a backtest: the report riding on the backtest's own
replay (the shadow-order check in windows) against the former separate pass (a public
replay of its own and the whole-day shadow check on 200 orders), both against an idle
replay of the same events.

    python bench/quality_pass_bench.py [--records 10000000] [--rounds 7] [--folder build/bench-data]

Prints the load average, the median of each case over ``--rounds`` interleaved rounds, and
each one's cost as a share of the idle replay. The day is written on the first run (a
generated DBN day, the same seed) and reused.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from feed_writers import write_dbn_day
from targets import interleaved, load_average


class Idle:
    """Sends nothing."""


def main() -> int:
    from mbo_replay.checks.shadow_windows import ShadowWindows
    from mbo_replay.driver import ReplayConfig
    from mbo_replay.driver.loop import Replay
    from mbo_replay.loaders.dbn import load_dbn
    from mbo_replay.quality import assess

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--folder", type=Path, default=Path("build/bench-data"))
    args = parser.parse_args()
    args.folder.mkdir(parents=True, exist_ok=True)
    path = args.folder / f"day-{args.records}.mbo.dbn.zst"
    write_dbn_day(path, args.records, count_only=path.is_file())
    columns = load_dbn(path)
    print(f"{load_average()}; {len(columns):,} events, medians of {args.rounds} rounds")

    def windowed() -> None:
        windows = ShadowWindows(columns)
        Replay(columns, Idle(), ReplayConfig(), checkpoints=windows).run()
        windows.summary()

    cases = {
        "idle replay": lambda: Replay(columns, Idle(), ReplayConfig()).run(),
        "idle replay + report in windows": windowed,
        "report as a separate pass": lambda: assess(columns),
    }
    times = interleaved(cases, args.rounds)
    idle = times["idle replay"]
    for name, seconds in times.items():
        print(f"{name:<34} {seconds:8.3f} s   {seconds / idle:6.2f}x the idle replay")
    cost = times["idle replay + report in windows"] / idle - 1
    print(f"the report's cost in windows: {cost:+.1%} of the idle replay (target a few percent)")
    print(load_average())
    return 0


if __name__ == "__main__":
    sys.exit(main())
