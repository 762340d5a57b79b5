"""The zovur command: ingest an archive, search it, find similar days, count, export and serve it.

    zovur ingest ARCHIVE --db DIR [--since DATE] [--watch]
    zovur search DB "question" [-k N] [--from DATE] [--to DATE] [--type T] [--bias B] [--asset A [--asset-exact]]
                 [--mode hybrid|vector|bm25] [--json]
    zovur similar DB DATE [-k N]
    zovur stats DB
    zovur export DB OUT
    zovur serve DB [--host 127.0.0.1] [--port 8000]
    zovur encoder build FOLDER OUT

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
from collections.abc import Callable, Sequence
from typing import Any, TextIO

import zovur

from ._encoding import check_workers
from ._errors import ArchiveBusy, ArchiveError, FilterError
from ._files import archive_root, resolved
from ._models import Filters, Hit, IngestReport
from ._opening import QUANTIZATIONS, is_database
from ._text import TYPE_NAMES, is_iso_date
from .archive import Archive

PROG = "zovur"
NO_ENCODER_ENV = "ZOVUR_NO_ENCODER"
LOG_FILE = "zelbase.log"
# The options of `zovur search` by the Filters field each sets.
FILTER_OPTIONS = {"date_from": "--from", "date_to": "--to", "type": "--type", "bias": "--bias", "asset": "--asset"}


# -- argument types ----------------------------------------------------------------


def iso_date(text: str) -> str:
    if not is_iso_date(text):
        raise argparse.ArgumentTypeError(f"not a date (YYYY-MM-DD): {text!r}")
    return text


def number(convert: Callable[[str], Any], holds: Callable[[Any], bool], what: str) -> Callable[[str], Any]:
    """An argument type: `text` converted, refused as "not WHAT" when it
    cannot be or the value does not hold."""
    def parse(text: str) -> Any:
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not holds(value):
            raise argparse.ArgumentTypeError(f"not {what}: {text!r}")
        return value
    return parse


positive_int = number(int, lambda v: v >= 1, "a positive whole number")
nonnegative_int = number(int, lambda v: v >= 0, "a whole number of 0 or more")
positive_seconds = number(float, lambda v: v > 0, "a positive number of seconds")
port_number = number(int, lambda v: 0 <= v <= 65535, "a port (0 to 65535)")


def directory(text: str) -> pathlib.Path:
    try:
        return resolved(text)
    except ArchiveError as error:  # a link that loops
        raise argparse.ArgumentTypeError(str(error)) from None


# -- output ------------------------------------------------------------------------

# What a terminal would act on instead of showing: control characters (C0,
# DEL, C1: escapes that retitle the window, clear the screen or move the
# cursor) and the marks that reorder text. Everything printed from the
# archive (titles, file names, passages, messages) shows them escaped.
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
_NAMED = {"\n": "\\n", "\t": "\\t", "\r": "\\r"}


def _escaped(match: re.Match[str]) -> str:
    c = match.group()
    return _NAMED.get(c) or (f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}")


def shown(text: object) -> str:
    """`text` as a terminal may print it: each control character escaped (ESC as \\x1b)."""
    return _UNPRINTABLE.sub(_escaped, str(text))


def shown_lines(text: str) -> str:
    """A message of several lines as a terminal may print it: each line shown."""
    return "\n".join(shown(line) for line in text.split("\n"))


def json_line(value: Any) -> str:
    """One JSON line with text as written, but every control character
    escaped (JSON escapes only those below a space itself)."""
    return _UNPRINTABLE.sub(lambda m: f"\\u{ord(m.group()):04x}", json.dumps(value, ensure_ascii=False))


def note(message: str) -> None:
    print(f"{PROG}: note: {shown_lines(message)}", file=sys.stderr, flush=True)


def short(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def table(headers: Sequence[str], rows: Sequence[Sequence[object]], right: Sequence[int] = (),
          out: TextIO | None = None) -> None:
    """Columns padded to their widest cell; the columns in `right` flush right."""
    out = out or sys.stdout
    cells = [[("" if c is None else f"{c:.4f}" if isinstance(c, float) else shown(c)) for c in row] for row in rows]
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
        self.passage_count = 0
        self.started = 0.0

    def start(self, total: int, what: str) -> None:
        if self.enabled and total:
            from tqdm import tqdm  # only the command line needs it
            # A terminal that reports no size (some wrappers do) would hide the bar.
            sized = os.get_terminal_size(sys.stderr.fileno()).lines > 0
            self.bar = tqdm(total=total, desc=what, unit="file", file=sys.stderr, leave=False,
                            dynamic_ncols=sized, ncols=None if sized else 80, nrows=None if sized else 24)
            self.passage_count, self.started = 0, time.monotonic()

    def step(self, n: int) -> None:
        if self.bar is not None:
            self.bar.update(n)

    def passages(self, n: int) -> None:
        """Passages stored with their file: their rate beside the files'."""
        self.passage_count += n
        if self.bar is not None:
            rate = self.passage_count / max(time.monotonic() - self.started, 1e-9)
            self.bar.set_postfix_str(f"{rate:.1f} passages/s", refresh=False)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def note(self, message: str) -> None:
        if self.bar is not None:
            self.bar.write(f"{PROG}: note: {shown_lines(message)}", file=sys.stderr)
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


