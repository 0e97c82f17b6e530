"""Outputs of a replay: files checked before long work starts and written whole or not at
all (``atomic``), pandas DataFrames (``frames``) and a folder of Parquet tables with a JSON
summary (``files``)."""

from mbo_replay.outputs.atomic import check_output_path, replaced_when_done, write_whole

__all__ = ["check_output_path", "replaced_when_done", "write_whole"]
