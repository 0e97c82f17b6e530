"""Small helpers for the text the package prints."""

from __future__ import annotations


def counted(count: int, word: str) -> str:
    """``count`` with thousands separators and ``word``, plural unless the count is 1."""
    return f"{count:,} {word}" + ("" if count == 1 else "s")
