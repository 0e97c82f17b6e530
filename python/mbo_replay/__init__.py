"""Market-by-order replay and fill simulation on top of ``_matching_engine_cpp``."""
