"""One ingest pass of an archive into its database: what Archive.ingest runs.

Every file becomes one document. A journal or report is parsed and cut into
passages (see _passages); each passage is stored as a record with the
document's metadata, its own vector (the text encoder's vector of the
document's title, the passage's section heading and the passage, or a zero
vector without an encoder) and its text, whose words the database indexes.
A chart (no image model ships with zovur) is one passage: its caption, the
file name's words and the titles of the documents that show it. Only files
whose real path lies inside the archive are read.

A file is refused, and listed with the pass's errors, when it is not text
(a .md file of binary bytes) or its name holds a date that no calendar has
(2024-02-30). A file whose name holds no date is stored, and listed as
undated. A folder that cannot be listed is listed with the errors and the
rest of the archive is ingested; the documents of its files are kept.
"""
from __future__ import annotations

import collections
import concurrent.futures as cf
import dataclasses
import os
import pathlib
import re
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from ._catalogue import Catalogue, Doc
from ._encoding import Encoding, EncodingError
from ._errors import ArchiveError, NotInArchive
from ._files import SUBDIRECTORIES, inside, parse_file, read_file, reason
from ._models import IngestReport, PassageSettings
from ._passages import context, cut  # noqa: F401  (context: what the benchmarks call)
from ._text import chart_caption, is_iso_date
from ._zovur import (BellwetherIngest, Chart, DocumentType, IngestConfig, Journal, Metadata, VectorDatabase,
                     chart_record, content_hash, detect_document_type)

# Seconds between commits during a long pass, so that a crash loses little work.
CHECKPOINT_SECONDS = 60.0
# Texts that several files gather for one call to the encoder.
BATCH_TEXTS = 256
# A .md file is not text when it holds a NUL byte, or when more than this
# share of its characters are control characters (tab, line and page breaks
# aside) or bytes that are not UTF-8: a text in another encoding has a few
# of those, an image or an archive renamed .md has them everywhere.
NOT_TEXT_SHARE = 0.1
_NOT_TEXT = re.compile("[\x00-\x08\x0b\x0e-\x1f\x7f\ufffd]")


@dataclasses.dataclass
class _Work:
    path: pathlib.Path
    kind: DocumentType
    old: Doc | None  # the document it replaces


@dataclasses.dataclass
class _Prepared:
    """A file read and cut, waiting for its vectors."""

    item: _Work
    record: Metadata
    embedded: list[str] | None  # what the encoder reads; None: zero vectors
    texts: list[str]            # what the words index gets, one per record
    outcome: str                # "journal", "report", "chart", "updated" or "embedded"
    stamp: tuple[int, int]      # the file's modification time and size before it was read
    vectors: np.ndarray | None = None
    error: Exception | None = None


class _Skipped(Exception):
    """The file is left for the next pass."""


class _Silent:
    def start(self, total: int, what: str) -> None: ...
    def step(self, n: int) -> None: ...
    def note(self, message: str) -> None: ...


def kind_of(path: pathlib.Path) -> DocumentType:
    """How a file is dispatched: by its name alone."""
    return detect_document_type(path.name, "")


class Refused(ValueError):
    """A file that is not stored as it is; the message says why."""


def text_refusal(raw: bytes) -> str:
    """Why a Markdown file's bytes are not a text document; "" when they are."""
    if b"\x00" in raw:
        return "not a text file: it holds NUL bytes"
    text = raw.decode("utf-8", errors="replace")
    if text and len(_NOT_TEXT.findall(text)) > NOT_TEXT_SHARE * len(text):
        return "not a text file: much of it is control characters or bytes that are not UTF-8"
    return ""


def check_date(date: str) -> None:
    """Refuses a record dated by its file name with a date no calendar has."""
    if date and not is_iso_date(date):
        raise Refused("an impossible date in its name (no such day in the calendar); rename the file")


def archive_signature(root: pathlib.Path) -> frozenset[tuple[str, int, int]]:
    """Names, sizes and times of what the archive's three folders hold: when
    this changes, a pass may have something to do."""
    entries = set()
    for folder in (root, *(root / name for name in SUBDIRECTORIES)):
        try:
            with os.scandir(folder) as it:
                for entry in it:
                    try:
                        stat = entry.stat()
                    except OSError:
                        continue
                    entries.add((entry.path, stat.st_size, stat.st_mtime_ns))
        except OSError:
            continue
    return frozenset(entries)


