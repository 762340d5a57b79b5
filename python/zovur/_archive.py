"""An archive kept in a database directory: what the command line builds on.

The directory holds the database itself and its text index: ``texts.bm25``
(a BM25 engine over every stored document, under the database's ids) and
``texts.json`` (which ids that file holds, and the size and time stamp it
had when they were written, so a text index left behind by a crash between
the two saves is noticed and mended). Only the database's writer changes
either file, so the database's lock covers them.

Every archive file becomes one database record. Journals and reports are
embedded by the text encoder when one is attached; without it (and for
charts, since no image model ships with zovur) the record gets a zero
vector: it keeps the date, type, bias and figures for filters and counts,
and vector search leaves it out. A later ingest with an encoder replaces
the zero vectors of journals and reports with real ones.
"""
from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Any, Protocol

import numpy as np

from . import _zovur as z

TEXT_INDEX = "texts.bm25"
TEXT_INDEX_STATE = "texts.json"
# What the database itself keeps in its directory (config.json marks one).
DATABASE_MARK = "config.json"
LOCKED = "Database is locked by another process"


class UserError(Exception):
    """A failure the user can mend; the message names the path or argument."""


class DatabaseBusy(UserError):
    """Another process holds the database for writing."""


class NoVector:
    """Encoder of zero vectors: the record is stored, vector search skips it."""

    name = "none"

    def __init__(self, dimension: int) -> None:
        self.dimension = dimension

    def __call__(self, items: list[str]) -> np.ndarray:
        return np.zeros((len(items), self.dimension), np.float32)


def has_vector(db: z.VectorDatabase, id: int) -> bool:
    vector = db.get_vector(id)
    return vector is not None and bool(np.any(vector))


def all_records(db: z.VectorDatabase) -> dict[int, z.Metadata]:
    return {m.id: m for kind in z.DocumentType.__members__.values() for m in db.find_by_type(kind)}


def kind_of(path: pathlib.Path) -> z.DocumentType:
    """How the ingest pipeline dispatches a file: by its name alone."""
    return z.detect_document_type(path.name, "")


def chart_caption(path: pathlib.Path) -> str:
    """The words a chart is found by: its file name (asset, time frame, date)."""
    return "chart " + path.stem.replace("_", " ")


def read_document(path: pathlib.Path) -> z.ParsedDocument:
    """The parsed file; OSError, or ValueError from a figure that does not convert."""
    # Bytes go in unchanged, so files in other encodings parse too.
    return z.parse_markdown(path.read_bytes(), path.name)


def title_of(meta: z.Metadata) -> str:
    path = pathlib.Path(meta.source_file)
    if meta.type == z.Chart:
        return chart_caption(path)
    try:
        title = read_document(path).title
    except (OSError, ValueError, RuntimeError):
        title = ""
    return title or path.name


# -- opening ------------------------------------------------------------------------


def is_database(path: pathlib.Path, free_will_do: bool = False) -> bool:
    """Whether `path` holds a database; False for a free place (no such
    directory, or an empty one) when `free_will_do`, UserError otherwise."""
    if path.is_file():
        raise UserError(f"{path} is a file, not a database directory")
    if (path / DATABASE_MARK).exists():
        return True
    if not free_will_do:
        what = "does not exist" if not path.exists() else "is not a Zelbase database (no config.json)"
        raise UserError(f"{path} {what}")
    if path.exists() and any(path.iterdir()):
        raise UserError(f"{path} is not empty and not a Zelbase database (no config.json); "
                        "choose a new or empty directory for --db")
    return False


def open_database(path: pathlib.Path, *, read_only: bool, create: bool = False,
                  wait: float = 0.0) -> z.VectorDatabase:
    """The database in `path`; a new one when `create` and the place is free.

    A database locked by a writer is retried for up to `wait` seconds.
    """
    if not is_database(path, create):
        try:
            return z.create_bellwether_db(path)
        except RuntimeError as error:
            raise UserError(f"cannot create a database in {path}: {error}") from error
    deadline = time.monotonic() + wait
    while True:
        try:
            return z.open_database(path, read_only=read_only)
        except RuntimeError as error:
            if str(error) == LOCKED and time.monotonic() < deadline:
                time.sleep(0.2)
                continue
            if str(error) == LOCKED:
                raise DatabaseBusy(f"{path} is being written by another process (a zovur ingest?); "
                                "try again when it is done") from error
            raise UserError(f"cannot open the database {path}: {error}") from error


