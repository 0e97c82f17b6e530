"""Checks of the fill model against what the venue itself did: ``shadow`` places shadow
orders behind real orders and tells whether any filled before the order ahead of it."""

from mbo_replay.checks.shadow import ShadowCheck, ShadowOrder, shadow_check

__all__ = ["ShadowCheck", "ShadowOrder", "shadow_check"]
