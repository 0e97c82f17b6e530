"""Speed and memory of the native DBN, ITCH and LOBSTER readers, on large files written here.

    python bench/decoder_bench.py [--messages 10000000] [--runs 5] [--folder build/bench-data]
                                  [--only itch|lobster]

Prints medians of ``--runs`` runs and ratios within this one run (the machine is shared:
compare figures from one run only):

- DBN ``.zst``: libzstd alone decompressing the file (through ``zstandard``, which carries
  its own libzstd, into one reused buffer, output dropped), and the system libzstd the
  native readers link, called as they call it (through ctypes); against ``load_dbn``
  (decode, convert, whole columns) and ``iter_dbn`` (chunks of 1 M rows, dropped);
  records/s and the ratio to the first row;
- ITCH 5.0 from an uncompressed file: ``load_itch`` and ``iter_itch`` of the main stock, and
  ``load_itch_stocks`` of both; messages/s of the whole file;
- LOBSTER: ``load_lobster`` of a generated message file (no orderbook), and of the shared
  10-level AAPL pair tiled to about as many rows (with its orderbook; skipped without it);
- the pipeline, file to final book through the driver with an idle strategy, against
  ``load_dbn`` alone;
- peak resident memory, each in a fresh process: ``load_dbn`` per output event, and
  ``iter_dbn`` (chunks of 64 K rows) per live order (the most the reader held, sampled after
  each chunk);
- with ``--lobster-memory-messages N`` (say 20000000), only the peak resident memory of a
  generated LOBSTER message file of about N rows, and of the shared AAPL pair tiled to about
  N rows (with its orderbook), loaded whole (``load_lobster``) and streamed
  (``iter_lobster``, chunks of 64 K rows), each in a fresh process;
- with ``--cli-records N`` (say 100000000), a generated DBN day of N records replayed from
  the command line, streamed in chunks (``--chunk-events``, ``--no-marks``) with the
  join-bid strategy: its time and peak resident memory; ``--cli-itch-messages N`` the same
  for an ITCH day of about N messages (106600000 gives 100 M; the file is about 3 GB).

``--only itch`` writes and times the ITCH rows alone, ``--only lobster`` the LOBSTER rows.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import json
import subprocess
import sys
import time
from pathlib import Path

from feed_writers import write_dbn_day, write_itch_day, write_lobster_day
from timing import median_seconds


def line(name: str, count: int, seconds: float, unit: str, base: float | None = None) -> None:
    ratio = f"  {seconds / base:5.2f}x" if base else ""
    print(f"{name:<52} {count / seconds / 1e6:7.2f} M {unit}/s {seconds:8.3f} s{ratio}")


def zstd_alone(path: Path) -> int:
    """The file decompressed by ``zstandard``'s own libzstd, into one reused 1 MiB buffer."""
    import zstandard

    total = 0
    out = memoryview(bytearray(1 << 20))
    with (
        path.open("rb") as f,
        zstandard.ZstdDecompressor().stream_reader(f, read_across_frames=True) as r,
    ):
        while n := r.readinto(out):
            total += n
    return total


class _ZstdBuffer(ctypes.Structure):
    _fields_ = [("dst", ctypes.c_void_p), ("size", ctypes.c_size_t), ("pos", ctypes.c_size_t)]


def linked_zstd() -> ctypes.CDLL:
    """The system libzstd, which the native readers link (``zstandard`` carries its own)."""
    lib = ctypes.CDLL(ctypes.util.find_library("zstd"))
    lib.ZSTD_createDCtx.restype = ctypes.c_void_p
    lib.ZSTD_freeDCtx.argtypes = [ctypes.c_void_p]
    buffer = ctypes.POINTER(_ZstdBuffer)
    lib.ZSTD_decompressStream.argtypes = [ctypes.c_void_p, buffer, buffer]
    lib.ZSTD_decompressStream.restype = ctypes.c_size_t
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    lib.ZSTD_versionString.restype = ctypes.c_char_p
    return lib