# -- the text index -------------------------------------------------------------------


class TextIndex:
    """The BM25 engine beside a database, with the ids it holds."""

    def __init__(self, root: pathlib.Path, engine: z.BM25Engine, ids: set[int], trusted: bool) -> None:
        self.file = root / TEXT_INDEX
        self.state_file = root / TEXT_INDEX_STATE
        self.engine = engine
        self.ids = ids
        self.changed = False
        # False when the file is missing or does not match its state: the
        # ids are then unknown and a writer rebuilds the engine.
        self.trusted = trusted

    @classmethod
    def load(cls, root: pathlib.Path) -> TextIndex:
        """The saved engine (an empty one when there is none); untrusted when
        its state file is missing or describes another file."""
        file, state_file = root / TEXT_INDEX, root / TEXT_INDEX_STATE
        try:
            with quiet_native_log():
                engine = z.BM25Engine.load(file)
        except RuntimeError:
            return cls(root, z.BM25Engine(), set(), trusted=False)
        try:
            state = json.loads(state_file.read_text(encoding="utf-8"))
            stat = file.stat()
            if state["size"] == stat.st_size and state["mtime_ns"] == stat.st_mtime_ns:
                return cls(root, engine, {int(i) for i in state["ids"]}, trusted=True)
        except (OSError, ValueError, KeyError, TypeError):
            pass
        return cls(root, engine, set(), trusted=False)

    def add(self, id: int, text: str) -> bool:
        """False when the text has no words to index."""
        try:
            self.engine.add_document(id, text)
        except RuntimeError:
            return False
        self.ids.add(id)
        self.changed = True
        return True

    def remove(self, id: int) -> None:
        if id in self.ids:
            self.engine.remove_document(id)
            self.ids.discard(id)
            self.changed = True

    def save(self) -> None:
        """Writes the engine, then the state naming the file just written."""
        with quiet_native_log():
            self.engine.save(self.file)
        stat = self.file.stat()
        state = {"ids": sorted(self.ids), "size": stat.st_size, "mtime_ns": stat.st_mtime_ns}
        temp = self.state_file.with_name(self.state_file.name + ".tmp")
        temp.write_text(json.dumps(state), encoding="utf-8")
        os.replace(temp, self.state_file)

    def search(self, question: str, k: int) -> list[z.BM25Result]:
        """[] for a question without words to search (stop words only)."""
        try:
            return self.engine.search(question, k=k)
        except RuntimeError:
            return []

    def mend(self, records: dict[int, z.Metadata]) -> int:
        """Brings the engine in step with the database's records; returns how
        many texts were read again (those whose source file is gone stay out)."""
        if not self.trusted:
            self.engine, self.ids, self.trusted, self.changed = z.BM25Engine(), set(), True, True
        for id in self.ids - records.keys():
            self.remove(id)
        added = 0
        for meta in records.values():
            if meta.id in self.ids:
                continue
            text = text_of(meta)
            if text is not None and self.add(meta.id, text):
                added += 1
        return added


def text_of(meta: z.Metadata) -> str | None:
    path = pathlib.Path(meta.source_file)
    if meta.type == z.Chart:
        return chart_caption(path)
    try:
        return read_document(path).content
    except (OSError, ValueError, RuntimeError):
        return None


class quiet_native_log:
    """Keeps the library's INFO line for each text index load and save off the
    terminal (standard error); the library's log file still gets it."""

    def __enter__(self) -> None:
        self._saved = os.dup(2)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.close(devnull)

    def __exit__(self, *exc: object) -> None:
        os.dup2(self._saved, 2)
        os.close(self._saved)


# -- ingest ------------------------------------------------------------------------


