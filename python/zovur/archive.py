"""An archive of journals, reports and charts kept in a database directory.

``Archive`` owns the directory: its vector database, its words index, its
text encoder and its ingest. It answers questions with whole documents,
each shown by the passage that matched::

    with zovur.Archive("my_db", create=True) as archive:
        archive.ingest("~/bellwether")               # journals, reports/, charts/
    with zovur.Archive("my_db") as archive:          # read-only
        for hit in archive.search("central bank officials sounded restrictive", k=5):
            print(hit.rank, hit.record.date, hit.title, hit.passage.text[:80])
        days = archive.similar("2024-06-12", k=5)

Every document is split into passages that fit the encoder (headings first,
then paragraphs, then sentences, with a small overlap); each passage is a
record of the database with the document's metadata, its own vector and its
text, whose words the database indexes. The database commits all of it, and
the archive's settings, together: a reader sees texts, words and vectors of
one commit. A document is found by its best passage. Databases ingested
before passages existed hold one passage per document and are searched the
same way.

The command line (``zovur``), the page (``zovur serve``) and the main job
are front-ends over this class; nothing else assembles a search. Its records
are in _models, its errors in _errors; how it opens, catalogues, searches
and ingests in _opening, _catalogue, _search and _ingest.
"""
from __future__ import annotations

import operator
import os
import pathlib
import re
import stat
import time
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from ._catalogue import Catalogue, Doc
from ._encoder_record import EncoderIdentity, refusal
from ._errors import ArchiveError, NotInArchive
from ._export import export
from ._files import archive_root, parse_file, read_stored_file, resolved
from ._fusion import Fusion
from ._models import MODES, ArchiveStats, Day, Document, Filters, Hit, IngestReport, PassageSettings, is_text
from ._opening import (QUANTIZATIONS, choose_encoder, encoder_record, hold_vectors_as, load_settings, open_or_create,
                       save_settings, stored_settings)
from ._search import Searcher
from ._text import is_iso_date, type_name
from ._words import Words, new_archive_words_config
from ._zovur import Chart, DocumentType, FileSystem, Journal, parse_markdown

__all__ = ["Archive"]