def linked_zstd_alone(lib: ctypes.CDLL, path: Path) -> int:
    """The file decompressed by ``lib`` as the readers call it: 128 KiB in, 1 MiB out."""
    src = ctypes.create_string_buffer(1 << 17)
    dst = ctypes.create_string_buffer(1 << 20)
    dctx = lib.ZSTD_createDCtx()
    total = 0
    try:
        with path.open("rb") as f:
            while n := f.readinto(src):
                given = _ZstdBuffer(ctypes.addressof(src), n, 0)
                out = _ZstdBuffer(ctypes.addressof(dst), len(dst), len(dst))
                while given.pos < given.size or out.pos == out.size:
                    out.pos = 0
                    if lib.ZSTD_isError(lib.ZSTD_decompressStream(dctx, out, given)):
                        raise RuntimeError(f"libzstd could not decompress {path}")
                    total += out.pos
    finally:
        lib.ZSTD_freeDCtx(dctx)
    return total


class Idle:
    """A strategy that never trades: the replay is the venue's book alone."""


_MEMORY_PROBE = """
import json, sys
from mbo_replay.loaders.dbn import iter_dbn, load_dbn

def high_water():  # VmHWM: this process's own peak (ru_maxrss carries the parent's over exec)
    for text in open("/proc/self/status"):
        if text.startswith("VmHWM:"):
            return int(text.split()[1]) * 1024

base = high_water()
if sys.argv[2] == "load":
    cols = load_dbn(sys.argv[1])
    rows, live = len(cols), 0
else:
    from mbo_replay import _decoders
    chunks = _decoders.DbnChunks(sys.argv[1], chunk_rows=1 << 16)
    rows = live = 0
    for c in chunks:
        rows += len(c[0])
        live = max(live, chunks.live_orders)
peak = high_water()
print(json.dumps({"base": base, "peak": peak, "rows": rows, "live": live}))
"""


def memory(path: Path, mode: str) -> dict:
    done = subprocess.run(
        [sys.executable, "-c", _MEMORY_PROBE, str(path), mode],
        capture_output=True, text=True, check=True,
    )  # fmt: skip
    return json.loads(done.stdout)


_LOBSTER_MEMORY_PROBE = """
import json, sys
from mbo_replay.loaders.lobster import iter_lobster, load_lobster

def high_water():
    for text in open("/proc/self/status"):
        if text.startswith("VmHWM:"):
            return int(text.split()[1]) * 1024

base = high_water()
book = sys.argv[2] or None
if sys.argv[3] == "load":
    rows = len(load_lobster(sys.argv[1], book))
else:
    rows = sum(len(c) for c in iter_lobster(sys.argv[1], book, chunk_rows=1 << 16))
print(json.dumps({"base": base, "peak": high_water(), "rows": rows}))
"""


def lobster_memory(folder: Path, messages: int) -> None:
    generated = folder / f"GEN_2024-01-02_34200000_57600000_message_{messages}.csv"
    written = write_lobster_day(generated, messages)
    pairs = [(f"generated, {written:,} messages, no orderbook", generated, "")]
    tiled = tiled_lobster_pair(folder, messages)
    if tiled is not None:
        pairs.append((f"AAPL tiled, {tiled[2]:,} rows, 10-level orderbook", *tiled[:2]))
    for name, path, book in pairs:
        size = (path.stat().st_size + (Path(book).stat().st_size if book else 0)) / 2**20
        for mode in ("load", "iter"):
            done = subprocess.run(
                [sys.executable, "-c", _LOBSTER_MEMORY_PROBE, str(path), str(book), mode],
                capture_output=True, text=True, check=True,
            )  # fmt: skip
            probe = json.loads(done.stdout)
            grown = probe["peak"] - probe["base"]
            print(f"peak RSS, {mode}_lobster, {name} ({size:,.0f} MiB of text): "
                  f"{probe['peak'] / 2**20:7.0f} MiB ({grown / 2**20:.0f} MiB over the "
                  f"{probe['base'] / 2**20:.0f} MiB start; {probe['rows']:,} rows)")  # fmt: skip


_CLI_PROBE = """
import sys
from mbo_replay.cli import main
status = main(sys.argv[1:])
for text in open("/proc/self/status"):
    if text.startswith("VmHWM:"):
        print("peak", int(text.split()[1]) * 1024, file=sys.stderr)
sys.exit(status)
"""


