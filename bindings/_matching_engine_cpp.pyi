"""Type stub of the extension module _matching_engine_cpp.

The signatures match the ones pybind11 generates (see each method's ``__doc__``):
every parameter is positional-only and named ``argN``.
"""

import collections.abc
import typing

class FillRow:
    """One fill of an own order (read-only; made only by engine methods)."""

    @property
    def order_id(self) -> int: ...
    @property
    def side(self) -> str: ...
    @property
    def price_ticks(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def ts_ns(self) -> int: ...

class MatchingEngineCpp:
    """Order book replay and fill simulation engine for one instrument."""

    def __init__(self) -> None: ...
    def apply_event(
        self,
        arg0: typing.SupportsInt | typing.SupportsIndex,
        arg1: str,
        arg2: str,
        arg3: typing.SupportsInt | typing.SupportsIndex,
        arg4: typing.SupportsInt | typing.SupportsIndex,
        arg5: typing.SupportsInt | typing.SupportsIndex,
        /,
    ) -> list[FillRow]: ...
    def apply_events_batch(
        self,
        arg0: collections.abc.Buffer,
        arg1: collections.abc.Buffer,
        arg2: collections.abc.Buffer,
        arg3: collections.abc.Buffer,
        arg4: collections.abc.Buffer,
        arg5: collections.abc.Buffer,
        /,
    ) -> list[FillRow]: ...
    def apply_events_batch_with_marks(
        self,
        arg0: collections.abc.Buffer,
        arg1: collections.abc.Buffer,
        arg2: collections.abc.Buffer,
        arg3: collections.abc.Buffer,
        arg4: collections.abc.Buffer,
        arg5: collections.abc.Buffer,
        /,
    ) -> tuple: ...
    def apply_events_until_fill(
        self,
        arg0: collections.abc.Buffer,
        arg1: collections.abc.Buffer,
        arg2: collections.abc.Buffer,
        arg3: collections.abc.Buffer,
        arg4: collections.abc.Buffer,
        arg5: collections.abc.Buffer,
        /,
    ) -> tuple: ...
    def place_limit(
        self,
        arg0: str,
        arg1: typing.SupportsInt | typing.SupportsIndex,
        arg2: typing.SupportsInt | typing.SupportsIndex,
        arg3: str,
        /,
    ) -> tuple[int, list[FillRow]]: ...
    def place_market(
        self, arg0: str, arg1: typing.SupportsInt | typing.SupportsIndex, /
    ) -> list[FillRow]: ...
    def cancel(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> bool: ...
    def book_top(self) -> tuple[int, int]: ...
    def book_depth(
        self, arg0: typing.SupportsInt | typing.SupportsIndex, /
    ) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]: ...
    def position(self) -> int: ...
    def advance_time(self, arg0: typing.SupportsInt | typing.SupportsIndex, /) -> None: ...
    def own_orders(self) -> list[tuple[int, str, int, int, int]]: ...