# -- the archive ---------------------------------------------------------------------


def encoder_disabled(args: argparse.Namespace) -> bool:
    return bool(getattr(args, "no_encoder", False)) or os.environ.get(NO_ENCODER_ENV, "") not in ("", "0")


def encoder_choice(args: argparse.Namespace) -> Any:
    """What the archive is opened with: the encoder of --encoder, else the
    built-in one when it can be had."""
    if encoder_disabled(args):
        return None
    if getattr(args, "encoder", None) is None:
        return "auto"
    try:
        return zovur.SentenceEncoder.from_folder(args.encoder)
    except (FileNotFoundError, ValueError) as error:
        raise ArchiveError(f"--encoder: {error}") from None


def no_encoder_reason(archive: Archive, args: argparse.Namespace) -> str:
    if encoder_disabled(args):
        return f"the encoder is turned off (--no-encoder or {NO_ENCODER_ENV})"
    return archive.encoder_note


def log_to(database: pathlib.Path | None) -> None:
    """The library's lines: warnings and worse on the terminal; everything
    from INFO up into the database's own log file when the command writes
    the database, nowhere else (a search leaves no file behind)."""
    zovur.configure_logging(database / LOG_FILE if database else None, level=zovur.LogLevel.INFO,
                            console=True, console_level=zovur.LogLevel.WARN)


def open_reader(args: argparse.Namespace) -> Archive:
    log_to(None)
    is_database(args.db)
    return Archive(args.db, encoder=encoder_choice(args))


# -- ingest -------------------------------------------------------------------------


def cmd_ingest(args: argparse.Namespace) -> int:
    archive_dir = archive_root(args.archive)  # before a database is made for it
    try:
        check_workers(args.workers, args.ray)
    except ValueError as error:
        raise UsageError(f"argument --workers: {error}") from None
    # Refuses a place that is neither free nor a database before any work.
    is_database(args.db, free_will_do=True)
    log_to(args.db if args.db.exists() else None)
    progress = Progress(enabled=not args.json)
    total = IngestReport()
    archive: Archive | None = None
    encoder = None
    with Stop() as stop:
        try:
            archive = open_writer(args, stop)
            if archive is not None:
                encoder = archive.encoder
                options = dict(since=args.since, remove_missing=not args.keep_missing, progress=progress,
                               stop=stop, workers=args.workers, ray=args.ray, re_encode=args.re_encode)
                if args.watch:
                    total = archive.watch(archive_dir, interval=args.interval,
                                          on_pass=lambda counts: report_pass(counts, progress, args.json), **options)
                else:
                    total = archive.ingest(archive_dir, **options)
        finally:
            progress.close()
            if archive is not None:
                archive.close()  # commits what the passes stored
    if args.json:
        if not args.watch:
            print(json_line(total.as_json()))
    else:
        report(total, encoder, archive_dir, args.db, stopped=stop())
    if stop() and not args.watch:
        return 130
    return 1 if total.errors and not args.watch else 0