def cli_day(folder: Path, records: int, fmt: str = "dbn") -> None:
    if fmt == "dbn":
        path = folder / f"cli-day-{records}.mbo.dbn.zst"
        start = time.perf_counter()
        written = write_dbn_day(path, records, count_only=path.is_file())  # same seed: reuse
        choice = []
    else:
        path = folder / f"cli-day-{records}.itch"
        start = time.perf_counter()
        written = write_itch_day(path, records)
        choice = ["--stock", "AAPL"]
    print(f"{written:,} {fmt.upper()} messages ({path.stat().st_size / 1e6:.0f} MB) in "
          f"{time.perf_counter() - start:.1f} s")  # fmt: skip
    argv = ["replay", str(path), "--format", fmt, *choice, "--chunk-events", "1000000",
            "--no-marks", "--no-progress", "--strategy", "join-bid", "--latency-us", "50"]  # fmt: skip
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", _CLI_PROBE, *argv], capture_output=True, text=True, check=True
    )
    seconds = time.perf_counter() - start
    peak = int(done.stderr.split("peak")[-1])
    print(done.stdout.strip())
    print(f"command line, {written:,} messages streamed: {seconds:.1f} s "
          f"({written / seconds / 1e6:.2f} M messages/s), peak RSS {peak / 2**20:.0f} MiB")  # fmt: skip


# The shared samples lie beside the checkout (or beside the folder of its worktrees).
SAMPLE = next(
    (up / "shared" / "data" / "lobster" for up in Path(__file__).resolve().parents[2:4]
     if (up / "shared" / "data" / "lobster").is_dir()),
    Path("/work/shared/data/lobster"),
)  # fmt: skip
SAMPLE_STEM = "AAPL_2012-06-21_34200000_57600000_"


