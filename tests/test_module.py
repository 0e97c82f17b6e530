"""The Python surface of _matching_engine_cpp: import, types, signatures, conversions."""

from __future__ import annotations

import ast
import decimal
import fractions
import importlib
import subprocess
import sys
import textwrap
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import _matching_engine_cpp as mec
from fixtures.replay_helpers import (
    FIRST_OWN_ID,
    REPO_ROOT,
    add,
    apply_one_by_one,
    assert_clock,
    fill_values,
    raises_exactly,
    trade,
)

ENGINE = "_matching_engine_cpp.MatchingEngineCpp"
INT = "typing.SupportsInt | typing.SupportsIndex"
BUF = "collections.abc.Buffer"
FILLS = "list[_matching_engine_cpp.FillRow]"

# Method name -> (parameter annotations after self, return annotation), in definition order.
METHOD_SIGNATURES = {
    "__init__": ([], "None"),
    "apply_event": ([INT, "str", "str", INT, INT, INT], FILLS),
    "apply_events_batch": ([BUF] * 6, FILLS),
    "apply_events_batch_with_marks": ([BUF] * 6, "tuple"),
    "apply_events_until_fill": ([BUF] * 6, "tuple"),
    "place_limit": (["str", INT, INT, "str"], "tuple[int, list[_matching_engine_cpp.FillRow]]"),
    "place_market": (["str", INT], FILLS),
    "cancel": ([INT], "bool"),
    "book_top": ([], "tuple[int, int]"),
    "book_depth": ([INT], "tuple[list[tuple[int, int]], list[tuple[int, int]]]"),
    "position": ([], "int"),
    "advance_time": ([INT], "None"),
    "own_orders": ([], "list[tuple[int, str, int, int, int]]"),
}
FILL_ROW_PROPERTIES = {
    "order_id": "int",
    "side": "str",
    "price_ticks": "int",
    "size": "int",
    "ts_ns": "int",
}


def expected_doc(name: str) -> str:
    params, result = METHOD_SIGNATURES[name]
    args = "".join(f", arg{i}: {annotation}" for i, annotation in enumerate(params))
    return f"{name}(self: {ENGINE}{args}) -> {result}\n"


# ---- Module and types --------------------------------------------------------------


def test_module_defines_exactly_the_two_types() -> None:
    assert mec.__doc__ is None
    public = {name for name in dir(mec) if not name.startswith("__")}
    assert public == {"FillRow", "MatchingEngineCpp"}


@pytest.mark.parametrize("cls", [mec.FillRow, mec.MatchingEngineCpp], ids=["FillRow", "Engine"])
def test_type_names_and_docs(cls: type) -> None:
    assert cls.__name__ == cls.__qualname__
    assert cls.__module__ == "_matching_engine_cpp"
    assert cls.__doc__ is None


def test_reimport_returns_the_same_module_and_types() -> None:
    engine_type = mec.MatchingEngineCpp
    del sys.modules["_matching_engine_cpp"]
    try:
        again = importlib.import_module("_matching_engine_cpp")
    finally:
        sys.modules["_matching_engine_cpp"] = mec
    assert again is mec
    assert again.MatchingEngineCpp is engine_type


def other_python_versions() -> list[Path]:
    """Interpreters of other CPython minor versions installed under pyenv."""
    found = []
    for minor in ("3.11", "3.13"):
        found += sorted(Path.home().glob(f".pyenv/versions/{minor}.*/bin/python{minor}"))[:1]
    return found


@pytest.mark.parametrize(
    "python", other_python_versions() or [None], ids=lambda p: p.name if p else "none"
)
def test_import_under_another_minor_version_raises_import_error(python: Path | None) -> None:
    if python is None:
        pytest.skip("no interpreter of another CPython minor version under ~/.pyenv")
    # Lazy symbol binding lets the entry point run (and refuse) before the loader
    # trips over a C API symbol that this interpreter does not have.
    script = textwrap.dedent(
        """
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        path = sys.argv[1]
        loader = importlib.machinery.ExtensionFileLoader("_matching_engine_cpp", path)
        module_spec = importlib.util.spec_from_file_location("_matching_engine_cpp", path, loader=loader)
        try:
            importlib.util.module_from_spec(module_spec)
        except ImportError as error:
            print(sys.version)
            print(error)
        """
    )
    run = subprocess.run(
        [str(python), "-c", script, mec.__file__], capture_output=True, text=True, check=True
    )
    version, message = run.stdout.splitlines()
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter "
        f"version is incompatible: {version}."
    )