@dataclasses.dataclass
class Counts:
    added: dict[str, int] = dataclasses.field(default_factory=lambda: {"journal": 0, "report": 0, "chart": 0})
    updated: int = 0  # edited since they were stored
    embedded: int = 0  # stored without a vector before, now with one
    moved: int = 0
    unchanged: int = 0
    errors: dict[str, list[str]] = dataclasses.field(default_factory=dict)  # message -> files
    not_indexed: list[str] = dataclasses.field(default_factory=list)  # stored, but no words for BM25
    records: int = 0
    seconds: float = 0.0

    def changed(self) -> bool:
        return bool(sum(self.added.values()) or self.updated or self.embedded or self.moved or self.errors)

    def error_count(self) -> int:
        return sum(len(files) for files in self.errors.values())

    def merge(self, other: Counts) -> None:
        for kind, n in other.added.items():
            self.added[kind] += n
        self.updated += other.updated
        self.embedded += other.embedded
        self.moved += other.moved
        self.unchanged = other.unchanged
        for message, files in other.errors.items():
            known = self.errors.setdefault(message, [])
            known.extend(f for f in files if f not in known)  # a file retried by a later pass
        self.not_indexed += other.not_indexed
        self.records = other.records
        self.seconds += other.seconds

    def as_json(self) -> dict[str, Any]:
        return {"added": self.added, "updated": self.updated, "embedded": self.embedded, "moved": self.moved,
                "unchanged": self.unchanged, "errors": self.error_count(),
                "error_messages": self.errors, "not_indexed": self.not_indexed,
                "records": self.records, "seconds": round(self.seconds, 3)}


@dataclasses.dataclass
class Work:
    path: pathlib.Path
    kind: z.DocumentType
    old: z.Metadata | None  # the record it replaces


class Progress(Protocol):
    """What a pass reports to while it works."""

    def start(self, total: int, what: str) -> None: ...
    def step(self, n: int) -> None: ...
    def note(self, message: str) -> None: ...


class ByContent(dict[tuple[str, str], z.Metadata]):
    """Records by file name and content hash, and the file names among them."""

    def __init__(self, records: dict[tuple[str, str], z.Metadata]) -> None:
        super().__init__(records)
        self.names = {name for name, _ in records}


# Seconds between commits during a long pass, so a crash loses little work.
CHECKPOINT_SECONDS = 60.0