def open_writer(args: argparse.Namespace, stop: Stop) -> Archive | None:
    """The archive held for writing, a new one when the place is free; with
    --watch, waits for another writer to finish (None when stopped
    meanwhile). Says once what runs without the encoder."""
    while True:
        try:
            archive = Archive(args.db, create=True, encoder=encoder_choice(args), quantization=args.quantization)
            break
        except ArchiveBusy as error:
            if not args.watch:
                raise
            note(f"{error}; trying again in {args.interval:g} s")
            stop.sleep(args.interval)
            if stop():
                return None
    log_to(args.db)
    if archive.encoder is None:
        note(f"no text encoder: {no_encoder_reason(archive, args)}.\n  Texts are stored in the BM25 engine "
             "only, so search goes by words; the database keeps each file's record (date, type, bias, "
             "figures) without a vector. An ingest with the encoder adds the vectors later.")
    return archive


def report_pass(counts: IngestReport, progress: Progress, as_json: bool) -> None:
    """One line per pass of --watch that changed something."""
    progress.close()
    if not counts.changed() and not counts.left_for_next_pass():
        return
    if as_json:
        print(json_line({"time": dt.datetime.now().isoformat(timespec="seconds"), **counts.as_json()}), flush=True)
        return
    added = ", ".join(f"{n} {kind}{'s' if n != 1 else ''}" for kind, n in counts.added.items() if n)
    left = len(counts.left_for_next_pass())
    parts = [f"added {added}" if added else "", f"updated {counts.updated}" if counts.updated else "",
             f"gave {counts.embedded} a vector" if counts.embedded else "",
             f"moved {counts.moved}" if counts.moved else "",
             f"removed {counts.removed}" if counts.removed else "",
             f"{counts.error_count()} failed" if counts.errors else "",
             f"{left} left for the next pass" if left else ""]
    stamp = dt.datetime.now().strftime("%H:%M:%S")
    print(f"[{stamp}] " + "; ".join(p for p in parts if p) + f" ({counts.documents} documents)", flush=True)


def report(total: IngestReport, encoder: Any, archive: pathlib.Path, db: pathlib.Path, stopped: bool) -> None:
    name = getattr(encoder, "name", None) if encoder else None
    how = f"vectors by {shown(name)}" if name else "no encoder: BM25 only"
    print(f"{shown(archive)} -> {shown(db)} ({how}), {total.seconds:.1f} s{', stopped early' if stopped else ''}")
    rows = [["journals added", total.added["journal"]], ["reports added", total.added["report"]],
            ["charts added", total.added["chart"]], ["updated (edited)", total.updated],
            ["given a vector", total.embedded], ["moved", total.moved],
            ["removed (file gone)", total.removed], ["already stored", total.unchanged],
            ["errors", total.error_count()], ["documents in the database", total.documents],
            ["passages (its records)", total.passages]]
    table(["files", "count"], rows, right=(1,))
    for message, files in total.errors.items():
        print(f"\n{len(files)} file{'s' if len(files) != 1 else ''}: {shown(message)}")
        listed(files, archive)
    for heading, files in (
            ("Left for the next pass (gone or changed while it was read)", total.left_for_next_pass()),
            ("Stored without a date (none in the file name): date filters leave them out", total.undated),
            ("Found by meaning in their first passages only (very long)", total.partly_embedded),
            ("Stored without words to search by (no text)", total.not_indexed)):
        if files:
            print(f"\n{heading}:")
            listed(files, archive)


def listed(files: Sequence[str], root: pathlib.Path, most: int = 10) -> None:
    for name in files[:most]:
        print(f"  {shown(relative(name, root))}")
    if len(files) > most:
        print(f"  ... and {len(files) - most} more")


def relative(name: str, root: pathlib.Path) -> str:
    path = pathlib.Path(name)
    return str(path.relative_to(root)) if path.is_relative_to(root) else name


# -- reading commands ---------------------------------------------------------------


def cmd_search(args: argparse.Namespace) -> int:
    try:
        filters = Filters(args.date_from, args.date_to, args.type, args.bias, args.asset, args.asset_exact)
    except FilterError as error:
        raise UsageError(f"argument {error.worded(lambda field: FILTER_OPTIONS.get(field, field))}") from None
    with open_reader(args) as archive:
        try:
            mode, why = archive.mode_for(args.mode)
        except ArchiveError as error:
            raise ArchiveError(f"--mode {args.mode} cannot run: {no_encoder_reason(archive, args) or error}") from None
        if why:
            note(f"searching by words only (BM25): {why}")
        try:
            hits = archive.search(args.question, args.k, mode=mode, filters=filters)
        except ValueError as error:
            raise UsageError(f"argument question: {error}") from None
        show_hits(hits, args.json)
    return 0