# ---- Signatures, docstrings and the stub ------------------------------------------


def test_methods_are_defined_in_order_with_generated_docstrings() -> None:
    defined = [name for name in vars(mec.MatchingEngineCpp) if name in METHOD_SIGNATURES]
    assert defined == list(METHOD_SIGNATURES)
    for name in METHOD_SIGNATURES:
        assert getattr(mec.MatchingEngineCpp, name).__doc__ == expected_doc(name), name


def test_fill_row_properties_are_read_only_with_empty_docstrings() -> None:
    defined = [name for name in vars(mec.FillRow) if name in FILL_ROW_PROPERTIES]
    assert defined == list(FILL_ROW_PROPERTIES)
    for name, result in FILL_ROW_PROPERTIES.items():
        prop = vars(mec.FillRow)[name]
        assert isinstance(prop, property)
        assert prop.__doc__ == ""
        assert prop.fset is None and prop.fdel is None
        assert prop.fget.__doc__ == f"(self: _matching_engine_cpp.FillRow) -> {result}\n"


def stub_signatures(stub: Path) -> dict[str, str]:
    """Signatures from the stub, spelled the way pybind11 writes them in docstrings."""
    tree = ast.parse(stub.read_text())
    signatures = {}
    for cls in (node for node in tree.body if isinstance(node, ast.ClassDef)):
        for fn in (node for node in cls.body if isinstance(node, ast.FunctionDef)):
            positional = fn.args.posonlyargs + fn.args.args
            assert positional[0].arg == "self", fn.name
            # Parameters after self are positional-only, without defaults.
            assert len(fn.args.args) == 0 or len(positional) == 1, fn.name
            assert not fn.args.kwonlyargs and not fn.args.defaults, fn.name
            params = [f"self: _matching_engine_cpp.{cls.name}"]
            params += [f"{a.arg}: {ast.unparse(a.annotation)}" for a in positional[1:]]
            result = ast.unparse(fn.returns).replace("FillRow", "_matching_engine_cpp.FillRow")
            is_property = any(ast.unparse(d) == "property" for d in fn.decorator_list)
            name = "" if is_property else fn.name
            signatures[f"{cls.name}.{fn.name}"] = f"{name}({', '.join(params)}) -> {result}\n"
    return signatures


def test_stub_matches_generated_signatures() -> None:
    stub = stub_signatures(REPO_ROOT / "bindings" / "_matching_engine_cpp.pyi")
    generated = {}
    for cls in (mec.FillRow, mec.MatchingEngineCpp):
        for name, member in vars(cls).items():
            # FillRow's __init__ is the base type's slot that refuses construction.
            is_constructor = name == "__init__" and cls is mec.MatchingEngineCpp
            if name.startswith("_") and not is_constructor:
                continue
            doc = member.fget.__doc__ if isinstance(member, property) else member.__doc__
            generated[f"{cls.__name__}.{name}"] = doc
    assert stub == generated


def test_installed_stub_is_the_source_stub() -> None:
    installed = Path(mec.__file__).with_name("_matching_engine_cpp.pyi")
    if not installed.exists():
        pytest.skip(f"no stub beside {mec.__file__} (in-tree build)")
    source = REPO_ROOT / "bindings" / "_matching_engine_cpp.pyi"
    assert installed.read_text() == source.read_text()


# ---- FillRow --------------------------------------------------------------------


def test_fill_row_has_no_constructor() -> None:
    with raises_exactly(TypeError, "_matching_engine_cpp.FillRow: No constructor defined!"):
        mec.FillRow()


def test_market_order_fill_is_a_read_only_copy(engine: mec.MatchingEngineCpp) -> None:
    assert engine.apply_event(1, "add", "A", 100, 5, 7) == []
    (row,) = engine.place_market("B", 2)
    assert type(row) is mec.FillRow
    assert fill_values([row]) == [(FIRST_OWN_ID, "B", 100, 2, 1)]
    with pytest.raises(AttributeError):
        row.size = 0
    with pytest.raises(AttributeError):
        del row.size
    with pytest.raises(AttributeError):
        row.note = "no __dict__"
    assert row.size == 2
    del engine  # the copy does not depend on the engine
    assert row.price_ticks == 100


