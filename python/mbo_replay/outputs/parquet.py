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
    from mbo_replay.driver.portfolio import PortfolioResult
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


def _tables(result: ReplayResult) -> dict[str, Any]:
    figures = result.analytics()
    return {
        "fills": frames.fills_frame(result, analytics=figures),
        "orders": frames.orders_frame(result, analytics=figures),
        "marks": frames.marks_frame(result),
        "queue": frames.queue_frame(result),
    }


def _portfolio_tables(result: PortfolioResult) -> tuple[dict[str, Any], dict[str, Any]]:
    """The tables of several instruments, each with an ``instrument`` column first (times
    in UTC, since the venues' zones may differ), and the summary: one row per instrument,
    then one per currency of the portfolio's totals (instrument "portfolio")."""
    pd = frames.pandas()
    joined: dict[str, list[Any]] = {name: [] for name in TABLES}
    rows = []
    for name, one in result.instruments.items():
        for table, frame in _tables(one).items():
            frame.insert(0, "instrument", name)
            if "time" in frame and one.timezone is not None:
                frame["time"] = frame["time"].dt.tz_convert("UTC")
            joined[table].append(frame)
        rows.append({"instrument": name, **summary_fields(one)})
    totals = [
        {"instrument": "portfolio", "strategy": result.strategy_name, **vars(t)}
        | {"instruments": ", ".join(t.instruments)}
        for t in result.summary.totals
    ]
    tables = {name: pd.concat(parts, ignore_index=True) for name, parts in joined.items()}
    tables["summary"] = pd.DataFrame(rows + totals)
    record = {
        "strategy": result.strategy_name,
        "first_ts_ns": result.first_ts_ns,
        "last_ts_ns": result.last_ts_ns,
        "instruments": {row["instrument"]: row for row in rows},
        "portfolio": totals,
    }
    return tables, _json_safe(record)


def _json_safe(value: Any) -> Any:
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    return None if isinstance(value, float) and math.isnan(value) else value


def write_outputs(
    result: ReplayResult | PortfolioResult, folder: str | os.PathLike[str]
) -> list[Path]:
    """Write ``fills``, ``orders``, ``marks``, ``queue`` and ``summary`` as Parquet, and
    ``summary.json``, into ``folder`` (made if missing); return the paths written. For
    several instruments every table has an ``instrument`` column, and the summary a row
    per instrument and per currency of the portfolio.

    The six files replace those of an earlier run in ``folder`` together, once all are
    written; other files there stay. Raises RuntimeError when pandas or pyarrow is missing
    (before writing anything) and OSError when the folder cannot be made or written, leaving
    ``folder`` as it was.
    """
    from mbo_replay.driver.portfolio import PortfolioResult

    pa, pq = _pyarrow()
    pd = frames.pandas()
    out = Path(folder)
    record: dict[str, Any]
    if isinstance(result, PortfolioResult):
        tables, record = _portfolio_tables(result)
    else:
        tables = _tables(result)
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