def passage_line(hit: Hit, width: int) -> str:
    """The passage that matched, on one line, around its first matched word."""
    text = hit.passage.text
    start = max(0, hit.passage.highlights[0][0] - width // 3) if hit.passage.highlights else 0
    if start > 0:
        start = text.rfind(" ", 0, start) + 1  # from the start of a word
    return short(("..." if start > 0 else "") + " ".join(text[start:].split()), width)


def hit_line(hit: Hit) -> dict[str, Any]:
    """A hit as the command's JSON line: the archive's JSON form (Hit.as_json)
    with the passage flattened and the keys this command has always written
    (bm25_score beside words_score, the source file, the score rounded)."""
    line = hit.as_json()
    passage = line.pop("passage")
    line.update(score=round(hit.score, 6), source_file=hit.record.source_file, bm25_score=hit.words_score,
                passage=passage["text"], passage_heading=passage["heading"], passage_index=passage["index"],
                passages=passage["count"], highlights=passage["highlights"])
    return line


def show_hits(hits: list[Hit], as_json: bool) -> None:
    if as_json:
        for hit in hits:
            print(json_line(hit_line(hit)))
        return
    if not hits:
        print("(no results)")
        return
    table(["date", "type", "bias", "score", "title", "matched words"],
          [[h.record.date, TYPE_NAMES[h.record.type], h.record.bias, h.score, short(h.title, 50),
            short(", ".join(h.matched), 40)] for h in hits],
          right=(3,))
    print()
    for hit in hits:
        where = f"[{hit.passage.index + 1}/{hit.passage.count}] " if hit.passage.count > 1 else ""
        print(f"{hit.rank}. {where}{shown(passage_line(hit, 110))}")


def cmd_similar(args: argparse.Namespace) -> int:
    with open_reader(args) as archive:
        hits = archive.similar(args.date, args.k)
        if hits and hits[0].mode == "bm25":
            note(f"the journal of {args.date} has no vector (ingested without an encoder): "
                 "days compared by their words (BM25)")
        if args.json:
            for hit in hits:
                meta = hit.record
                print(json_line({"date": meta.date, "id": hit.id, "score": round(hit.score, 6), "bias": meta.bias,
                                 "gold_price": meta.gold_price, "title": hit.title,
                                 "source_file": meta.source_file}))
        elif not hits:
            print("(no other days)")
        else:
            table(["date", "bias", "score", "gold", "title"],
                  [[h.record.date, h.record.bias, h.score, price(h.record.gold_price), short(h.title, 50)]
                   for h in hits], right=(2, 3))
    return 0


def cmd_stats(args: argparse.Namespace) -> int:
    with open_reader(args) as archive:
        s = archive.stats()
    # "records" counts documents, as it always has: kept for the scripts that read it.
    stats = {
        "database": str(args.db), "documents": s.documents, "records": s.documents, "passages": s.passages,
        "by_type": s.by_type, "dates": s.dates, "first_date": s.first_date, "last_date": s.last_date,
        "with_vector": s.with_vector, "bm25_documents": s.words_passages, "bm25_terms": s.words_terms,
        "dimension": s.dimension, "metric": s.metric, "bytes_on_disk": s.bytes_on_disk,
    }
    if args.json:
        print(json_line(stats))
        return 0
    span = f"{s.first_date} .. {s.last_date}" if s.dates else "none"
    rows: list[tuple[str, object]] = [("database", stats["database"]),
                                      ("documents", f"{s.documents} in {s.passages} passages (database records)"),
                                      ("with a vector", s.with_vector),
                                      ("words index (BM25)", f"{s.words_passages} passages, {s.words_terms} terms"),
                                      ("dates", f"{s.dates} ({span})"),
                                      ("vectors", f"{s.dimension} dimensions, {s.metric}"),
                                      ("size on disk", f"{s.bytes_on_disk / 1e6:.1f} MB")]
    for label, value in rows:
        print(f"{label:<20}{shown(value)}")
    if s.by_type:
        print()
        table(["type", "documents"], sorted(s.by_type.items()), right=(1,))
    return 0


def cmd_export(args: argparse.Namespace) -> int:
    with open_reader(args) as archive:
        try:
            count = archive.export(args.out)
        except ValueError as error:  # a suffix of no format
            raise UsageError(f"argument OUT: {error}") from None
    print(f"exported {count} documents to {shown(args.out)}")
    return 0


# -- serve ---------------------------------------------------------------------------


def cmd_serve(args: argparse.Namespace) -> int:
    try:
        import uvicorn

        from .serve import allowed_hosts, create_app, is_loopback, listen
    except ImportError as error:
        raise ArchiveError(f"zovur serve needs the serve extra ({error.name} is missing): "
                           "pip install 'zovur[serve]'") from None
    log_to(None)
    is_database(args.db)
    sock = listen(args.host, args.port)
    host, port = sock.getsockname()[:2]
    try:
        app = create_app(args.db, encoder=encoder_choice(args), allowed_hosts=allowed_hosts(host))
    except BaseException:
        sock.close()
        raise
    address = f"[{host}]" if ":" in host else host
    print(f"{PROG} serve: {shown(args.db)} at http://{address}:{port}/ (the JSON API under /api, described by "
          f"/api/openapi.json); Ctrl-C stops", flush=True)
    if is_loopback(host):
        print(f"{PROG} serve: bound to loopback, so only this machine can connect (--host to listen elsewhere)",
              flush=True)
    else:
        print(f"{PROG} serve: bound to {host}, not loopback: anyone who can reach this address can read the "
              "archive", flush=True)
    archive: Archive = app.state.archive
    if archive.encoder is None:
        note(f"no text encoder ({no_encoder_reason(archive, args)}): searching by words only (BM25)")
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on"))
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:
        pass  # Ctrl-C is how a server is stopped: after it has shut down cleanly
    print(f"{PROG} serve: stopped", flush=True)
    return 0


# -- encoders ------------------------------------------------------------------------


def cmd_encoder_build(args: argparse.Namespace) -> int:
    from .encoders import build_encoder
    try:
        manifest = build_encoder(args.folder, args.out, name=args.name, query_prefix=args.query_prefix,
                                 passage_prefix=args.passage_prefix, max_tokens=args.max_tokens)
    except (ValueError, FileExistsError) as error:  # what the folder lacks, or a model that does not check out
        raise ArchiveError(str(error)) from None
    print(f"{PROG} encoder: built {shown(manifest['name'])} ({manifest['family']}, {manifest['dimension']} dimensions, "
          f"up to {manifest['max_tokens']} tokens) in {shown(args.out)}; cosine against the NumPy forward pass "
          f"{min(manifest['cosines']):.6f} at the lowest")
    for what in ("query_prefix", "passage_prefix"):
        if manifest[what]:
            print(f"{PROG} encoder: {what.replace('_', ' ')} {manifest[what]!r}")
    return 0


# -- the parser --------------------------------------------------------------------


class UsageError(Exception):
    """Bad usage found after parsing; exits 2 like argparse's own errors."""


EXAMPLES = {
    "ingest": """examples:
  zovur ingest ~/bellwether --db ~/bellwether.db
  zovur ingest ~/bellwether --db ~/bellwether.db --since 2024-06-01
  zovur ingest ~/bellwether --db ~/bellwether.db --watch      # until Ctrl-C
  ZOVUR_NO_ENCODER=1 zovur ingest ~/bellwether --db ~/bellwether.db   # words only (BM25)
  zovur ingest ~/bellwether --db ~/bellwether.db --workers 2  # two encoder processes
  zovur ingest ~/bellwether --db ~/bellwether.db --ray auto   # a Ray cluster (zovur[ray])

Journals (*Journal*.md at the top), charts (charts/*.png) and reports
(reports/*.md) are stored once each: a second run adds only new files and
replaces edited ones, and removes the documents of files that are gone
(--keep-missing keeps them). Each passage's text and its words are kept in
the database and committed with its vectors; the library's log
(zelbase.log) lives in the database directory. Exit status 1 when a file
could not be stored (listed at the end).""",
    "search": """examples:
  zovur search ~/bellwether.db "central bank sounded restrictive"
  zovur search ~/bellwether.db "silver outperformed" --type weekly_rundown -k 3
  zovur search ~/bellwether.db "payrolls" --from 2024-05-01 --to 2024-06-30 --bias bearish --json
  zovur search ~/bellwether.db "XAUUSD 4H" --type chart --mode bm25

Documents are split into passages; each answer is a document, shown with the
passage that matched. Modes: hybrid (default: meaning and words, their scores
combined), rrf (the same two, fused by reciprocal rank), vector (meaning
only), bm25 (words only). Without the encoder, search goes by words and says so.""",
    "similar": """examples:
  zovur similar ~/bellwether.db 2024-06-12
  zovur similar ~/bellwether.db 2024-06-12 -k 10 --json

The day's journal vector is the query; one journal per date, the day itself
left out. A journal stored without a vector is compared by its words.""",
    "stats": """examples:
  zovur stats ~/bellwether.db
  zovur stats ~/bellwether.db --json""",
    "serve": """examples:
  zovur serve ~/bellwether.db                      # http://127.0.0.1:8000/
  zovur serve ~/bellwether.db --port 8080
  zovur serve ~/bellwether.db --host 0.0.0.0       # other machines too: anyone who reaches it reads it

A search page and a read-only JSON API (/api/search, /api/similar,
/api/records/ID, /api/stats, /api/dates, /api/timeline; described by
/api/openapi.json). It answers from the newest commit, so it can run beside
'zovur ingest --watch'. Needs the serve extra: pip install 'zovur[serve]'.""",
    "export": """examples:
  zovur export ~/bellwether.db training.jsonl     # one JSON line per document
  zovur export ~/bellwether.db records.parquet    # needs VectorDatabase.to_arrow and pyarrow""",
    "encoder": """examples:
  zovur encoder build ~/models/all-mpnet-base-v2 ~/models/mpnet.zovur
  zovur ingest ~/bellwether --db ~/bellwether.db --encoder ~/models/mpnet.zovur --re-encode
  zovur search ~/bellwether.db "central bank sounded restrictive" --encoder ~/models/mpnet.zovur

Builds an ONNX model from a sentence-transformers folder (model.safetensors,
tokenizer.json, config.json, modules.json, 1_Pooling/, optional dense layers)
without PyTorch, and checks it against a NumPy forward pass of the same
weights before writing OUT. BERT-family models (MiniLM, BGE, E5, GTE),
RoBERTa and XLM-RoBERTa, and MPNet. Needs the build-encoder extra:
pip install 'zovur[build-encoder]'.""",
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
        sub.add_argument("--encoder", type=directory, metavar="DIR",
                         help="use this encoder instead of the built-in one: a directory written by "
                              "'zovur encoder build' (the archive refuses one its vectors do not come from)")

    ingest = command("ingest", "store an archive's journals, reports and charts in a database")
    ingest.add_argument("archive", type=directory, metavar="ARCHIVE", help="the archive's root directory")
    ingest.add_argument("--db", type=directory, required=True, metavar="DIR",
                        help="database directory (created when it does not exist; its parent must)")
    ingest.add_argument("--since", type=iso_date, metavar="DATE", help="leave out files dated before DATE")
    ingest.add_argument("--watch", action="store_true", help="keep ingesting new files until Ctrl-C")
    ingest.add_argument("--workers", type=nonnegative_int, default=0, metavar="N",
                        help="encode in N worker processes, each with a copy of the encoder, at most one "
                             "per core (default 0: in this process, on the encoder's own threads)")
    ingest.add_argument("--ray", metavar="ADDRESS",
                        help="encode on a Ray cluster: 'auto' (RAY_ADDRESS, else a new cluster on this machine) "
                             "or the cluster's address; needs zovur[ray]")
    ingest.add_argument("--quantization", choices=tuple(QUANTIZATIONS),
                        help="hold the vectors in memory as 8-bit codes (int8; int8-f16 keeps the floats they are "
                             "re-ranked with at half precision, int8-bare none) or floats (none); "
                             "the database's index is rebuilt when it holds them otherwise (default: as it is)")
    ingest.add_argument("--keep-missing", action="store_true",
                        help="keep the documents of files that are gone from the archive (default: remove them)")
    ingest.add_argument("--re-encode", action="store_true",
                        help="store every document again with the encoder's vectors: how an archive moves "
                             "to another encoder")
    ingest.add_argument("--interval", type=positive_seconds, default=10.0, metavar="SECONDS",
                        help="with --watch: how often to look for new files (default 10)")
    no_encoder(ingest)
    json_flag(ingest, "the counts (one line per pass with --watch)")
    ingest.set_defaults(run=cmd_ingest)

    search = command("search", "answer a question from the archive")
    search.add_argument("db", type=directory, metavar="DB", help="database directory")
    search.add_argument("question")
    search.add_argument("-k", type=positive_int, default=10, metavar="N", help="how many answers (default 10)")
    search.add_argument("--from", dest="date_from", metavar="DATE", help="dated DATE or later")
    search.add_argument("--to", dest="date_to", metavar="DATE", help="dated DATE or earlier")
    search.add_argument("--type", metavar="T",
                        help="one document type: " + ", ".join(TYPE_NAMES.values()))
    search.add_argument("--bias", metavar="B", help="bullish, bearish or neutral")
    search.add_argument("--asset", metavar="A",
                        help="one asset or symbol, case ignored (XAUUSD finds the chart XAUUSD_4H_2024-04-12)")
    search.add_argument("--asset-exact", action="store_true",
                        help="match --asset against the whole asset, byte for byte")
    search.add_argument("--mode", choices=("hybrid", "rrf", "vector", "bm25"), default="hybrid",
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

    serve = command("serve", "a local search page and JSON API over a database")
    serve.add_argument("db", type=directory, metavar="DB", help="database directory")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default 127.0.0.1: this machine only)")
    serve.add_argument("--port", type=port_number, default=8000, help="port to listen on (default 8000; 0: any free)")
    no_encoder(serve)
    serve.set_defaults(run=cmd_serve)

    export = command("export", "write every document as training data")
    export.add_argument("db", type=directory, metavar="DB", help="database directory")
    export.add_argument("out", type=directory, metavar="OUT",
                        help="file to write: .jsonl (JSON lines), .parquet or .arrow/.feather")
    export.set_defaults(run=cmd_export)

    encoder = command("encoder", "build a sentence encoder from a sentence-transformers folder")
    actions = encoder.add_subparsers(dest="action", required=True, metavar="ACTION")
    build = actions.add_parser("build", help="build FOLDER into OUT", description="build FOLDER into OUT",
                               epilog=EXAMPLES["encoder"], formatter_class=argparse.RawDescriptionHelpFormatter)
    build.add_argument("folder", type=directory, metavar="FOLDER", help="a sentence-transformers folder")
    build.add_argument("out", type=directory, metavar="OUT",
                       help="directory to write (new, empty, or an encoder built before: replaced)")
    build.add_argument("--name", help="the encoder's name in messages (default: FOLDER's name)")
    build.add_argument("--query-prefix", metavar="TEXT",
                       help="put before every question (default: the folder's 'query' prompt, if any)")
    build.add_argument("--passage-prefix", metavar="TEXT",
                       help="put before every passage (default: the folder's 'document' or 'passage' prompt)")
    build.add_argument("--max-tokens", type=positive_int, metavar="N",
                       help="tokens read of each text (default: the folder's max_seq_length)")
    build.set_defaults(run=cmd_encoder_build)
    return parser


def described(error: BaseException) -> str:
    """An error's message with the notes added on its way (what failed before
    it), each line as a terminal may show it."""
    return "\n".join(shown_lines(part) for part in [str(error), *getattr(error, "__notes__", ())])


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    subparser = f"{PROG} {args.command}"
    try:
        return args.run(args)
    except UsageError as error:
        print(f"usage: see '{subparser} --help'\n{subparser}: error: {described(error)}", file=sys.stderr)
        return 2
    except ArchiveError as error:
        print(f"{subparser}: error: {described(error)}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (| head): leave quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except RuntimeError as error:  # the library's own failures (a disk that is full, a damaged file)
        print(f"{subparser}: error: {described(error)}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"{subparser}: error: {shown(error.filename or '')}: {shown(error.strerror or error)}", file=sys.stderr)
        return 1
    except ImportError as error:  # an optional extra that is not installed
        print(f"{subparser}: error: {described(error)}", file=sys.stderr)
        return 1
    except ValueError as error:  # an argument the archive refuses (re-encoding without an encoder, say)
        print(f"usage: see '{subparser} --help'\n{subparser}: error: {described(error)}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{subparser}: stopped", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
