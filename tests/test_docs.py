"""The code in README.md and docs/*.md does what the page says.

Every ```python block runs, and every command of a ```sh block is checked: `mbo-replay` and
`python -m mbo_replay` commands run when the files they name are at hand (the shared samples,
linked into a scratch folder under their own names) and are parsed otherwise; the ground-truth
check runs; `make` targets, `pip install` extras and `python script.py` paths must exist, and
scripts of examples/ run.
A ```text block right after a block is its output: its lines must appear in what the block
printed, in order, with `...` standing for any lines left out and the `replay took` timing
line matching any time. Blocks fenced as anything else (```text alone, ```pycon) are not run.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import re
import shlex
import tomllib
from dataclasses import dataclass
from pathlib import Path

import pytest

from fixtures.fixture_files import SHARED_DATA
from mbo_replay import cli
from mbo_replay.loaders import ground_truth

ROOT = Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# A block that names one of these reads the shared samples: skipped where they are absent.
SAMPLE_NAMES = ("AAPL_2012-06-21_", "esm4-glbx-mdp3-")
RUNNABLE = ("python", "sh")
TIMING = re.compile(r"^replay took .*")


@dataclass(frozen=True)
class Block:
    """One fenced block of a page, with the output block that follows it, if any."""

    page: Path
    line: int  # of the opening fence, counted from 1
    language: str
    text: str
    output: str | None

    @property
    def where(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def page_blocks(page: Path) -> list[Block]:
    """The fenced blocks of ``page`` in order; a text block right after another (blank
    lines between them only) is that block's output."""
    found: list[tuple[int, str, str, int]] = []  # opening line, language, text, closing line
    lines = page.read_text().splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            language = lines[i][3:].strip().split(" ")[0]
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if end == len(lines):
                raise AssertionError(f"{page.name}:{i + 1}: code block never closed")
            found.append((i + 1, language, "\n".join(lines[i + 1 : end]) + "\n", end + 1))
            i = end
        i += 1
    blocks = []
    for n, (line, language, text, closed) in enumerate(found):
        output = None
        if n + 1 < len(found):
            next_line, next_language, next_text, _ = found[n + 1]
            between = lines[closed : next_line - 1]
            if next_language == "text" and not any(s.strip() for s in between):
                output = next_text
        blocks.append(Block(page, line, language, text, output))
    return blocks


BLOCKS = [b for page in PAGES for b in page_blocks(page) if b.language in RUNNABLE]


def check_output(printed: str, expected: str, where: str) -> None:
    """Each run of lines of ``expected`` between `...` lines appears in ``printed`` in
    order; without a leading (trailing) `...` the first (last) run starts (ends) it."""

    def normal(text: str) -> list[str]:
        return [TIMING.sub("replay took", line.rstrip()) for line in text.splitlines()]

    got, want = normal(printed), normal(expected)
    runs: list[list[str]] = [[]]
    for line in want:
        if line == "...":
            runs.append([])
        else:
            runs[-1].append(line)
    at = 0
    for n, run in enumerate(runs):
        if not run:
            continue
        anchored_start = n == 0
        anchored_end = n == len(runs) - 1
        starts = [at] if anchored_start else range(at, len(got) - len(run) + 1)
        match = next((s for s in starts if got[s : s + len(run)] == run), None)
        if match is None or (anchored_end and match + len(run) != len(got)):
            shown = "\n".join(got)
            raise AssertionError(
                f"{where}: printed output differs from the page at\n{run[0]!r}\nprinted:\n{shown}"
            )
        at = match + len(run)


@pytest.fixture
def workdir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A scratch folder holding the shared samples under their own names, and the
    checkout's examples/ (commands name example strategies by their path)."""
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    if SHARED_DATA.is_dir():
        for sample in sorted(SHARED_DATA.glob("*/*")):
            if sample.is_file() and not sample.name.lower().startswith("readme"):
                (tmp_path / sample.name).symlink_to(sample.resolve())
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    return tmp_path


def commands(text: str) -> list[list[str]]:
    """The commands of a shell block: continuation lines joined, comments dropped."""
    joined = text.replace("\\\n", " ")
    return [words for line in joined.splitlines() if (words := shlex.split(line, comments=True))]


def makefile_targets() -> set[str]:
    text = (ROOT / "Makefile").read_text()
    return set(re.findall(r"^([A-Za-z][\w.-]*):", text, flags=re.MULTILINE))


def extras() -> set[str]:
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())
    return set(config["project"]["optional-dependencies"])


