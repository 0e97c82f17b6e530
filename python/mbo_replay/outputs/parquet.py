"""A replay written to a folder: fills, orders, marks and queue samples as Parquet, and the
summary as Parquet and JSON.

Needs pandas and pyarrow (the ``parquet`` extra). Each file is written beside its final
name and renamed into place, so a reader never sees half a file.
"""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

from mbo_replay.extras import require
from mbo_replay.outputs import frames
from mbo_replay.outputs.atomic import write_whole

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

    Raises RuntimeError when pandas or pyarrow is missing (before writing anything) and
    OSError when the folder cannot be made or written.
    """
    pa, pq = _pyarrow()
    pd = frames.pandas()
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    figures = result.analytics()
    tables = {
        "fills": frames.fills_frame(result, analytics=figures),
        "orders": frames.orders_frame(result, analytics=figures),
        "marks": frames.marks_frame(result),
        "queue": frames.queue_frame(result),
    }
    record = summary_fields(result)
    tables["summary"] = pd.DataFrame([record])
    written = []
    for name, table in tables.items():
        path = out / f"{name}.parquet"
        arrow = pa.Table.from_pandas(table, preserve_index=False)

        def write_table(target: Path, arrow: Any = arrow) -> None:
            pq.write_table(arrow, target)

        write_whole(path, write_table)
        written.append(path)
    path = out / "summary.json"
    text = json.dumps(record, indent=2) + "\n"
    write_whole(path, lambda target: Path(target).write_text(text))
    written.append(path)
    return written