class ArchiveIngest:
    """Passes over an archive into a database; each pass opens the database,
    stores new and changed files, commits and releases it."""

    def __init__(self, archive: pathlib.Path, db_path: pathlib.Path, since: str | None,
                 make_encoder: Callable[[z.VectorDatabase], Any | None]) -> None:
        self.archive = archive
        self.db_path = db_path
        self.since = since
        self.make_encoder = make_encoder
        self.encoder: Any | None = None
        self._encoder_made = False

    def run_pass(self, stop: Callable[[], bool], progress: Progress) -> Counts:
        started = time.perf_counter()
        counts = Counts()
        db = open_database(self.db_path, read_only=False, create=True)
        try:
            if not self._encoder_made:
                self.encoder, self._encoder_made = self.make_encoder(db), True
            dimension = db.config().dimension
            db.set_text_encoder(self.encoder or NoVector(dimension))
            db.set_image_encoder(NoVector(dimension))
            records = all_records(db)
            index = TextIndex.load(self.db_path)
            mended = index.mend(records)
            if mended and records:
                progress.note(f"words index: {mended} texts indexed again from their files")
            pipeline = z.BellwetherIngest(db)
            config = z.IngestConfig()
            config.bellwether_output = self.archive
            config.since_date = self.since
            try:
                files = pipeline.discover_files(config)
            except (RuntimeError, OSError) as error:
                raise UserError(f"cannot list the archive {self.archive}: {error}") from error
            if not files:
                progress.note(f"no journals (*Journal*.md), charts (charts/*.png) or reports (reports/*.md) "
                              f"in {self.archive}")
            work = self._plan(db, files, records, counts)
            progress.start(len(work), "ingest")
            self._store(db, pipeline, index, work, records, counts, stop, progress)
            counts.records = len(db)
            if index.changed or not index.file.exists():
                index.save()
        finally:
            db.close()  # commits; after a failure too, for what was stored
        counts.seconds = time.perf_counter() - started
        return counts

    def _plan(self, db: z.VectorDatabase, files: list[pathlib.Path], records: dict[int, z.Metadata],
              counts: Counts) -> list[Work]:
        """The files a pass stores: new ones, edited ones, and journals and
        reports stored without a vector when an encoder is now attached."""
        by_source = {m.source_file: m for m in records.values()}
        work = []
        for path in files:
            kind = kind_of(path)
            old = by_source.get(str(path))
            if old is None:
                work.append(Work(path, kind, None))
            elif kind != z.Chart and (self._edited(path, old) or (self.encoder and not has_vector(db, old.id))):
                work.append(Work(path, kind, old))
            else:
                counts.unchanged += 1
        return work

    @staticmethod
    def _edited(path: pathlib.Path, old: z.Metadata) -> bool:
        try:
            return path.stat().st_mtime_ns // 1_000_000 > old.updated_at
        except OSError:
            return False

    def _store(self, db: z.VectorDatabase, pipeline: z.BellwetherIngest, index: TextIndex, work: list[Work],
               records: dict[int, z.Metadata], counts: Counts, stop: Callable[[], bool],
               progress: Progress) -> None:
        # Same name and content elsewhere: the archive was moved or copied.
        by_content = ByContent({(pathlib.Path(m.source_file).name, m.content_hash): m
                                for m in records.values() if m.content_hash or m.type == z.Chart})
        last_commit = time.monotonic()
        for item in work:
            if stop():
                break
            try:
                self._store_one(db, pipeline, index, item, by_content, counts)
            except (RuntimeError, ValueError, OSError) as error:
                message = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
                counts.errors.setdefault(message, []).append(str(item.path))
            progress.step(1)
            if time.monotonic() - last_commit > CHECKPOINT_SECONDS:
                db.sync()
                index.save()
                last_commit = time.monotonic()

    def _store_one(self, db: z.VectorDatabase, pipeline: z.BellwetherIngest, index: TextIndex, item: Work,
                   by_content: ByContent, counts: Counts) -> None:
        document = None if item.kind == z.Chart else read_document(item.path)
        # The pipeline stores no hash for an image: a chart is known by its name.
        # A text's hash matters only against a record it may be the same file as.
        compare = document is not None and (item.old is not None or item.path.name in by_content.names)
        digest = z.content_hash(document.content) if compare else ""
        if item.old is None and self._stored_elsewhere(db, item, digest, by_content, counts):
            return
        if item.old is not None and digest == item.old.content_hash and (
                not self.encoder or has_vector(db, item.old.id)):
            # Touched, not changed: remember it was seen, so later passes skip it.
            item.old.updated_at = int(time.time() * 1000)
            db.update_metadata(item.old.id, item.old)
            counts.unchanged += 1
            return
        if document is None:
            id = pipeline.ingest_chart(item.path)
            index.add(id, chart_caption(item.path))
            counts.added["chart"] += 1
            return
        id = pipeline.ingest_journal(item.path) if item.kind == z.Journal else pipeline.ingest_report(item.path)
        if not index.add(id, document.content):
            counts.not_indexed.append(str(item.path))
        if item.old is None:
            counts.added["journal" if item.kind == z.Journal else "report"] += 1
            return
        db.remove(item.old.id)
        index.remove(item.old.id)
        if digest == item.old.content_hash:
            counts.embedded += 1
        else:
            counts.updated += 1

    @staticmethod
    def _stored_elsewhere(db: z.VectorDatabase, item: Work, digest: str,
                          by_content: ByContent, counts: Counts) -> bool:
        """A file of the same name and content (a chart: the same name) is
        stored under another path: the record follows the file when that path
        is gone (the archive moved); a copy of a text beside a file still
        there is not stored twice."""
        same = by_content.get((item.path.name, digest))
        if same is None:
            return False
        if pathlib.Path(same.source_file).exists():
            if item.kind == z.Chart:
                return False
            counts.unchanged += 1
        else:
            same.source_file = str(item.path)
            db.update_metadata(same.id, same)
            counts.moved += 1
        return True


def directory_signature(archive: pathlib.Path) -> frozenset[tuple[str, int, int]]:
    """Names, sizes and times of what the archive's three directories hold:
    when this changes, a pass may have something to do."""
    entries = set()
    for directory in (archive, archive / "charts", archive / "reports"):
        try:
            with os.scandir(directory) as it:
                for entry in it:
                    try:
                        stat = entry.stat()
                    except OSError:
                        continue
                    entries.add((entry.path, stat.st_size, stat.st_mtime_ns))
        except OSError:
            continue
    return frozenset(entries)


