"""A replay written to a folder: fills, orders, marks and queue samples as Parquet, and the
summary as Parquet and JSON.

Needs pandas and pyarrow (the ``parquet`` extra). The set is written into a folder beside
the one named and swapped in whole, so a reader never sees half a set, nor tables of two
runs side by side.
"""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

from mbo_replay.extras import require
from mbo_replay.outputs import frames
from mbo_replay.outputs.atomic import folder_replaced_when_done

if TYPE_CHECKING:
    from mbo_replay.driver.results import ReplayResult

TABLES = ("fills", "orders", "marks", "queue")


def _pyarrow() -> Any:
    # pandas and pyarrow are asked for together, so one message names all that is missing.
    require("parquet", "Parquet output")
    import pyarrow as pa
    import pyarrow.parquet as pq

    return pa, pq


def summary_fields(result: ReplayResult) -> dict[str, Any]:
    """The summary with what it describes (strategy, tick, times, zone), as plain values:
    its figures flattened (``Summary.figures``: markouts, fills and PnL by rule); NaN
    becomes None."""
    record: dict[str, Any] = {
        "strategy": result.strategy_name,
        "tick_size": result.tick_size,
        "multiplier": result.multiplier,
        "maker_fee": result.maker_fee,
        "taker_fee": result.taker_fee,
        "first_ts_ns": result.first_ts_ns,
        "last_ts_ns": result.last_ts_ns,
        "timezone": result.timezone,
        **result.summary.figures(),
    }
    return {k: None if isinstance(v, float) and math.isnan(v) else v for k, v in record.items()}


def write_outputs(result: ReplayResult, folder: str | os.PathLike[str]) -> list[Path]:
    """Write ``fills``, ``orders``, ``marks``, ``queue`` and ``summary`` as Parquet, and
    ``summary.json``, into ``folder`` (made if missing); return the paths written.

    The six files replace those of an earlier run in ``folder`` together, once all are
    written; other files there stay. Raises RuntimeError when pandas or pyarrow is missing
    (before writing anything) and OSError when the folder cannot be made or written, leaving
    ``folder`` as it was.
    """
    pa, pq = _pyarrow()
    pd = frames.pandas()
    out = Path(folder)
    figures = result.analytics()
    tables = {
        "fills": frames.fills_frame(result, analytics=figures),
        "orders": frames.orders_frame(result, analytics=figures),
        "marks": frames.marks_frame(result),
        "queue": frames.queue_frame(result),
    }
    record = summary_fields(result)
    tables["summary"] = pd.DataFrame([record])
    names = [f"{name}.parquet" for name in tables] + ["summary.json"]
    with folder_replaced_when_done(out) as part:
        for name, table in tables.items():
            pq.write_table(
                pa.Table.from_pandas(table, preserve_index=False), part / f"{name}.parquet"
            )
        (part / "summary.json").write_text(json.dumps(record, indent=2) + "\n")
    return [out / name for name in names]
