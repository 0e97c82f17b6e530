"""Fixtures for the tests of _matching_engine_cpp; helpers live in fixtures/replay_helpers.py."""

from __future__ import annotations

import os

import pytest
from hypothesis import settings

import _matching_engine_cpp as mec
from fixtures.replay_helpers import add, apply_one_by_one

# Reproducible runs (also under the sanitizer build): no example database, fixed seed.
settings.register_profile("deterministic", derandomize=True, database=None, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "deterministic"))


@pytest.fixture
def engine() -> mec.MatchingEngineCpp:
    """A new, empty engine."""
    return mec.MatchingEngineCpp()


@pytest.fixture
def two_sided_engine() -> mec.MatchingEngineCpp:
    """An engine with public bids 99 (size 5, id 1) and asks 101 (size 5, id 2)."""
    eng = mec.MatchingEngineCpp()
    apply_one_by_one(eng, [add(1, "B", 99, 5, 1), add(2, "A", 101, 5, 2)])
    return eng
