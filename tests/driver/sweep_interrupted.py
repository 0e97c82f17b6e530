"""Run by the sweep tests in a child process: a sweep whose every task hangs, so the test
can interrupt it. Prints "started" once the workers have recorded their pids."""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from sweep_faults import FailsWhen

from mbo_replay.sweep import SyntheticSource, sweep


def main() -> None:
    import threading

    folder = Path(os.environ["SWEEP_PIDS"])

    def announce() -> None:
        while len(list(folder.iterdir())) < 2:
            time.sleep(0.05)
        print("started", flush=True)

    threading.Thread(target=announce, daemon=True).start()
    sweep(FailsWhen, [{"fail": "hang"}], [SyntheticSource(1, 2_000), SyntheticSource(2, 2_000)])


if __name__ == "__main__":
    main()
