"""The zovur command: ingest an archive, search it, find similar days, count and export.

    zovur ingest ARCHIVE --db DIR [--since DATE] [--watch]
    zovur search DB "question" [-k N] [--from DATE] [--to DATE] [--type T] [--bias B] [--asset A]
                 [--mode hybrid|vector|bm25] [--json]
    zovur similar DB DATE [-k N]
    zovur stats DB
    zovur export DB OUT

Exit codes: 0 success, 1 a failure the user can mend (the message names the
path or argument), 2 bad usage, 130 a one-shot ingest stopped by Ctrl-C.
Set ZOVUR_NO_ENCODER=1 (or pass --no-encoder) to work without the built-in
sentence encoder: texts are then searched by their words only (BM25).
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import pathlib
import re
import signal
import sys
import time
from collections.abc import Sequence
from typing import Any, TextIO

import zovur

from . import _archive as archive_mod
from ._archive import Filters, Hit, UserError

PROG = "zovur"
NO_ENCODER_ENV = "ZOVUR_NO_ENCODER"
READ_WAIT_SECONDS = 10.0  # how long a reader waits for a writer's pass to end
BIASES = ("BULLISH", "BEARISH", "NEUTRAL")
ARROW_SUFFIXES = {".parquet", ".arrow", ".feather", ".ipc"}
JSON_SUFFIXES = {".jsonl", ".json", ".ndjson"}


# -- argument types ----------------------------------------------------------------


def iso_date(text: str) -> str:
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
        raise argparse.ArgumentTypeError(f"not a date (YYYY-MM-DD): {text!r}")
    try:
        dt.date.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a date (YYYY-MM-DD): {text!r}") from None
    return text


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text!r}")
    return value


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


def type_names() -> dict[zovur.DocumentType, str]:
    """Each document type with the name the library writes in its exports."""
    names = {}
    for member in zovur.DocumentType.__members__.values():
        meta = zovur.Metadata()
        meta.type = member
        found = re.search(r"type=(\S+)", repr(meta))
        names[member] = found.group(1) if found else member.name.lower()
    return names


TYPE_NAMES = type_names()


def _squeeze(name: str) -> str:
    return name.lower().replace("_", "").replace("-", "")


def document_type(text: str) -> zovur.DocumentType:
    """A type by its export name ("weekly_rundown", "3m_report") or its Python
    name ("WeeklyRundown", "ThreeMonthReport"), in any case."""
    wanted = _squeeze(text)
    for member, name in TYPE_NAMES.items():
        if wanted in (_squeeze(name), _squeeze(member.name)):
            return member
    raise argparse.ArgumentTypeError(f"unknown type {text!r}; one of: {', '.join(TYPE_NAMES.values())}")


def bias(text: str) -> str:
    if text.upper() not in BIASES:
        raise argparse.ArgumentTypeError(f"unknown bias {text!r}; one of: {', '.join(b.lower() for b in BIASES)}")
    return text.upper()


def directory(text: str) -> pathlib.Path:
    return pathlib.Path(text).expanduser().resolve()


# -- output ------------------------------------------------------------------------


def note(message: str) -> None:
    print(f"{PROG}: note: {message}", file=sys.stderr, flush=True)


def short(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def table(headers: Sequence[str], rows: Sequence[Sequence[object]], right: Sequence[int] = (),
          out: TextIO | None = None) -> None:
    """Columns padded to their widest cell; the columns in `right` flush right."""
    out = out or sys.stdout
    cells = [[("" if c is None else f"{c:.4f}" if isinstance(c, float) else str(c)) for c in row] for row in rows]
    widths = [max([len(h), *(len(r[i]) for r in cells)]) for i, h in enumerate(headers)]

    def line(values: Sequence[str]) -> str:
        return "  ".join(v.rjust(w) if i in right else v.ljust(w)
                         for i, (v, w) in enumerate(zip(values, widths))).rstrip()
    print(line(headers), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for row in cells:
        print(line(row), file=out)


def price(value: float | None) -> str:
    return "" if value is None else f"{value:,.2f}"


class Progress:
    """A progress bar on standard error when it is a terminal; nothing otherwise."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled and sys.stderr.isatty()
        self.bar: Any = None

    def start(self, total: int, what: str) -> None:
        if self.enabled and total:
            from tqdm import tqdm  # only the command line needs it
            # A terminal that reports no size (some wrappers do) would hide the bar.
            sized = os.get_terminal_size(sys.stderr.fileno()).lines > 0
            self.bar = tqdm(total=total, desc=what, unit="file", file=sys.stderr, leave=False,
                            dynamic_ncols=sized, ncols=None if sized else 80, nrows=None if sized else 24)

    def step(self, n: int) -> None:
        if self.bar is not None:
            self.bar.update(n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def note(self, message: str) -> None:
        if self.bar is not None:
            self.bar.write(f"{PROG}: note: {message}", file=sys.stderr)
        else:
            note(message)


class Stop:
    """Ctrl-C (or SIGTERM) asks the work to stop after the current file; a
    second one stops at once."""

    def __init__(self) -> None:
        self.requested = False
        self._previous: dict[int, Any] = {}

    def __enter__(self) -> Stop:
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._previous[sig] = signal.signal(sig, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        for sig, handler in self._previous.items():
            signal.signal(sig, handler)

    def _handle(self, signum: int, frame: object) -> None:
        if self.requested:
            raise KeyboardInterrupt
        self.requested = True
        print(f"\n{PROG}: stopping after the current file (again to stop at once)", file=sys.stderr, flush=True)

    def __call__(self) -> bool:
        return self.requested

    def sleep(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while not self.requested and time.monotonic() < deadline:
            time.sleep(min(0.1, max(0.0, deadline - time.monotonic())))


# -- encoder -------------------------------------------------------------------------


def encoder_disabled(args: argparse.Namespace) -> bool:
    return bool(getattr(args, "no_encoder", False)) or os.environ.get(NO_ENCODER_ENV, "") not in ("", "0")


def builtin_encoder(db: zovur.VectorDatabase, disabled: bool) -> tuple[Any | None, str]:
    """The built-in sentence encoder, or None and why not."""
    if disabled:
        return None, f"the encoder is turned off (--no-encoder or {NO_ENCODER_ENV})"
    try:
        return zovur.SentenceEncoder.for_database(db), ""
    except ImportError as error:
        return None, str(error)


# -- ingest -------------------------------------------------------------------------


def cmd_ingest(args: argparse.Namespace) -> int:
    archive: pathlib.Path = args.archive
    if not archive.exists():
        raise UserError(f"archive not found: {archive}")
    if not archive.is_dir():
        raise UserError(f"archive is not a directory: {archive}")
    # Refuses a place that is neither free nor a database before any work.
    if not archive_mod.is_database(args.db, free_will_do=True):
        args.db.mkdir(parents=True, exist_ok=True)
    work_in(args.db)

    def make_encoder(db: zovur.VectorDatabase) -> Any | None:
        encoder, why = builtin_encoder(db, encoder_disabled(args))
        if encoder is None:
            note(f"no text encoder: {why}.\n  Texts are stored in the BM25 engine only, so search goes by words; "
                 "the database keeps each file's record (date, type, bias, figures) without a vector. "
                 "An ingest with the encoder adds the vectors later.")
        return encoder

    ingest = archive_mod.ArchiveIngest(archive, args.db, args.since, make_encoder)
    progress = Progress(enabled=not args.json)
    total = archive_mod.Counts()
    with Stop() as stop:
        signature = None
        while True:
            signature_now = archive_mod.directory_signature(archive)
            if signature_now != signature:
                signature = signature_now
                try:
                    counts = run_pass(ingest, stop, progress)
                except archive_mod.DatabaseBusy as error:
                    if not args.watch:
                        raise
                    note(f"{error}; trying again in {args.interval:g} s")
                    signature = None
                else:
                    total.merge(counts)
                    if args.watch:
                        report_pass(counts, args.json)
            if not args.watch or stop():
                break
            stop.sleep(args.interval)
    if args.json:
        if not args.watch:
            print(json.dumps(total.as_json()))
    else:
        report(total, ingest, archive, args.db, stopped=stop())
    if stop() and not args.watch:
        return 130
    return 1 if total.errors and not args.watch else 0


def run_pass(ingest: archive_mod.ArchiveIngest, stop: Stop, progress: Progress) -> archive_mod.Counts:
    try:
        return ingest.run_pass(stop, progress)
    finally:
        progress.close()


def report_pass(counts: archive_mod.Counts, as_json: bool) -> None:
    if not counts.changed():
        return
    if as_json:
        print(json.dumps({"time": dt.datetime.now().isoformat(timespec="seconds"), **counts.as_json()}), flush=True)
        return
    added = ", ".join(f"{n} {kind}{'s' if n != 1 else ''}" for kind, n in counts.added.items() if n)
    parts = [f"added {added}" if added else "", f"updated {counts.updated}" if counts.updated else "",
             f"gave {counts.embedded} a vector" if counts.embedded else "",
             f"moved {counts.moved}" if counts.moved else "",
             f"{counts.error_count()} failed" if counts.errors else ""]
    stamp = dt.datetime.now().strftime("%H:%M:%S")
    print(f"[{stamp}] " + "; ".join(p for p in parts if p) + f" ({counts.records} records)", flush=True)


def report(total: archive_mod.Counts, ingest: archive_mod.ArchiveIngest, archive: pathlib.Path,
           db: pathlib.Path, stopped: bool) -> None:
    encoder = getattr(ingest.encoder, "name", None)
    how = f"vectors by {encoder}" if encoder else "no encoder: BM25 only"
    print(f"{archive} -> {db} ({how}), {total.seconds:.1f} s{', stopped early' if stopped else ''}")
    rows = [["journals added", total.added["journal"]], ["reports added", total.added["report"]],
            ["charts added", total.added["chart"]], ["updated (edited)", total.updated],
            ["given a vector", total.embedded], ["moved", total.moved],
            ["already stored", total.unchanged], ["errors", total.error_count()],
            ["records in the database", total.records]]
    table(["files", "count"], rows, right=(1,))
    for message, files in total.errors.items():
        print(f"\n{len(files)} file{'s' if len(files) != 1 else ''}: {message}")
        for name in files[:10]:
            print(f"  {relative(name, archive)}")
        if len(files) > 10:
            print(f"  ... and {len(files) - 10} more")
    if total.not_indexed:
        print(f"\nStored without words to search by (no text): {', '.join(relative(f, archive) for f in total.not_indexed[:10])}")


def relative(name: str, root: pathlib.Path) -> str:
    path = pathlib.Path(name)
    return str(path.relative_to(root)) if path.is_relative_to(root) else name


def work_in(database: pathlib.Path) -> None:
    """Moves into the database's directory: the library writes its log file
    (zelbase.log) into the working directory, and there it stays with the
    database instead of wherever the command was run. Every path argument
    is resolved before; main() moves back."""
    os.chdir(database)


# -- reading commands ---------------------------------------------------------------


class Reader:
    """A database opened read-only with its text index, for one command."""

    def __init__(self, path: pathlib.Path) -> None:
        self.path = path
        self.db = archive_mod.open_database(path, read_only=True, wait=READ_WAIT_SECONDS)
        work_in(path)
        self.index = archive_mod.TextIndex.load(path)

    def check_words_index(self) -> None:
        if not self.index.trusted:
            note(f"the words index of {self.path} is missing or behind the database; "
                 "a zovur ingest of its archive mends it")

    def close(self) -> None:
        self.db.close()

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def cmd_search(args: argparse.Namespace) -> int:
    if args.date_from and args.date_to and args.date_from > args.date_to:
        raise UsageError(f"argument --from: {args.date_from} is after --to {args.date_to}")
    filters = Filters(args.date_from, args.date_to, args.type, args.bias, args.asset)
    with Reader(args.db) as reader:
        mode = choose_mode(reader, args)
        if mode != "vector":
            reader.check_words_index()
        db, k = reader.db, args.k
        if mode == "bm25":
            hits = archive_mod.bm25_as_hits(db, archive_mod.bm25_hits(db, reader.index, args.question, k, filters))
        else:
            try:
                db.set_text_encoder(args.encoder)
            except RuntimeError as error:
                raise UserError(f"cannot use the encoder on {args.db}: {error}") from error
            vector = archive_mod.vector_hits(db, lambda o: db.query_text(args.question, o),
                                             k if mode == "vector" else max(2 * k, 20), filters)
            if mode == "vector":
                hits = archive_mod.vector_as_hits(vector)
            else:
                lexical = archive_mod.bm25_hits(db, reader.index, args.question, max(2 * k, 20), filters)
                hits = archive_mod.hybrid(db, vector, lexical, k)
        show_hits(hits, mode, args.json)
    return 0


def choose_mode(reader: Reader, args: argparse.Namespace) -> str:
    """The search that can run: BM25 when there is no encoder or no vector."""
    args.encoder = None
    if args.mode == "bm25":
        return "bm25"
    records = archive_mod.all_records(reader.db).values()
    if not any(archive_mod.has_vector(reader.db, m.id) for m in records):
        why = f"{reader.path} holds no vectors (ingested without an encoder)"
    else:
        args.encoder, why = builtin_encoder(reader.db, encoder_disabled(args))
        if args.encoder is not None:
            return args.mode
    if args.mode == "vector":
        raise UserError(f"--mode vector cannot run: {why}")
    note(f"searching by words only (BM25): {why}")
    return "bm25"


def show_hits(hits: list[Hit], mode: str, as_json: bool) -> None:
    if as_json:
        for rank, hit in enumerate(hits, 1):
            meta = hit.metadata
            print(json.dumps({
                "rank": rank, "id": hit.id, "score": round(hit.score, 6), "mode": mode,
                "date": meta.date, "type": TYPE_NAMES[meta.type], "bias": meta.bias, "asset": meta.asset,
                "title": archive_mod.title_of(meta), "source_file": meta.source_file, "matched": hit.matched,
                "vector_score": hit.vector_score, "bm25_score": hit.bm25_score,
            }, ensure_ascii=False))
        return
    if not hits:
        print("(no results)")
        return
    table(["date", "type", "bias", "score", "title", "matched words"],
          [[h.metadata.date, TYPE_NAMES[h.metadata.type], h.metadata.bias, h.score,
            short(archive_mod.title_of(h.metadata), 50), short(", ".join(h.matched), 40)] for h in hits],
          right=(3,))


def cmd_similar(args: argparse.Namespace) -> int:
    with Reader(args.db) as reader:
        db = reader.db
        journals = sorted((m for m in db.find_by_date(args.date) if m.type == zovur.Journal), key=lambda m: m.id)
        if not journals:
            dates = sorted({m.date for m in db.find_by_type(zovur.Journal) if m.date})
            hint = f" (journals run from {dates[0]} to {dates[-1]})" if dates else " (it holds no journal)"
            raise UserError(f"no journal dated {args.date} in {args.db}{hint}")
        anchor = journals[0]
        vector = db.get_vector(anchor.id)
        if vector is not None and vector.any():
            hits = similar_by_vector(db, vector, args.date, args.k)
        else:
            note(f"the journal of {args.date} has no vector (ingested without an encoder): "
                 "days compared by their words (BM25)")
            hits = similar_by_words(reader, anchor, args.k)
        if args.json:
            for hit in hits:
                meta = hit.metadata
                print(json.dumps({"date": meta.date, "id": hit.id, "score": round(hit.score, 6), "bias": meta.bias,
                                  "gold_price": meta.gold_price, "title": archive_mod.title_of(meta),
                                  "source_file": meta.source_file}, ensure_ascii=False))
        elif not hits:
            print("(no other days)")
        else:
            table(["date", "bias", "score", "gold", "title"],
                  [[h.metadata.date, h.metadata.bias, h.score, price(h.metadata.gold_price),
                    short(archive_mod.title_of(h.metadata), 50)] for h in hits], right=(2, 3))
    return 0


def similar_by_vector(db: zovur.VectorDatabase, vector: Any, date: str, k: int) -> list[Hit]:
    journals = Filters(type=zovur.Journal)

    def query(options: zovur.QueryOptions) -> list[zovur.QueryResult]:
        options.deduplicate_by_date = True
        return db.query_vector(vector, options)
    results = archive_mod.vector_hits(db, query, k + 1, journals)
    return list(archive_mod.one_per_date(archive_mod.vector_as_hits(results), date))[:k]


def similar_by_words(reader: Reader, anchor: zovur.Metadata, k: int) -> list[Hit]:
    reader.check_words_index()
    text = archive_mod.text_of(anchor)
    if text is None:
        raise UserError(f"cannot read {anchor.source_file}, the journal of {anchor.date}")
    results = archive_mod.bm25_hits(reader.db, reader.index, text, 4 * k + 4, Filters(type=zovur.Journal))
    hits = archive_mod.bm25_as_hits(reader.db, results)
    return list(archive_mod.one_per_date(hits, anchor.date))[:k]


def cmd_stats(args: argparse.Namespace) -> int:
    with Reader(args.db) as reader:
        db = reader.db
        records = archive_mod.all_records(db)
        by_type = {TYPE_NAMES[kind]: db.count_by_type(kind) for kind in zovur.DocumentType.__members__.values()}
        dates = db.all_dates()
        config = db.config()
        stats = {
            "database": str(args.db), "records": len(records),
            "by_type": {name: n for name, n in by_type.items() if n},
            "dates": len(dates), "first_date": dates[0] if dates else None, "last_date": dates[-1] if dates else None,
            "with_vector": archive_mod.vectors_stored(db, records.values()),
            "bm25_documents": reader.index.engine.document_count(),
            "bm25_terms": reader.index.engine.term_count(),
            "dimension": config.dimension, "metric": config.metric.name,
            "bytes_on_disk": sum(f.stat().st_size for f in args.db.rglob("*") if f.is_file()),
        }
    if args.json:
        print(json.dumps(stats))
        return 0
    span = f"{stats['first_date']} .. {stats['last_date']}" if dates else "none"
    rows = [["database", stats["database"]], ["records", stats["records"]],
            ["with a vector", stats["with_vector"]],
            ["words index (BM25)", f"{stats['bm25_documents']} documents, {stats['bm25_terms']} terms"],
            ["dates", f"{stats['dates']} ({span})"],
            ["vectors", f"{stats['dimension']} dimensions, {stats['metric']}"],
            ["size on disk", f"{stats['bytes_on_disk'] / 1e6:.1f} MB"]]
    for label, value in rows:
        print(f"{label:<20}{value}")
    if stats["by_type"]:
        print()
        table(["type", "records"], sorted(stats["by_type"].items()), right=(1,))
    return 0


def cmd_export(args: argparse.Namespace) -> int:
    out: pathlib.Path = args.out
    suffix = out.suffix.lower()
    if suffix not in JSON_SUFFIXES | ARROW_SUFFIXES:
        raise UsageError(f"argument OUT: unknown format {out.suffix or '(no suffix)'!r}; use .jsonl for JSON lines, "
                         ".parquet, or .arrow/.feather")
    if out.is_relative_to(args.db):
        raise UserError(f"{out} is inside the database directory {args.db}; write the export elsewhere")
    if out.is_dir():
        raise UserError(f"{out} is a directory; name the file to write")
    if not out.parent.is_dir():
        raise UserError(f"no directory {out.parent} to write {out.name} in")
    with Reader(args.db) as reader:
        db = reader.db
        if suffix in JSON_SUFFIXES:
            try:
                db.export_training_data(out)
            except RuntimeError as error:
                raise UserError(f"cannot write {out}: {error}") from error
        else:
            write_arrow(db, out, suffix)
        count = len(archive_mod.all_records(db))
    print(f"exported {count} records to {out}")
    return 0


def write_arrow(db: zovur.VectorDatabase, out: pathlib.Path, suffix: str) -> None:
    to_arrow = getattr(db, "to_arrow", None)
    if to_arrow is None:
        raise UserError(f"writing {suffix} needs VectorDatabase.to_arrow, which this zovur {zovur.__version__} "
                        "does not have; export JSON lines (.jsonl) instead")
    try:
        import pyarrow  # noqa: F401
    except ImportError as error:
        raise UserError(f"writing {suffix} needs pyarrow: pip install pyarrow") from error
    data = to_arrow()
    if suffix == ".parquet":
        import pyarrow.parquet as pq
        pq.write_table(data, out)
    else:
        import pyarrow.feather as feather
        feather.write_feather(data, out)


# -- the parser --------------------------------------------------------------------


class UsageError(Exception):
    """Bad usage found after parsing; exits 2 like argparse's own errors."""


EXAMPLES = {
    "ingest": """examples:
  zovur ingest ~/bellwether --db ~/bellwether.db
  zovur ingest ~/bellwether --db ~/bellwether.db --since 2024-06-01
  zovur ingest ~/bellwether --db ~/bellwether.db --watch      # until Ctrl-C
  ZOVUR_NO_ENCODER=1 zovur ingest ~/bellwether --db ~/bellwether.db   # words only (BM25)

Journals (*Journal*.md at the top), charts (charts/*.png) and reports
(reports/*.md) are stored once each: a second run adds only new files and
replaces edited ones. The words index (texts.bm25) lives in the database
directory. Exit status 1 when a file could not be stored (listed at the end).""",
    "search": """examples:
  zovur search ~/bellwether.db "central bank sounded restrictive"
  zovur search ~/bellwether.db "silver outperformed" --type weekly_rundown -k 3
  zovur search ~/bellwether.db "payrolls" --from 2024-05-01 --to 2024-06-30 --bias bearish --json
  zovur search ~/bellwether.db "XAUUSD 4H" --type chart --mode bm25

Modes: hybrid (default: vectors and words, fused by reciprocal rank), vector,
bm25 (words only). Without the encoder, search goes by words and says so.""",
    "similar": """examples:
  zovur similar ~/bellwether.db 2024-06-12
  zovur similar ~/bellwether.db 2024-06-12 -k 10 --json

The day's journal vector is the query; one journal per date, the day itself
left out. A journal stored without a vector is compared by its words.""",
    "stats": """examples:
  zovur stats ~/bellwether.db
  zovur stats ~/bellwether.db --json""",
    "export": """examples:
  zovur export ~/bellwether.db training.jsonl     # one JSON line per record
  zovur export ~/bellwether.db records.parquet    # needs VectorDatabase.to_arrow and pyarrow""",
}


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Search a Bellwether archive of journals, reports and charts by meaning and by words.",
        epilog="Run 'zovur COMMAND --help' for each command's options and examples. "
               f"Exit codes: 0 success, 1 a failure to mend (the message says which), 2 bad usage.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {zovur.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help, epilog=EXAMPLES[name],
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        return sub

    def json_flag(sub: argparse.ArgumentParser, what: str) -> None:
        sub.add_argument("--json", action="store_true", help=f"{what} as JSON lines on standard output")

    def no_encoder(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--no-encoder", action="store_true",
                         help=f"do without the built-in sentence encoder (as {NO_ENCODER_ENV}=1 does)")

    ingest = command("ingest", "store an archive's journals, reports and charts in a database")
    ingest.add_argument("archive", type=directory, metavar="ARCHIVE", help="the archive's root directory")
    ingest.add_argument("--db", type=directory, required=True, metavar="DIR",
                        help="database directory (created when it does not exist)")
    ingest.add_argument("--since", type=iso_date, metavar="DATE", help="leave out files dated before DATE")
    ingest.add_argument("--watch", action="store_true", help="keep ingesting new files until Ctrl-C")
    ingest.add_argument("--interval", type=positive_seconds, default=10.0, metavar="SECONDS",
                        help="with --watch: how often to look for new files (default 10)")
    no_encoder(ingest)
    json_flag(ingest, "the counts (one line per pass with --watch)")
    ingest.set_defaults(run=cmd_ingest)

    search = command("search", "answer a question from the archive")
    search.add_argument("db", type=directory, metavar="DB", help="database directory")
    search.add_argument("question")
    search.add_argument("-k", type=positive_int, default=10, metavar="N", help="how many answers (default 10)")
    search.add_argument("--from", dest="date_from", type=iso_date, metavar="DATE", help="dated DATE or later")
    search.add_argument("--to", dest="date_to", type=iso_date, metavar="DATE", help="dated DATE or earlier")
    search.add_argument("--type", type=document_type, metavar="T",
                        help="one document type: " + ", ".join(TYPE_NAMES.values()))
    search.add_argument("--bias", type=bias, metavar="B", help="bullish, bearish or neutral")
    search.add_argument("--asset", metavar="A", help="one asset (charts carry theirs, e.g. XAUUSD_4H_2024-04-12)")
    search.add_argument("--mode", choices=("hybrid", "vector", "bm25"), default="hybrid",
                        help="how to search (default hybrid)")
    no_encoder(search)
    json_flag(search, "the answers")
    search.set_defaults(run=cmd_search)

    similar = command("similar", "the days most like a given day")
    similar.add_argument("db", type=directory, metavar="DB", help="database directory")
    similar.add_argument("date", type=iso_date, metavar="DATE", help="the day (YYYY-MM-DD) of a stored journal")
    similar.add_argument("-k", type=positive_int, default=5, metavar="N", help="how many days (default 5)")
    json_flag(similar, "the days")
    similar.set_defaults(run=cmd_similar)

    stats = command("stats", "what a database holds")
    stats.add_argument("db", type=directory, metavar="DB", help="database directory")
    json_flag(stats, "the figures, one JSON object,")
    stats.set_defaults(run=cmd_stats)

    export = command("export", "write every record as training data")
    export.add_argument("db", type=directory, metavar="DB", help="database directory")
    export.add_argument("out", type=directory, metavar="OUT",
                        help="file to write: .jsonl (JSON lines), .parquet or .arrow/.feather")
    export.set_defaults(run=cmd_export)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    subparser = f"{PROG} {args.command}"
    previous = os.getcwd()
    try:
        return args.run(args)
    except UsageError as error:
        print(f"usage: see '{subparser} --help'\n{subparser}: error: {error}", file=sys.stderr)
        return 2
    except UserError as error:
        print(f"{subparser}: error: {error}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (| head): leave quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except RuntimeError as error:  # the library's own failures (a disk that is full, a damaged file)
        print(f"{subparser}: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"{subparser}: error: {error.filename or ''}: {error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{subparser}: stopped", file=sys.stderr)
        return 130
    finally:
        os.chdir(previous)


if __name__ == "__main__":
    sys.exit(main())