class IngestPass:
    """Stores new and edited files, follows moved ones and drops the
    documents of files that are gone; commits as it goes and at the end.

    catalogue: the archive's documents, kept up to date as files are stored
    and removed. encoding: where texts are encoded (None without an
    encoder: zero vectors). re_encode: every document is stored again for
    its vectors."""

    def __init__(self, db: VectorDatabase, catalogue: Catalogue, settings: PassageSettings, root: pathlib.Path,
                 *, since: str | None = None, remove_missing: bool = True, progress: Any = None,
                 stop: Callable[[], bool] | None = None, encoding: Encoding | None = None,
                 passage_prefix: str = "", re_encode: bool = False) -> None:
        self.db = db
        self.catalogue = catalogue
        self.settings = settings
        self.root = root
        self.since = since
        self.remove_missing = remove_missing
        self.progress = progress or _Silent()
        self.stop = stop or (lambda: False)
        self.encoding = encoding
        self.passage_prefix = passage_prefix
        self.re_encode = re_encode
        self.report = IngestReport()
        self.pipeline = BellwetherIngest(self.db)
        # Whether some records have no text: those of an archive of an
        # older layout whose words were lost, stored again from their files.
        self.texts_missing = self.db.words_stats().texts < len(self.catalogue.doc_of)
        self.dimension = self.db.config().dimension
        # Chart file name -> titles of the documents of this pass that show it.
        self.shown_in: dict[str, list[str]] = {}
        # Folders that could not be listed: the documents of their files are kept.
        self.unlisted: list[pathlib.Path] = []

    def needs_vectors(self, doc: Doc) -> bool:
        """Whether this pass stores the document again for its vectors: it
        has none yet, or the pass re-encodes every document."""
        return self.encoding is not None and (self.re_encode or self.catalogue.is_vectorless(doc))

    # -- the pass --------------------------------------------------------------------------

    def run(self) -> IngestReport:
        started = time.perf_counter()
        try:
            files = self.discover()
            if not files:
                self.progress.note(f"no journals (*Journal*.md), charts (charts/*.png) or reports (reports/*.md) "
                                   f"in {self.root}")
            work = self.plan(files)
            self.progress.start(len(work), "ingest")
            self.store_all(work)
            if self.remove_missing and not self.stop():
                self.remove_gone(files)
        except BaseException as first:
            # What was stored is committed; the error that stopped the pass
            # is the one raised, with the commit's own failure noted on it.
            try:
                self.commit()
            except Exception as later:
                first.add_note(f"and committing what was stored failed too: {later}")
            raise
        try:
            self.commit()
        except Exception as error:
            if self.report.errors:
                message, named = next(iter(self.report.errors.items()))
                error.add_note(f"before it, {self.report.error_count()} file(s) could not be stored; "
                               f"the first: {named[0]}: {message}")
            raise
        self.report.documents = len(self.catalogue.docs)
        self.report.passages = len(self.catalogue.doc_of)
        self.report.seconds = time.perf_counter() - started
        return self.report

    def commit(self) -> None:
        """Records, vectors, texts, words and settings in one commit."""
        self.db.sync()

    def discover(self) -> list[pathlib.Path]:
        """The archive's files, folder by folder: one that cannot be listed
        is reported and the others are ingested; the root must be listable."""
        files: list[pathlib.Path] = []
        for folder in (None, *SUBDIRECTORIES):
            config = IngestConfig()
            config.bellwether_output = self.root
            config.since_date = self.since
            config.include_journals = folder is None
            config.include_charts = folder == "charts"
            config.include_reports = folder == "reports"
            try:
                files += self.pipeline.discover_files(config)
            except (RuntimeError, OSError) as error:
                if folder is None:
                    raise ArchiveError(f"cannot list the archive {self.root}: {listing_failure(self.root, error)}"
                                       ) from error
                where = self.root / folder
                self.unlisted.append(where)
                self.report.errors.setdefault(f"cannot list the folder: {listing_failure(where, error)}",
                                              []).append(str(where))
        kept = []
        for path in files:
            try:
                inside(path, self.root)
            except NotInArchive as error:
                self.report.errors.setdefault(error.short, []).append(str(path))
                continue
            kept.append(path)
        # Texts before charts, so that a chart is captioned by the documents that show it.
        return sorted(kept, key=lambda p: kind_of(p) == Chart)

    def plan(self, files: list[pathlib.Path]) -> list[_Work]:
        """The files this pass stores: new ones, edited ones, and journals and
        reports stored without a vector when an encoder is now attached
        (every document when the ingest re-encodes)."""
        work = []
        for path in files:
            kind = kind_of(path)
            old = self.catalogue.docs.get(str(path))
            if old is None:
                work.append(_Work(path, kind, None))
            elif (kind != Chart and self.edited(path, old)) or self.needs_vectors(old) or (
                    self.texts_missing and not self.db.has_text(old.ids[0])):
                work.append(_Work(path, kind, old))
            else:
                if kind == Chart and not old.record.content_hash:
                    self.hash_chart(path, old)
                self.report.unchanged += 1
        return work

    @staticmethod
    def edited(path: pathlib.Path, old: Doc) -> bool:
        try:
            return path.stat().st_mtime_ns // 1_000_000 > old.record.updated_at
        except OSError:
            return False

    def store_all(self, work: list[_Work]) -> None:
        """Reads the files in order and stores them in file order, with the
        encoder working meanwhile: the texts of many files share one batch
        (sorted by length by the encoder, so that little padding is
        computed), several batches are in flight while this thread reads the
        next files and stores those whose vectors came back."""
        # Same name and content elsewhere: the archive was moved or copied.
        self.by_content = {(pathlib.Path(d.record.source_file).name, d.record.content_hash): d
                           for d in self.catalogue.docs.values() if d.record.content_hash or d.record.type == Chart}
        self.names = {name for name, _ in self.by_content}
        self.last_commit = time.monotonic()
        self.in_flight: collections.deque[tuple[list[_Prepared], cf.Future[np.ndarray] | None]] = collections.deque()
        batch: list[_Prepared] = []
        try:
            for item in work:
                if self.stop():
                    return  # what is read but not yet stored waits for the next pass
                try:
                    prepared = self.prepare(item)
                except (RuntimeError, ValueError, OSError) as error:
                    self.failed(item, error)
                    continue
                if prepared is None:
                    self.progress.step(1)
                    continue
                batch.append(prepared)
                if sum(len(p.embedded or ()) for p in batch) >= BATCH_TEXTS:
                    self.submit(batch)
                    batch = []
                self.store_ready()
            if batch:
                self.submit(batch)
            while self.in_flight and not self.stop():
                self.store_next()
        finally:
            for _, future in self.in_flight:
                if future is not None:
                    future.cancel()
            self.in_flight.clear()

    def submit(self, batch: list[_Prepared]) -> None:
        texts = [self.passage_prefix + t for p in batch if p.embedded is not None for t in p.embedded]
        future = self.encoding.submit(texts) if texts and self.encoding is not None else None
        self.in_flight.append((batch, future))

    def store_ready(self) -> None:
        """Stores the batches whose vectors are back, and waits for the oldest
        when as many are in flight as keep the encoder busy."""
        depth = self.encoding.depth if self.encoding is not None else 0
        while self.in_flight and (len(self.in_flight) > depth or self.in_flight[0][1] is None
                                  or self.in_flight[0][1].done()):
            self.store_next()

    def store_next(self) -> None:
        batch, future = self.in_flight.popleft()
        self.take_vectors(batch, future)
        for prepared in batch:
            try:
                if prepared.error is not None:
                    raise prepared.error
                self.check_unchanged(prepared)
                self.store(prepared)
            except _Skipped:
                self.progress.step(1)
                continue
            except (RuntimeError, ValueError, OSError) as error:
                self.failed(prepared.item, error)
                continue
            self.progress.step(1)
            passages = getattr(self.progress, "passages", None)
            if passages is not None:
                passages(len(prepared.texts))
        if time.monotonic() - self.last_commit > CHECKPOINT_SECONDS:
            self.commit()
            self.last_commit = time.monotonic()

    def take_vectors(self, batch: list[_Prepared], future: cf.Future[np.ndarray] | None) -> None:
        """Each prepared file's vectors from its batch's result. A batch that
        failed (the encoder raised, or its worker died) is tried again file
        by file, once: only the files that fail again fail."""
        encoded = [p for p in batch if p.embedded is not None]
        encoding = self.encoding
        if future is None or not encoded or encoding is None:
            return
        try:
            vectors = future.result()
        except Exception as error:  # the encoder's failure, a dead worker: each file gets its own try
            if encoding.died(error):
                encoding.restart()
            for p in encoded:
                # One at a time, so that a file that takes its worker down
                # again fails alone.
                try:
                    retry = encoding.submit([self.passage_prefix + t for t in p.embedded or ()])
                    p.vectors = self.projected(retry.result(), len(p.embedded or ()))
                except Exception as error:
                    p.error = error if isinstance(error, RuntimeError) else EncodingError(
                        f"the encoder's worker failed: {type(error).__name__}: {error}")
                    if encoding.died(error):
                        encoding.restart()
            return
        start = 0
        try:
            projected = self.projected(vectors, sum(len(p.embedded or ()) for p in encoded))
        except RuntimeError as error:
            for p in encoded:
                p.error = error
            return
        for p in encoded:
            count = len(p.embedded or ())
            p.vectors = projected[start:start + count]
            start += count

    def projected(self, vectors: np.ndarray, count: int) -> np.ndarray:
        """The encoder's vectors checked (count, width, finite) and projected
        to the database's dimension, as an add would store them."""
        if vectors.ndim != 2 or len(vectors) != count:
            raise EncodingError(f"Text encoder returned {len(vectors)} vectors for {count} texts")
        return self.db.from_text_encoder(vectors)

    def check_unchanged(self, prepared: _Prepared) -> None:
        """A file that vanished or changed since it was read is not stored:
        the next pass stores what it holds then."""
        try:
            stat = prepared.item.path.stat()
        except FileNotFoundError:
            self.report.vanished.append(str(prepared.item.path))
            raise _Skipped from None
        if (stat.st_mtime_ns, stat.st_size) != prepared.stamp:
            self.report.changed_while_read.append(str(prepared.item.path))
            raise _Skipped

    def failed(self, item: _Work, error: Exception) -> None:
        message = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        self.report.errors.setdefault(message, []).append(str(item.path))
        self.progress.step(1)

    def remove_gone(self, files: list[pathlib.Path]) -> None:
        """Drops the documents of files under the archive's root that no longer exist."""
        present = {str(p) for p in files}
        for doc in list(self.catalogue.docs.values()):
            source = doc.record.source_file
            if not source or source in present:
                continue
            path = pathlib.Path(source)
            if (path.is_relative_to(self.root) and not any(path.is_relative_to(f) for f in self.unlisted)
                    and not path.exists()):
                self.drop(doc)
                self.report.removed += 1

    # -- one file --------------------------------------------------------------------------

    def prepare(self, item: _Work) -> _Prepared | None:
        """What storing the file takes: its record, the texts the encoder
        reads and the texts the words index gets. None when there is nothing
        to store: the file moved, is a copy, or was touched without a change."""
        stamp = self.stamp(item.path)
        if item.kind == Chart:
            return self.prepare_chart(item, stamp)
        raw = read_file(item.path)
        refusal = text_refusal(raw)
        if refusal:
            raise Refused(refusal)
        document = parse_file(raw, item.path)
        check_date(document.date)
        for image in document.images:
            self.shown_in.setdefault(pathlib.PurePosixPath(image).name, []).append(document.title)
        digest = content_hash(document.content)
        if item.old is None and self.stored_elsewhere(item, digest):
            return None
        if (item.old is not None and digest == item.old.record.content_hash
                and not self.needs_vectors(item.old) and self.db.has_text(item.old.ids[0])):
            self.touch(item.old)  # touched, not changed: later passes skip it
            self.report.unchanged += 1
            return None
        record = self.pipeline.create_metadata(document, item.path)
        if item.kind == Journal:
            record.type = Journal
        if item.old is None:
            outcome = "journal" if item.kind == Journal else "report"
        else:
            outcome = "embedded" if digest == item.old.record.content_hash else "updated"
        passages = cut(document, self.settings)
        if passages.partly_embedded:
            self.report.partly_embedded.append(str(item.path))
        return _Prepared(item, record, passages.embedded, passages.texts, outcome, stamp)

    @staticmethod
    def stamp(path: pathlib.Path) -> tuple[int, int]:
        stat = path.stat()
        return stat.st_mtime_ns, stat.st_size

    def prepare_chart(self, item: _Work, stamp: tuple[int, int]) -> _Prepared | None:
        record = chart_record(item.path, read_file(item.path))
        check_date(record.date)
        if item.old is None and self.stored_elsewhere(item, record.content_hash):
            return None
        # Found by the words of its name; by meaning also through the titles
        # of the documents that show it.
        caption = chart_caption(item.path)
        shown_in = [t for t in dict.fromkeys(self.shown_in.get(item.path.name, [])) if t]
        return _Prepared(item, record, ["\n".join([caption, *shown_in])], [caption],
                         "chart" if item.old is None else "embedded", stamp)

    def store(self, prepared: _Prepared) -> None:
        """Stores one file's records (all or none), indexes their words and
        puts them in the place of the document's old ones."""
        vectors = np.zeros((len(prepared.texts), self.dimension), np.float32)
        if prepared.vectors is not None:
            vectors[:len(prepared.vectors)] = prepared.vectors
        indexed = self.db.words_stats().indexed
        ids = self.db.add_vectors(vectors, [prepared.record] * len(prepared.texts), texts=prepared.texts)
        if self.db.words_stats().indexed == indexed:
            self.report.not_indexed.append(str(prepared.item.path))
        if not prepared.record.date:
            self.report.undated.append(str(prepared.item.path))
        self.install(ids, prepared.item.old)
        if prepared.outcome in self.report.added:
            self.report.added[prepared.outcome] += 1
        elif prepared.outcome == "updated":
            self.report.updated += 1
        else:
            self.report.embedded += 1
        self.report.passages_added += len(ids)

    def install(self, ids: list[int], old: Doc | None) -> None:
        """The document's new passages take the place of its old ones."""
        if old is not None:
            self.drop(old)
        for id in ids:
            stored = self.db.get_metadata(id)
            if stored is not None:
                self.catalogue.add(stored)

    def drop(self, doc: Doc) -> None:
        for id in self.catalogue.forget(doc.key):
            self.db.remove(id)  # its text and words go with it

    def hash_chart(self, path: pathlib.Path, doc: Doc) -> None:
        """Gives a chart stored before charts had hashes the hash of its
        file, so that its file can be served again."""
        try:
            digest = content_hash(read_file(path))
        except OSError:
            return  # the next pass tries again
        self.set_fields(doc, content_hash=digest)

    def touch(self, doc: Doc) -> None:
        self.set_fields(doc, updated_at=int(time.time() * 1000))

    def set_fields(self, doc: Doc, **fields: Any) -> None:
        """Sets record fields in every record of a document, and in the catalogue's copy."""
        for id in doc.ids:
            meta = self.db.get_metadata(id)
            if meta is not None:
                for name, value in fields.items():
                    setattr(meta, name, value)
                self.db.update_metadata(id, meta)
        for name, value in fields.items():
            setattr(doc.record, name, value)

    def stored_elsewhere(self, item: _Work, digest: str) -> bool:
        """A file of the same name and content (a chart stored before charts
        had hashes: the same name) is stored under another path: the record
        follows the file when that path is gone (the archive moved); a copy of
        a text beside a file still there is not stored twice."""
        if item.path.name not in self.names:
            return False
        same = self.by_content.get((item.path.name, digest))
        if same is None and item.kind == Chart:
            same = self.by_content.get((item.path.name, ""))
        if same is None:
            return False
        if pathlib.Path(same.record.source_file).exists():
            if item.kind == Chart:
                return False
            self.report.unchanged += 1
            return True
        old_key = same.key
        ids = self.catalogue.forget(old_key)
        for id in ids:
            meta = self.db.get_metadata(id)
            if meta is not None:
                meta.source_file = str(item.path)
                self.db.update_metadata(id, meta)
                self.catalogue.add(meta)
        self.report.moved += 1
        return True


def listing_failure(folder: pathlib.Path, error: BaseException) -> str:
    """Why a folder cannot be listed, in the system's words when it has them."""
    try:
        with os.scandir(folder):
            pass
    except OSError as failure:
        return reason(failure)
    return str(error)