def tiled_lobster_pair(folder: Path, messages: int) -> tuple[Path, Path, int] | None:
    """The shared 10-level AAPL pair (999 rows over 49 s) written again and again, each
    copy 50 s after the one before, to about ``messages`` rows; None without the sample.
    Each copy starts from the book the one before left: its first rows are corrected."""
    source = SAMPLE / f"{SAMPLE_STEM}message_10.csv"
    if not source.is_file():
        return None
    lines = source.read_text().splitlines()
    book = (SAMPLE / f"{SAMPLE_STEM}orderbook_10.csv").read_text().splitlines()
    copies = max(messages // len(lines), 1)
    out = folder / f"TILED_2012-06-21_34200000_57600000_message_{copies}.csv"
    out_book = folder / f"TILED_2012-06-21_34200000_57600000_orderbook_{copies}.csv"
    if not out.is_file():
        fields = [line.split(",", 1) for line in lines]
        with out.open("w") as m, out_book.open("w") as b:
            for copy in range(copies):
                shift = copy * 50
                m.writelines(f"{float(t) + shift:.9f},{rest}\n" for t, rest in fields)
                b.write("\n".join(book) + "\n")
    return out, out_book, copies * len(lines)


def itch_rows(itch_path: Path, messages: int, runs: int) -> None:
    from mbo_replay.loaders.itch import iter_itch, load_itch, load_itch_stocks

    itch = median_seconds(lambda: load_itch(itch_path, locate=13), runs)
    line("ITCH: load_itch (one stock, by locate)", messages, itch, "messages")
    itch_chunks = median_seconds(lambda: sum(len(c) for c in iter_itch(itch_path, locate=13)), runs)
    line("ITCH: iter_itch (1 M-row chunks)", messages, itch_chunks, "messages", itch)
    by_symbol = median_seconds(lambda: load_itch(itch_path, stock="AAPL"), runs)
    line("ITCH: load_itch by symbol (directory pass first)", messages, by_symbol, "messages", itch)
    stocks = median_seconds(lambda: load_itch_stocks(itch_path), runs)
    line("ITCH: load_itch_stocks (both stocks, one pass)", messages, stocks, "messages", itch)


def lobster_rows(folder: Path, messages: int, runs: int) -> None:
    from mbo_replay.loaders.lobster import load_lobster

    lobster_path = folder / f"GEN_2024-01-02_34200000_57600000_message_{messages}.csv"
    rows = write_lobster_day(lobster_path, messages)
    lobster = median_seconds(lambda: load_lobster(lobster_path), runs)
    line("LOBSTER: load_lobster, generated messages only", rows, lobster, "messages")
    pair = tiled_lobster_pair(folder, messages)
    if pair is not None:
        paired = median_seconds(lambda: load_lobster(pair[0], pair[1]), runs)
        line("LOBSTER: load_lobster, AAPL sample tiled, 10-level orderbook", pair[2], paired,
             "messages", lobster)  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--folder", type=Path, default=Path("build/bench-data"))
    parser.add_argument("--cli-records", type=int, default=0)
    parser.add_argument("--cli-itch-messages", type=int, default=0)
    parser.add_argument("--lobster-memory-messages", type=int, default=0)
    parser.add_argument(
        "--only", choices=["itch", "lobster"], default=None, help="time these rows alone"
    )
    args = parser.parse_args()
    from mbo_replay.driver import ReplayConfig, replay
    from mbo_replay.loaders.dbn import iter_dbn, load_dbn

    args.folder.mkdir(parents=True, exist_ok=True)
    if args.lobster_memory_messages:
        lobster_memory(args.folder, args.lobster_memory_messages)
        return
    if args.cli_records or args.cli_itch_messages:
        if args.cli_records:
            cli_day(args.folder, args.cli_records)
        if args.cli_itch_messages:
            cli_day(args.folder, args.cli_itch_messages, "itch")
        return
    if args.only == "lobster":
        print(f"medians of {args.runs} runs")
        lobster_rows(args.folder, args.messages, args.runs)
        return
    dbn_path = args.folder / f"day-{args.messages}.mbo.dbn.zst"
    itch_path = args.folder / f"day-{args.messages}.itch"
    start = time.perf_counter()
    messages = write_itch_day(itch_path, args.messages)
    if args.only == "itch":
        print(f"wrote {messages:,} ITCH messages ({itch_path.stat().st_size / 1e6:.0f} MB) in "
              f"{time.perf_counter() - start:.1f} s; medians of {args.runs} runs")  # fmt: skip
        itch_rows(itch_path, messages, args.runs)
        return
    records = write_dbn_day(dbn_path, args.messages)
    print(f"wrote {records:,} DBN records ({dbn_path.stat().st_size / 1e6:.0f} MB) and "
          f"{messages:,} ITCH messages ({itch_path.stat().st_size / 1e6:.0f} MB) in "
          f"{time.perf_counter() - start:.1f} s; medians of {args.runs} runs")  # fmt: skip

    unzstd = median_seconds(lambda: zstd_alone(dbn_path), args.runs)
    line("DBN .zst: libzstd alone (decompress, drop)", records, unzstd, "records")
    lib = linked_zstd()
    linked = median_seconds(lambda: linked_zstd_alone(lib, dbn_path), args.runs)
    version = lib.ZSTD_versionString().decode()
    line(f"DBN .zst: the readers' libzstd {version} alone", records, linked, "records", unzstd)
    whole = median_seconds(lambda: load_dbn(dbn_path), args.runs)
    line("DBN .zst: load_dbn (decode+convert, columns)", records, whole, "records", unzstd)
    chunked = median_seconds(lambda: sum(len(c) for c in iter_dbn(dbn_path)), args.runs)
    line("DBN .zst: iter_dbn (1 M-row chunks)", records, chunked, "records", unzstd)

    itch_rows(itch_path, messages, args.runs)

    lobster_rows(args.folder, args.messages, args.runs)

    config = ReplayConfig(record_marks=False)
    pipeline = median_seconds(lambda: replay(load_dbn(dbn_path), Idle(), config), args.runs)
    line("pipeline: load_dbn + replay, idle strategy", records, pipeline, "records", whole)

    for mode, per in (("load", "rows"), ("iter", "live")):
        probe = memory(dbn_path, mode)
        grown = probe["peak"] - probe["base"]
        what = "output event" if per == "rows" else "live order (most held)"
        print(f"peak RSS, {mode}_dbn: {probe['peak'] / 2**20:7.0f} MiB "
              f"({grown / 2**20:.0f} MiB over the {probe['base'] / 2**20:.0f} MiB start); "
              f"{grown / max(probe[per], 1):.1f} bytes per {what} "
              f"({probe[per]:,})")  # fmt: skip


if __name__ == "__main__":
    main()