def test_results_are_fresh_objects(engine: mec.MatchingEngineCpp) -> None:
    apply_one_by_one(engine, [add(1, "B", 100, 5, 1)])
    engine.place_limit("B", 100, 4, "GTC")
    first = engine.apply_event(2, "trade", "B", 100, 6, 0)
    second = engine.apply_event(3, "trade", "B", 100, 3, 0)
    assert fill_values(first) == [(FIRST_OWN_ID, "B", 100, 1, 2)]
    assert fill_values(second) == [(FIRST_OWN_ID, "B", 100, 3, 3)]
    assert first[0] is not second[0]
    orders = engine.own_orders()
    orders.append("changed")
    depth = engine.book_depth(5)
    depth[0].clear()
    assert engine.own_orders() == []
    assert engine.book_depth(5) == ([], [])
    assert first[0] == first[0] and first[0] != second[0]  # identity comparison


# ---- MatchingEngineCpp lifecycle ------------------------------------------------------


def test_new_engine_answers_empty() -> None:
    eng = mec.MatchingEngineCpp()
    assert eng.book_top() == (-1, -1)
    assert eng.book_depth(3) == ([], [])
    assert eng.own_orders() == []
    assert eng.position() == 0


def test_init_again_keeps_the_engine(engine: mec.MatchingEngineCpp) -> None:
    engine.place_limit("A", 105, 2, "GTC")
    assert engine.__init__() is None
    with pytest.raises(AttributeError):
        engine.note = "no __dict__"
    assert engine.own_orders() == [(FIRST_OWN_ID, "A", 105, 2, 0)]


def test_subclass_that_calls_init_works() -> None:
    class Engine(mec.MatchingEngineCpp):
        def __init__(self) -> None:
            super().__init__()

    eng = Engine()
    assert eng.place_limit("B", 100, 1, "GTC") == (FIRST_OWN_ID, [])


def test_subclass_that_skips_init_is_refused() -> None:
    class Engine(mec.MatchingEngineCpp):
        def __init__(self) -> None:
            pass

    with pytest.raises(TypeError) as error:
        Engine()
    assert str(error.value) == (
        "_matching_engine_cpp.MatchingEngineCpp.__init__() must be called when overriding __init__"
    )


# Every method and property, called with valid arguments on an instance made by
# __new__ alone. Run in a subprocess: without the guard the calls crash or read garbage.
UNINITIALISED_SCRIPT = """
import array
import _matching_engine_cpp as mec

q = array.array("q", [1]); b = b"A"; i = array.array("i", [1])
calls = {
    "apply_event": (1, "add", "B", 100, 1, 1),
    "apply_events_batch": (q, b, b, q, i, q),
    "apply_events_batch_with_marks": (q, b, b, q, i, q),
    "apply_events_until_fill": (q, b, b, q, i, q),
    "place_limit": ("B", 100, 1, "GTC"),
    "place_market": ("B", 1),
    "cancel": (1,),
    "book_top": (),
    "book_depth": (5,),
    "position": (),
    "advance_time": (5,),
    "own_orders": (),
}
engine = mec.MatchingEngineCpp.__new__(mec.MatchingEngineCpp)
for name, args in calls.items():
    try:
        getattr(engine, name)(*args)
    except TypeError as error:
        print(name, error)
row = mec.FillRow.__new__(mec.FillRow)
for name in ("order_id", "side", "price_ticks", "size", "ts_ns"):
    try:
        getattr(row, name)
    except TypeError as error:
        print(name, error)
engine.__init__()  # a late __init__ still makes a working engine
print("after init", engine.place_limit("B", 100, 1, "GTC"), engine.own_orders())
"""