def python_module(words: list[str]) -> tuple[str | None, list[str]]:
    """For `python -m MODULE ARGS` (any interpreter path) the module and its arguments."""
    if Path(words[0]).name.startswith("python") and len(words) > 2 and words[1] == "-m":
        return words[2], words[3:]
    return None, words


def named_files(args: argparse.Namespace) -> list[Path]:
    """The input files a parsed mbo-replay command reads."""
    files = [Path(f) for f in getattr(args, "file", [])]
    files += [
        p for p in (getattr(args, "orderbook", None), getattr(args, "latency_samples", None)) if p
    ]
    files += [Path(spec.partition("=")[2] or spec) for spec in getattr(args, "latency_series", [])]
    files += list(getattr(args, "definitions", None) or [])
    strategy = getattr(args, "strategy", None) or ""  # `check` commands take none
    if ":" in strategy and (strategy.endswith(".py") or ".py:" in strategy):
        files.append(Path(strategy.rpartition(":")[0]))
    return files


def run_command(words: list[str], where: str) -> str:
    """Check or run one command of a shell block; return what it printed."""
    module, rest = python_module(words)
    program = Path(words[0]).name
    if program == "make":
        unknown = [t for t in words[1:] if "=" not in t and t not in makefile_targets()]
        assert not unknown, f"{where}: no make target {unknown}"
        return ""
    if program == "pip" or module == "pip":
        for spec in words:
            if spec.startswith((".[", "mbo-replay[")):
                named = set(spec.partition("[")[2].rstrip("]").split(","))
                assert named <= extras(), f"{where}: no extra {sorted(named - extras())}"
        return ""
    if program == "mbo-replay" or module == "mbo_replay":
        argv = rest if module else words[1:]
        try:
            args = cli.build_parser().parse_args(argv)
        except SystemExit as exc:
            raise AssertionError(f"{where}: {shlex.join(words)} does not parse") from exc
        if not all(p.exists() for p in named_files(args)):
            return ""  # a file of the reader's own: the command parses, which is what it can do
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            status = cli.main([*argv, "--no-progress"])
        assert status == 0, f"{where}: {shlex.join(words)} exited {status}"
        return printed.getvalue()
    if module == "mbo_replay.loaders.ground_truth":
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            status = ground_truth.main(rest)
        assert status == 0, f"{where}: {shlex.join(words)} exited {status}"
        return printed.getvalue()
    if Path(words[0]).name.startswith("python") and len(words) > 1 and words[1].endswith(".py"):
        assert (ROOT / words[1]).is_file(), f"{where}: no script {words[1]}"
        if words[1].startswith("examples/"):
            return run_example_script(words[1:], where)
    return ""


def run_example_script(words: list[str], where: str) -> str:
    """Run a script of examples/ (one that writes a file later commands read) as a command
    would, in the scratch folder; return what it printed."""
    import runpy
    import sys

    printed = io.StringIO()
    argv = sys.argv
    sys.argv = words
    try:
        with contextlib.redirect_stdout(printed):
            runpy.run_path(str(ROOT / words[0]), run_name="__main__")
    except SystemExit as exc:
        assert exc.code in (0, None), f"{where}: {shlex.join(words)} exited {exc.code}"
    finally:
        sys.argv = argv
    return printed.getvalue()


def starts_worker_processes(block: Block) -> bool:
    """Whether the block sweeps on the default process pool."""
    return "sweep(" in block.text and "executor=" not in block.text


@pytest.mark.parametrize("block", BLOCKS, ids=[b.where for b in BLOCKS])
def test_block_runs_as_shown(block: Block, workdir: Path) -> None:
    if not SHARED_DATA.is_dir() and any(name in block.text for name in SAMPLE_NAMES):
        pytest.skip(f"reads the shared samples, not found at {SHARED_DATA}")
    # As in the sweep tests: worker processes would each have to pass the leak check at exit.
    if "libasan" in os.environ.get("LD_PRELOAD", "") and starts_worker_processes(block):
        pytest.skip("worker processes are not run under the sanitizer runtime")
    if block.language == "python":
        printed = io.StringIO()
        code = compile(block.text, block.where, "exec")
        with contextlib.redirect_stdout(printed):
            # Run as a script, so that a sweep's process pool may start its workers.
            exec(code, {"__name__": "__main__"})
        output = printed.getvalue()
    else:
        output = "".join(run_command(words, block.where) for words in commands(block.text))
    if block.output is not None:
        check_output(output, block.output, block.where)


LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_relative_links_point_at_files(page: Path) -> None:
    missing = [
        target
        for target in LINK.findall(page.read_text())
        if "://" not in target and not (page.parent / target).exists()
    ]
    assert not missing, f"{page.relative_to(ROOT)} links to missing files: {missing}"