class Archive:
    """A database directory with its words index and encoder: ingest, search,
    similar days, documents and counts.

    path: the database directory. writable: open for ingest (one writer per
    directory, in any process); otherwise read-only: a reader takes no lock,
    never waits for a writer and is never waited for, and sees the commit
    it opened until refresh() (or follow=True) moves it to the newest.
    create: make a new database when the directory does not exist or is
    empty (implies writable). encoder: "auto"
    (the built-in sentence encoder when the "embed" extra is installed,
    otherwise none), None (no encoder: documents are stored without vectors
    and found by their words), or any text encoder (an object with a
    `dimension` and a call from a list of texts to an array of vectors).
    An encoder that reads questions and passages differently (E5, BGE) may
    say so with the attributes `query_prefix` and `passage_prefix`, put
    before every question and passage it is given. The archive records the
    encoder its vectors come from (its name, dimension and `digest` when it
    has one) and refuses another one for searching by meaning and for
    ingest (ArchiveError) until ingest(re_encode=True) re-embeds every
    document with it. A new archive takes an encoder's dimension when it is
    larger than the database's default, so that its vectors are kept whole.
    fusion: how hybrid search weighs meaning against words. passages: how a
    new archive cuts documents (an existing one keeps its own settings).
    follow: a reader refreshes before every search, similar, document,
    file, date and count look-up, so that it always answers from the newest
    commit.
    wait: seconds a writer waits for another writer to finish.
    file_system: what every step of the database's commits passes through
    (a zovur.FaultInjector, in tests that fail, slow down or end a commit
    at a chosen step); None: the system's calls.
    quantization: how a writer's database holds its vectors in memory:
    "int8" (8-bit codes, a quarter of the floats' memory; the best hits are
    scored again on the floats, read from the index file), "int8-f16" (the
    same with those floats at half precision: about half the disk),
    "int8-bare" (codes alone, no re-scoring: the smallest file, a little
    less recall) or "none" (floats). None keeps what the database has (a new one: floats). A
    writer asked for the other form rebuilds the index into it.

    Raises ArchiveError naming the path when the directory is not a
    database (or not free for a new one: a new database's parent directory
    must exist) or cannot be opened, and ArchiveBusy when another writer
    holds it. Not safe to share between
    threads while one of them ingests or refreshes.
    """

    def __init__(self, path: str | os.PathLike[str], *, writable: bool = False, create: bool = False,
                 encoder: Any = "auto", fusion: Fusion | None = None, passages: PassageSettings | None = None,
                 follow: bool = False, wait: float = 0.0, quantization: str | None = None,
                 file_system: FileSystem | None = None) -> None:
        self.path = resolved(path)
        self.writable = writable or create
        if quantization is not None and quantization not in QUANTIZATIONS:
            raise ValueError(f"unknown quantization {quantization!r}; one of: {', '.join(QUANTIZATIONS)}")
        if quantization is not None and not self.writable:
            raise ValueError("quantization is chosen by a writer (writable=True or create=True)")
        self.follow = follow and not self.writable
        self.fusion = fusion or Fusion()
        self.db = open_or_create(self.path, writable=self.writable, create=create, wait=wait,
                                quantization=QUANTIZATIONS[quantization or "none"], file_system=file_system,
                                dimension=getattr(encoder, "dimension", 0) if not isinstance(encoder, str) else 0)
        try:
            if quantization is not None:
                hold_vectors_as(self.db, QUANTIZATIONS[quantization])
            if self.writable and self.db.words_stats().texts == 0:
                # No text yet: its words are analysed as a new archive's are.
                self.db.reanalyse_words(new_archive_words_config())
            self.settings = load_settings(self.db, self.path, passages)
            self.encoder, self.encoder_note = choose_encoder(self.db, encoder)
            if self.encoder is not None:
                self.db.set_text_encoder(self.encoder)
            self._load_view()
        except BaseException:
            self.db.close()
            raise

    def _load_view(self) -> None:
        """The catalogue and the encoder's record of the database's commit."""
        self.encoder_record = encoder_record(stored_settings(self.db, self.path))
        self.words = Words(self.db)
        self._catalogue = Catalogue(self.db)
        self._searcher = Searcher(self.db, self._catalogue, self.words, getattr(self.encoder, "query_prefix", ""))

    def refresh(self) -> bool:
        """Moves a reader to the newest commit (its records, texts, words and
        vectors alike); returns whether anything changed. A writer always has
        the newest and returns False. On failure (the database removed or
        replaced by another, a damaged file) the reader keeps its commit and
        the library's error is raised (zovur.ZelError)."""
        if self.writable:
            return False
        moved = self.db.refresh()
        if moved:
            self._load_view()
        return moved

    def _follow(self) -> None:
        # A failure is raised: an answer from a database that is gone or
        # damaged would look like one from the newest commit.
        if self.follow:
            self.refresh()

    # -- life ---------------------------------------------------------------------------

    def close(self) -> None:
        """Commits what an ingest stored (a writer) and releases the directory.
        When that commit cannot be made (a full disk), the directory is
        released all the same, with its last commit whole, and the error
        raised."""
        if not self.db.is_ready():
            return
        try:
            self.db.close()
        except RuntimeError:
            self.db.discard()
            raise

    def __enter__(self) -> Archive:
        return self

    def __exit__(self, exc_type: object, exc: BaseException | None, traceback: object) -> None:
        try:
            self.close()
        except Exception as late:
            if exc is None:
                raise
            # The error that ended the block is the one to see.
            exc.add_note(f"closing the archive failed too: {late}")

    def __repr__(self) -> str:
        how = "writable" if self.writable else "read-only"
        return f"<Archive {str(self.path)!r} {how}, {len(self._catalogue)} documents>"

    def __len__(self) -> int:
        """The number of documents."""
        return len(self._catalogue)

    # -- what can run ---------------------------------------------------------------------

    def mode_for(self, mode: str) -> tuple[str, str]:
        """The search that `mode` runs on this archive, and why when it is not
        `mode`: without an encoder, or with no vector stored, hybrid and rrf
        search by words alone (vector raises ArchiveError instead)."""
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}; one of: {', '.join(MODES)}")
        if mode == "bm25":
            return mode, ""
        other = refusal(self.encoder_record, self.encoder)
        if other:
            raise ArchiveError(f"{mode} search cannot run: {other}")
        why = ""
        if self.encoder is None:
            why = self.encoder_note or "no text encoder"
        elif all(self._catalogue.is_vectorless(doc) for doc in self._catalogue.docs.values()):
            why = "no document has a vector yet (ingested without an encoder)"
        if not why:
            return mode, ""
        if mode == "vector":
            raise ArchiveError(f"vector search cannot run: {why}")
        return "bm25", why

    @property
    def words_trusted(self) -> bool:
        """Always True: the words are part of every commit of the database,
        so they can no longer be missing or behind it."""
        return True

    # -- search -----------------------------------------------------------------------------

    def search(self, question: str, k: int = 10, *, mode: str = "hybrid", date_from: str | None = None,
               date_to: str | None = None, type: DocumentType | str | None = None, bias: str | None = None,
               asset: str | None = None, one_per_date: bool = False, fusion: Fusion | None = None,
               asset_exact: bool = False, filters: Filters | None = None) -> list[Hit]:
        """The k documents that best answer `question`, best first, one hit per
        document shown by its best passage.

        mode: "hybrid" (default: meaning and words, combined by `fusion`),
        "rrf" (the same two sides by reciprocal rank), "vector" (meaning) or
        "bm25" (words); see mode_for for what runs without an encoder.
        Filters apply inside both sides, so k documents come back whenever k
        documents pass them and answer by meaning or share a word with the
        question (bm25 returns only documents that share a word).
        one_per_date: at most one document per date. type: a DocumentType or
        its name. asset: a chart's asset or its symbol, case ignored
        (asset_exact: the whole asset, byte for byte). filters: the same as
        one Filters, made (and so checked) beforehand; then the filter
        arguments are left out.

        A question without a word to search by (only stop words such as
        "the", or single letters) is answered by meaning alone; raises
        ValueError for one when the search runs by words alone (bm25, or no
        encoder), for an empty question or one that is not text, k < 1 or an
        unknown mode, FilterError (a ValueError) for a filter that cannot
        hold, and TypeError for an argument of the wrong kind.
        """
        if filters is None:
            filters = Filters(date_from, date_to, type, bias, asset, asset_exact)
        elif any(v is not None for v in (date_from, date_to, type, bias, asset)) or asset_exact:
            raise ValueError("give the filters as one Filters or one by one, not both")
        check_question(question)
        check_count("k", k)
        check_flag("one_per_date", one_per_date)
        self._follow()
        mode, _ = self.mode_for(mode)
        if mode == "bm25" and not self.words.terms(question):
            # Meaning needs no words; words alone have nothing to go on.
            raise ValueError(f"the question {question!r} has no word to search by (only stop words such as "
                             "'the' or 'of', or single letters); search by meaning (mode 'vector' or 'hybrid') "
                             "with an encoder")
        return self._searcher.search(question, k, mode, filters, one_per_date, fusion or self.fusion)

    # -- similar days -----------------------------------------------------------------------

    def similar(self, date: str, k: int = 5) -> list[Hit]:
        """The k journals most like the journal of `date`, one per date, the day
        itself left out, most alike first. A journal is compared by the mean of
        its passages' vectors; one stored without a vector is compared by its
        words. NotInArchive (an ArchiveError) when no journal has that date;
        ValueError for a date not written YYYY-MM-DD or k < 1."""
        if not is_iso_date(date):
            raise ValueError(f"not a date (YYYY-MM-DD): {date!r}")
        check_count("k", k)
        self._follow()
        journals = sorted((d for m in self.db.find_by_date(date) if m.type == Journal
                           if (d := self._catalogue.by_id(m.id)) is not None), key=lambda d: d.ids[0])
        if not journals:
            dates = sorted({d.record.date for d in self._catalogue.docs.values()
                            if d.record.type == Journal and d.record.date})
            hint = f" (journals run from {dates[0]} to {dates[-1]})" if dates else " (it holds no journal)"
            raise NotInArchive(f"no journal dated {date} in {self.path}{hint}", f"no journal dated {date}{hint}")
        return self._searcher.similar(journals[0], k, self.fusion)

    # -- documents --------------------------------------------------------------------------

    def document(self, id: int) -> Document:
        """The document one of whose passages has `id`; KeyError when none,
        TypeError for an id that is not a whole number."""
        self._follow()
        return self._document(self._doc(id))

    def _doc(self, id: int) -> Doc:
        if isinstance(id, bool) or not isinstance(id, (int, np.integer)):
            raise TypeError(f"a document id is a whole number, not {type(id).__name__}: {id!r}")
        doc = self._catalogue.by_id(operator.index(id))
        if doc is None:
            raise KeyError(f"no document with id {id}")
        return doc

    def _document(self, doc: Doc) -> Document:
        texts = tuple(self.db.text(p) or "" for p in doc.passage_ids)
        return Document(doc.ids[0], doc.record, self._catalogue.title(doc), texts, tuple(doc.passage_ids),
                        not self._catalogue.is_vectorless(doc), tuple(doc.ids))

    def documents(self) -> list[Document]:
        """Every document, by id."""
        self._follow()
        return [self._document(doc) for doc in self._catalogue.in_order()]

    def dates(self) -> list[str]:
        """The distinct dates of the documents, ascending."""
        self._follow()
        return self._catalogue.dates()

    def days(self) -> list[Day]:
        """Every date that has a journal, ascending, with that journal's bias
        and gold figure (the first stored journal's when a date has several)."""
        self._follow()
        firsts: dict[str, Doc] = {}
        for doc in self._catalogue.in_order():
            if doc.record.type == Journal and doc.record.date:
                firsts.setdefault(doc.record.date, doc)
        return [Day(date, doc.ids[0], doc.record.bias or "", doc.record.gold_price)
                for date, doc in sorted(firsts.items())]

    # -- files ------------------------------------------------------------------------------

    def file(self, id: int) -> bytes:
        """The bytes of the file a document was stored from (a chart's image,
        a journal's Markdown), read from the path its record holds: a caller
        names a document, never a path. Served only while the file's real
        path lies inside the archive it was stored from (a link within the
        archive is fine) and it holds what was stored. KeyError for an
        unknown id; ArchiveError when the file is gone, cannot be read, lies
        outside the archive or has changed."""
        self._follow()
        doc = self._doc(id)
        if not doc.record.source_file:
            raise ArchiveError(f"document {doc.ids[0]} was not stored from a file")
        return read_stored_file(doc.record, doc.ids[0])

    def text(self, id: int) -> str:
        """A journal's or report's Markdown as it was written: its file's,
        while the file still holds what was stored, otherwise the text stored
        with it (what search answers from). KeyError for an unknown id;
        ValueError for a chart."""
        self._follow()
        return self._markdown(self._doc(id))

    def _markdown(self, doc: Doc) -> str:
        if doc.record.type == Chart:
            raise ValueError(f"document {doc.ids[0]} is a chart; its file is an image")
        if doc.record.source_file:
            try:
                raw = read_stored_file(doc.record, doc.ids[0])
                return parse_file(raw, doc.record.source_file).content
            except ArchiveError:
                pass  # gone, moved out of the archive or changed: the stored text is what was stored
        if len(doc.ids) > 1 and self.settings.whole:
            return self.db.text(doc.ids[0]) or ""
        return "\n\n".join(self.db.text(p) or "" for p in doc.passage_ids)

    def charts(self, id: int, links: Iterable[str] | None = None) -> dict[str, int]:
        """The stored charts that image links of a document name: each link,
        as written, with the chart's id: the chart of that path beside the
        document, else the first of that file name (as ingest captions
        charts). links: the links to resolve (say, those a Markdown renderer
        found); by default the document's .png links as parse_markdown finds
        them. URLs and links to no stored chart are left out. KeyError for
        an unknown id."""
        self._follow()
        doc = self._doc(id)
        if links is None:
            if doc.record.type == Chart:
                return {}
            links = parse_markdown(self._markdown(doc), pathlib.Path(doc.record.source_file).name).images
        charts = [d for d in self._catalogue.in_order() if d.record.type == Chart]
        by_path = {d.record.source_file: d.ids[0] for d in charts}
        by_name: dict[str, int] = {}
        for d in charts:
            by_name.setdefault(pathlib.Path(d.record.source_file).name, d.ids[0])
        here = pathlib.Path(doc.record.source_file).parent
        shown: dict[str, int] = {}
        for link in links:
            if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", link):
                continue  # a URL, not a file of the archive
            beside = os.path.normpath(here / link)
            chart = by_path.get(beside, by_name.get(pathlib.PurePosixPath(link.replace("\\", "/")).name))
            if chart is not None:
                shown[link] = chart
        return shown

    def stats(self) -> ArchiveStats:
        """What the archive holds; its size on disk is the blocks its files
        take (a file the database reserved ahead counts what it uses)."""
        self._follow()
        by_type: dict[str, int] = {}
        for doc in self._catalogue.docs.values():
            name = type_name(doc.record.type)
            by_type[name] = by_type.get(name, 0) + 1
        dates = self._catalogue.dates()
        config = self.db.config()
        words = self.db.words_stats()
        return ArchiveStats(
            documents=len(self._catalogue), passages=len(self._catalogue.doc_of), by_type=by_type,
            with_vector=sum(not self._catalogue.is_vectorless(d) for d in self._catalogue.docs.values()),
            words_passages=words.indexed, words_terms=words.terms,
            dates=len(dates), first_date=dates[0] if dates else None, last_date=dates[-1] if dates else None,
            dimension=config.dimension, metric=config.metric.name, bytes_on_disk=blocks_used(self.path))

    def export(self, out: str | os.PathLike[str]) -> int:
        """Writes one line per document (its first passage's record) to `out`:
        JSON lines for .jsonl/.json/.ndjson, as export_training_data writes
        them; Parquet for .parquet and Arrow IPC for .arrow/.feather/.ipc
        (these need pyarrow: ImportError without it). `out` is replaced whole
        or not at all. Returns how many documents were written. ValueError for
        another suffix; ArchiveError naming `out` when it cannot be written
        there (no such directory, a directory, inside the database)."""
        return export(self.db, {doc.ids[0] for doc in self._catalogue.docs.values()}, resolved(out), self.path)

    # -- ingest -----------------------------------------------------------------------------

    def ingest(self, archive: str | os.PathLike[str], *, since: str | None = None, remove_missing: bool = True,
               progress: Any = None, stop: Callable[[], bool] | None = None, workers: int = 0,
               ray: str | None = None, re_encode: bool = False) -> IngestReport:
        """Stores the archive's new and edited files and drops the records of
        files that are gone; returns the counts of the pass (an IngestReport).

        The archive is laid out with journals (*Journal*.md) at the top,
        charts/*.png and reports/*.md. A file is stored once: a later pass
        stores only new files, replaces edited ones (with all their
        passages), follows files that moved (same name and content) and,
        unless `remove_missing` is False, removes the documents of files
        that are no longer there. since: leave out files dated before it.
        progress: an object with start(total, what), step(n) (files) and
        note(message), and optionally passages(n); stop: called between
        files, True ends the pass early (files read but not yet stored wait
        for the next pass).

        A file that is not text (a .md of binary bytes) or whose name holds
        an impossible date (2024-02-30) is not stored: it is listed in the
        report's errors with the reason. A file whose name holds no date is
        stored and listed in `undated`. A folder that cannot be listed
        (charts/ or reports/ unreadable, or a link that loops) is listed in
        the errors, the rest is ingested and its documents are kept.

        The texts of many files share each call to the encoder, which works
        while the files that follow are read and those before are stored.
        workers: 0 (the default) encodes in this process, on the encoder's own
        threads; N > 0 in N processes (at most one per core), each with a
        copy of the encoder on one thread. ray: "auto" or a cluster's address
        encodes on the actors of a Ray cluster (the "ray" extra). Other
        processes need an encoder that can be built again there (the built-in
        one can). Storing is always this process's, in file order: the ids,
        records and words are those of a run in this process alone.

        re_encode: store every document again with vectors of this archive's
        encoder, the way to move an archive to another encoder. The archive
        records the new encoder once every document has been stored again;
        a pass stopped or failed before that leaves it recording the old one
        (run it again to finish).

        What was stored is committed before this returns. ArchiveError when
        the archive cannot be listed, was opened read-only, or its vectors
        come from another encoder and re_encode is False.
        """
        # Loaded with the first ingest: a reader needs neither (nor their imports).
        from ._encoding import check_workers, encoding_for
        from ._ingest import IngestPass
        if not self.writable:
            raise ArchiveError(f"{self.path} was opened read-only; open it with writable=True to ingest")
        if since is not None and not is_iso_date(since):
            raise ValueError(f"since must be a date written YYYY-MM-DD, got {since!r}")
        root = archive_root(archive)
        check_workers(workers, ray)
        if re_encode and self.encoder is None:
            raise ValueError("re_encode needs an encoder: the archive was opened without one")
        other = refusal(self.encoder_record, self.encoder)
        if other and not re_encode:
            raise ArchiveError(f"cannot ingest: {other}")
        if self.encoder is not None and self.encoder_record is None:
            self.encoder_record = EncoderIdentity.of(self.encoder)  # a new archive, or one from before records
        save_settings(self.db, self.settings, self.encoder_record)
        stored_before = {key: doc.ids[0] for key, doc in self._catalogue.docs.items()} if re_encode else {}
        encoding = encoding_for(self.encoder, workers, ray)
        try:
            report = IngestPass(self.db, self._catalogue, self.settings, root, since=since,
                                remove_missing=remove_missing, progress=progress, stop=stop, encoding=encoding,
                                passage_prefix=getattr(self.encoder, "passage_prefix", ""),
                                re_encode=re_encode).run()
        finally:
            if encoding is not None:
                encoding.close()
        if re_encode:
            self._finish_re_encoding(stored_before, progress)
        return report

    def watch(self, archive: str | os.PathLike[str], *, interval: float = 10.0,
              stop: Callable[[], bool] | None = None, on_pass: Callable[[IngestReport], Any] | None = None,
              **options: Any) -> IngestReport:
        """Ingests the archive, then again whenever its folders change, looking
        every `interval` seconds, until `stop()` returns True (between files,
        and while it waits). options: those of ingest. on_pass: called with
        each pass's report. Returns the counts of all passes together; the
        errors of ingest are raised."""
        root = archive_root(archive)
        if not interval > 0:
            raise ValueError(f"interval must be a positive number of seconds, got {interval!r}")
        from ._ingest import archive_signature
        stop = stop or (lambda: False)
        total = IngestReport()
        seen = None
        while not stop():
            now = archive_signature(root)
            if now != seen:
                seen = now
                report = self.ingest(root, stop=stop, **options)
                total.merge(report)
                if on_pass is not None:
                    on_pass(report)
            deadline = time.monotonic() + interval
            while not stop() and time.monotonic() < deadline:
                time.sleep(min(0.1, max(0.0, deadline - time.monotonic())))
        return total

    def _finish_re_encoding(self, stored_before: dict[str, int], progress: Any) -> None:
        """Records this archive's encoder when every document was stored
        again (each under new ids); says how many were not otherwise."""
        left = sum(1 for key, doc in self._catalogue.docs.items() if stored_before.get(key) == doc.ids[0])
        if left:
            if progress is not None:
                progress.note(f"{left} documents keep vectors of {self.encoder_record}; "
                              "run the ingest with re-encoding again to finish")
            return
        self.encoder_record = EncoderIdentity.of(self.encoder)
        save_settings(self.db, self.settings, self.encoder_record)
        self.db.sync()  # the record moves in a commit of its own, once every vector has


def check_question(question: str) -> None:
    if not isinstance(question, str):
        raise TypeError(f"the question must be a str, not {type(question).__name__}")
    if not question.strip():
        raise ValueError("the question is empty")
    if not is_text(question):
        raise ValueError(f"the question is not text that can be searched (it holds a lone surrogate): {question!r}")


def check_count(name: str, value: int) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}: {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")


def check_flag(name: str, value: bool) -> None:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}: {value!r}")


def blocks_used(directory: pathlib.Path) -> int:
    """The bytes the files under `directory` take on disk (their blocks, as
    du counts them): a file reserved ahead and still sparse counts what it
    holds, not its apparent size."""
    total = 0
    for folder, _, names in os.walk(directory):
        for name in names:
            try:
                info = os.lstat(os.path.join(folder, name))
            except OSError:
                continue  # removed meanwhile
            if stat.S_ISREG(info.st_mode):
                total += info.st_blocks * 512
    return total