def test_instances_without_init_raise_instead_of_touching_memory() -> None:
    run = subprocess.run(
        [sys.executable, "-c", UNINITIALISED_SCRIPT], capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    engine_error = f"{ENGINE} instance was created without __init__() and holds no value"
    row_error = (
        "_matching_engine_cpp.FillRow instance was created without __init__() and holds no value"
    )
    expected = [f"{name} {engine_error}" for name in METHOD_SIGNATURES if name != "__init__"]
    expected += [f"{name} {row_error}" for name in FILL_ROW_PROPERTIES]
    expected += [f"after init ({FIRST_OWN_ID}, []) [({FIRST_OWN_ID}, 'B', 100, 1, 0)]"]
    assert lines == expected


# ---- Overload resolution ---------------------------------------------------------------


def test_constructor_with_an_argument_lists_the_supported_signature() -> None:
    with pytest.raises(TypeError) as error:
        mec.MatchingEngineCpp(1)
    assert str(error.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are "
        "supported:\n    1. _matching_engine_cpp.MatchingEngineCpp()\n\nInvoked with: 1"
    )


def test_keyword_argument_is_refused_with_the_kwargs_listed(
    engine: mec.MatchingEngineCpp,
) -> None:
    with pytest.raises(TypeError) as error:
        engine.cancel(order_id=5)
    assert str(error.value) == (
        "cancel(): incompatible function arguments. The following argument types are "
        f"supported:\n    1. (self: {ENGINE}, arg0: {INT}) -> bool\n\n"
        f"Invoked with: {engine!r}; kwargs: order_id=5"
    )


class Index:
    """An integer-like object through __index__ only."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class IntOnly:
    """A number type with __int__ only."""

    def __int__(self) -> int:
        return 1_000_000_001


def cancel_after_placing(count: int, order_id: object) -> Callable:
    """Places `count` resting own orders, then cancels `order_id`."""

    def call(e: mec.MatchingEngineCpp) -> bool:
        for _ in range(count):
            e.place_limit("B", 9, 1, "GTC")
        return e.cancel(order_id)

    return call


def top_after(place: Callable) -> Callable:
    """Runs `place` on the engine, then returns book_top()."""

    def call(e: mec.MatchingEngineCpp) -> tuple[int, int]:
        place(e)
        return e.book_top()

    return call


# (call on a fresh engine, expected result or exception type)
CONVERSION_CASES = [
    ("cancel(5)", lambda e: e.cancel(5), False),
    ("cancel(True) looks for id 1", lambda e: e.cancel(True), False),
    ("cancel(__index__ object)", cancel_after_placing(1, Index(FIRST_OWN_ID)), True),
    ("cancel(numpy int64)", cancel_after_placing(1, np.int64(FIRST_OWN_ID)), True),
    ("cancel(__int__ object)", cancel_after_placing(2, IntOnly()), True),
    ("cancel(2**63)", lambda e: e.cancel(2**63), TypeError),
    ("cancel(-2**63)", lambda e: e.cancel(-(2**63)), False),
    ("cancel(-2**63 - 1)", lambda e: e.cancel(-(2**63) - 1), TypeError),
    ("cancel(float)", lambda e: e.cancel(5.0), TypeError),
    ("cancel(str)", lambda e: e.cancel("5"), TypeError),
    ("cancel(None)", lambda e: e.cancel(None), TypeError),
    (
        "Decimal price truncates",
        top_after(lambda e: e.place_limit("B", decimal.Decimal("7.9"), 1, "GTC")),
        (7, -1),
    ),
    (
        "Fraction price truncates",
        top_after(lambda e: e.place_limit("B", fractions.Fraction(15, 2), 1, "GTC")),
        (7, -1),
    ),
    ("float price", lambda e: e.place_limit("B", 100.0, 1, "GTC"), TypeError),
    ("numpy float price", lambda e: e.place_limit("B", np.float64(100), 1, "GTC"), TypeError),
    ("size 2**31", lambda e: e.place_market("B", 2**31), TypeError),
    ("size 2**31 - 1", lambda e: e.place_market("B", 2**31 - 1), []),
    ("size -2**31", lambda e: e.place_market("B", -(2**31)), RuntimeError),
    ("size -2**31 - 1", lambda e: e.place_market("B", -(2**31) - 1), TypeError),
    ("depth levels 2**31", lambda e: e.book_depth(2**31), TypeError),
    ("too few arguments", lambda e: e.place_market("B"), TypeError),
    ("too many arguments", lambda e: e.book_top(1), TypeError),
    ("wrong self", lambda e: mec.MatchingEngineCpp.book_top(object()), TypeError),
    ("batch column by keyword", lambda e: e.apply_events_batch(*[b""] * 5, arg5=b""), TypeError),
    ("batch list column", lambda e: e.apply_events_batch([], *[b""] * 5), TypeError),
    ("action None", lambda e: e.apply_event(0, None, "B", 100, 1, 7), TypeError),
    ("action int", lambda e: e.apply_event(0, 65, "B", 100, 1, 7), TypeError),
    ("action bytes", top_after(lambda e: e.apply_event(0, b"add", "B", 100, 1, 7)), (100, -1)),
    (
        "action bytearray",
        top_after(lambda e: e.apply_event(0, bytearray(b"add"), "A", 100, 1, 7)),
        (-1, 100),
    ),
    ("tif bytes rests", lambda e: e.place_limit("B", 100, 1, b"GTC"), (FIRST_OWN_ID, [])),
    ("tif lowercase drops", lambda e: e.place_limit("B", 100, 1, "gtc"), (-1, [])),
    ("tif None", lambda e: e.place_limit("B", 100, 1, None), TypeError),
    ("tif lone surrogate", lambda e: e.place_limit("B", 100, 1, "\ud800"), TypeError),
]


@pytest.mark.parametrize(
    ("call", "expected"),
    [(c, x) for _, c, x in CONVERSION_CASES],
    ids=[name for name, _, _ in CONVERSION_CASES],
)
def test_argument_conversion(engine: mec.MatchingEngineCpp, call, expected) -> None:
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            call(engine)
    else:
        assert call(engine) == expected


def test_refused_conversion_leaves_the_engine_untouched(engine: mec.MatchingEngineCpp) -> None:
    with pytest.raises(TypeError):
        engine.place_limit("BA", 1.5, 1, "GTC")  # conversion fails before the side is reduced
    with raises_exactly(ValueError, MULTI_CHARACTER):
        engine.place_limit("BA", 100, 1, "GTC")
    assert engine.place_limit("B", 100, 1, "GTC") == (FIRST_OWN_ID, [])  # no id used up


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


MULTI_CHARACTER = "Expected a character, but multi-character string found"
NOT_LATIN_1 = "Character code point not in range(0x100)"

# (side argument, side of the fill it gives or the error raised)
SIDE_CASES = [
    ("str B", "B", "B"),
    ("bytes B", b"B", "B"),
    ("bytearray B", bytearray(b"B"), "B"),
    ("str subclass", StrSub("B"), "B"),
    ("bytes subclass", BytesSub(b"A"), "A"),
    ("other byte sells", "S", "S"),
    ("lowercase b sells", "b", "b"),
    ("latin-1 e acute", "\u00e9", "\u00e9"),
    ("U+00FF", "\u00ff", "\u00ff"),
    ("U+0080", "\u0080", "\u0080"),
    ("two-byte utf-8 as bytes", b"\xc3\xa9", "\u00e9"),
    ("single high byte", b"\xe9", "\u00e9"),
    ("empty", "", (ValueError, "Cannot convert empty string to a character")),
    ("empty bytes", b"", (ValueError, "Cannot convert empty string to a character")),
    ("two characters", "BA", (ValueError, MULTI_CHARACTER)),
    ("one character then more", "\u00e9A", (ValueError, MULTI_CHARACTER)),
    ("five bytes", b"BBBBB", (ValueError, MULTI_CHARACTER)),
    ("U+0100", "\u0100", (ValueError, NOT_LATIN_1)),
    ("euro sign", "\u20ac", (ValueError, NOT_LATIN_1)),
    ("four-byte emoji", "\U0001f600", (ValueError, NOT_LATIN_1)),
    ("None", None, (ValueError, "Cannot convert None to a character")),
    ("int 66", 66, (TypeError, None)),
    ("lone surrogate", "\ud800", (TypeError, None)),
]


@pytest.mark.parametrize(
    ("side", "expected"),
    [(s, x) for _, s, x in SIDE_CASES],
    ids=[name for name, _, _ in SIDE_CASES],
)
def test_side_character_conversion(
    two_sided_engine: mec.MatchingEngineCpp, side: object, expected: object
) -> None:
    eng = two_sided_engine
    if isinstance(expected, tuple):
        error, message = expected
        for call in (
            lambda: eng.place_market(side, 1),
            lambda: eng.place_limit(side, 100, 1, "GTC"),
            lambda: eng.apply_event(3, "add", side, 100, 1, 9),
        ):
            with pytest.raises(error) as raised:
                call()
            if message is not None:
                assert str(raised.value) == message
        assert eng.book_depth(5) == ([(99, 5)], [(101, 5)])
        return
    (fill,) = eng.place_market(side, 1)
    is_buy = expected == "B"
    assert (fill.side, fill.price_ticks) == (expected, 101 if is_buy else 99)
    assert eng.position() == (1 if is_buy else -1)
    eng.apply_event(3, "add", side, 50, 1, 9)  # a public order keeps its byte as its side
    assert eng.book_top() == ((99, 101) if is_buy else (99, 50))


# ---- Engine failures as Python exceptions ----------------------------------------------

# (call on a fresh engine, exception type, exact message)
ERROR_CASES = [
    ("depth -1", lambda e: e.book_depth(-1), ValueError, "vector"),
    (
        "time backwards",
        lambda e: (e.advance_time(10), e.advance_time(9)),
        RuntimeError,
        "cannot move engine time backwards",
    ),
    (
        "unknown action",
        lambda e: e.apply_event(0, "ADD", "B", 100, 1, 7),
        RuntimeError,
        "unknown MBO action",
    ),
    (
        "action with a blank",
        lambda e: e.apply_event(0, "add ", "B", 100, 1, 7),
        RuntimeError,
        "unknown MBO action",
    ),
    (
        "limit size 0",
        lambda e: e.place_limit("B", 100, 0, "GTC"),
        RuntimeError,
        "size must be positive",
    ),
    (
        "limit size and price 0",
        lambda e: e.place_limit("B", 0, 0, "GTC"),
        RuntimeError,
        "size must be positive",
    ),
    (
        "limit price 0",
        lambda e: e.place_limit("B", 0, 5, "GTC"),
        RuntimeError,
        "price must be positive",
    ),
    (
        "limit price negative",
        lambda e: e.place_limit("A", -3, 5, "GTC"),
        RuntimeError,
        "price must be positive",
    ),
    (
        "market size negative",
        lambda e: e.place_market("B", -1),
        RuntimeError,
        "size must be positive",
    ),
]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [(c, x, m) for _, c, x, m in ERROR_CASES],
    ids=[name for name, *_ in ERROR_CASES],
)
def test_engine_failures_map_to_python_exceptions(
    engine: mec.MatchingEngineCpp, call, error: type[Exception], message: str
) -> None:
    with raises_exactly(error, message):
        call(engine)
    assert engine.place_limit("B", 100, 1, "GTC") == (FIRST_OWN_ID, [])  # no id used up


def test_unknown_action_word_leaves_the_clock(engine: mec.MatchingEngineCpp) -> None:
    engine.advance_time(5)
    with pytest.raises(RuntimeError):
        engine.apply_event(50, "Add", "B", 100, 1, 7)
    assert_clock(engine, 5)


# ---- A short session end to end ------------------------------------------------------------


def test_gtc_order_rests_and_fills_when_trades_reach_it(engine: mec.MatchingEngineCpp) -> None:
    book = [add(1, "B", 100, 3, 1), add(2, "B", 100, 4, 2), add(3, "A", 102, 5, 3)]
    apply_one_by_one(engine, book)
    order_id, fills = engine.place_limit("B", 100, 5, "GTC")
    assert (order_id, fills) == (FIRST_OWN_ID, [])
    assert engine.own_orders() == [(FIRST_OWN_ID, "B", 100, 5, 7)]
    assert apply_one_by_one(engine, [trade(4, "B", 100, 6)]) == []
    assert engine.own_orders() == [(FIRST_OWN_ID, "B", 100, 5, 1)]
    assert fill_values(apply_one_by_one(engine, [trade(5, "B", 100, 3)])) == [
        (FIRST_OWN_ID, "B", 100, 2, 5)
    ]
    assert engine.own_orders() == [(FIRST_OWN_ID, "B", 100, 3, 0)]
    assert engine.position() == 2
    assert engine.book_depth(5) == ([(100, 3)], [(102, 5)])
    assert engine.cancel(FIRST_OWN_ID) is True
    assert engine.cancel(FIRST_OWN_ID) is False
    assert engine.book_top() == (-1, 102)