# -- searching --------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Filters:
    date_from: str | None = None
    date_to: str | None = None
    type: z.DocumentType | None = None
    bias: str | None = None
    asset: str | None = None

    def accept(self, meta: z.Metadata | None) -> bool:
        return (meta is not None
                and (self.date_from is None or meta.date >= self.date_from)
                and (self.date_to is None or meta.date <= self.date_to)
                and (self.type is None or meta.type == self.type)
                and (self.bias is None or meta.bias == self.bias)
                and (self.asset is None or meta.asset == self.asset))

    def options(self, k: int) -> z.QueryOptions:
        options = z.QueryOptions()
        options.k = k
        options.ef_search = max(k, 64)
        options.type_filter = self.type
        options.asset_filter = self.asset
        options.date_from = self.date_from
        options.date_to = self.date_to
        options.bias_filter = self.bias
        if hasattr(options, "complete_filters"):
            options.complete_filters = True
        return options


@dataclasses.dataclass
class Hit:
    id: int
    score: float
    metadata: z.Metadata
    matched: list[str] = dataclasses.field(default_factory=list)
    vector_score: float | None = None
    bm25_score: float | None = None


def fetch(k: int, limit: int, search: Callable[[int], Iterable[Any]], keep: Callable[[Any], bool]) -> list[Any]:
    """The first k results of `search` that `keep` accepts, asking for more
    (up to `limit`) while filters leave too few."""
    want = max(4 * k, 40)
    while True:
        found = [r for r in search(want) if keep(r)]
        if len(found) >= k or want >= limit:
            return found[:k]
        want = min(4 * want, limit)


def vector_hits(db: z.VectorDatabase, query: Callable[[z.QueryOptions], list[z.QueryResult]], k: int,
                filters: Filters) -> list[z.QueryResult]:
    """Hits with a real vector that pass the filters, nearest first."""
    def keep(hit: z.QueryResult) -> bool:
        return filters.accept(hit.metadata) and (hit.score != 0.0 or has_vector(db, hit.id))
    return fetch(k, len(db), lambda n: query(filters.options(n)), keep)


def bm25_hits(db: z.VectorDatabase, index: TextIndex, question: str, k: int,
              filters: Filters) -> list[z.BM25Result]:
    return fetch(k, max(index.engine.document_count(), 1), lambda n: index.search(question, n),
                 lambda hit: filters.accept(db.get_metadata(hit.id)))


def vectors_stored(db: z.VectorDatabase, records: Iterable[z.Metadata]) -> int:
    return sum(has_vector(db, m.id) for m in records)


def hybrid(db: z.VectorDatabase, vector: list[z.QueryResult], lexical: list[z.BM25Result], k: int) -> list[Hit]:
    config = z.HybridSearchConfig()
    config.fusion = z.RRF
    fused = z.HybridSearchEngine(config).combine(vector, lexical, k=len(vector) + len(lexical))
    # Equal fused scores come back in no fixed order; order them by id.
    fused = sorted(fused, key=lambda r: (-r.combined_score, r.id))[:k]
    hits = []
    for r in fused:
        meta = db.get_metadata(r.id)
        if meta is not None:
            hits.append(Hit(r.id, r.combined_score, meta, list(dict.fromkeys(r.matched_keywords)),
                            r.vector_score, r.lexical_score))
    return hits


def bm25_as_hits(db: z.VectorDatabase, results: list[z.BM25Result]) -> list[Hit]:
    return [Hit(r.id, r.score, meta, list(dict.fromkeys(r.matched_terms)), bm25_score=r.score)
            for r in results if (meta := db.get_metadata(r.id)) is not None]


def vector_as_hits(results: list[z.QueryResult]) -> list[Hit]:
    return [Hit(r.id, r.score, r.metadata, vector_score=r.score) for r in results if r.metadata is not None]


def one_per_date(hits: Iterable[Hit], skip_date: str) -> Iterator[Hit]:
    seen = {skip_date}
    for hit in hits:
        if hit.metadata.date not in seen:
            seen.add(hit.metadata.date)
            yield hit
