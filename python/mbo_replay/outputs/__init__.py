"""Tabular outputs of a replay: pandas DataFrames (``frames``) and a folder of Parquet
tables with a JSON summary (``files``)."""
