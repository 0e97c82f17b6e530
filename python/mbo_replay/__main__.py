"""``python -m mbo_replay``: the command line."""

import sys

from mbo_replay.cli import main

sys.exit(main())
