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

The command line (``zovur``) and the main job are front-ends over this
class; nothing else assembles a search.
"""
from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import re
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

from . import _zovur as z
from ._encoder_record import EncoderIdentity, refusal
from ._errors import ArchiveBusy, ArchiveError, NotInArchive
from ._files import read_stored_file
from ._fusion import Candidate, Fusion, decisive_terms, fuse
from ._text import heading_of, is_iso_date, title_from, type_name
from ._words import Words, new_archive_words_config

__all__ = ["Archive", "ArchiveBusy", "ArchiveError", "ArchiveStats", "Day", "Document", "Excerpt", "Filters",
           "Fusion", "Hit", "MODES", "NotInArchive", "PassageSettings"]

# What the database itself keeps in its directory (config.json marks one).
DATABASE_MARK = "config.json"
# The archive's settings: a file of the database, committed with it.
SETTINGS_FILE = "archive.json"
# hybrid: meaning and words, convex combination; rrf: the same two sides by
# reciprocal rank; vector: meaning only; bm25: words only.
MODES = ("hybrid", "rrf", "vector", "bm25")
# How a database may hold its vectors (Archive's `quantization`): floats, or
# 8-bit codes with the floats they are re-ranked with kept whole, at half
# precision, or not at all.
VectorForm = tuple[z.Quantization, z.RerankFloats]
QUANTIZATIONS: dict[str, VectorForm] = {
    "none": (z.Quantization.Float, z.RerankFloats.Float32),
    "int8": (z.Quantization.Int8, z.RerankFloats.Float32),
    "int8-f16": (z.Quantization.Int8, z.RerankFloats.Float16),
    "int8-bare": (z.Quantization.Int8, z.RerankFloats.Omitted),
}
BIASES = ("BULLISH", "BEARISH", "NEUTRAL")
# Records of one candidate document scored on both sides (see _complete_scores).
COMPLETED_RECORDS = 512


# -- settings and records ---------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class PassageSettings:
    """How documents are cut into passages (kept in the archive's directory,
    so that every later ingest cuts them alike).

    max_bytes: the longest passage, in UTF-8 bytes: 250 bytes is two or three
    sentences, about 40 words. The built-in encoder could read 256 tokens,
    but a fact is found best in a short passage (bench/quality/evaluate.py
    measured 1 000, 600, 400, 250 and 150 bytes).
    overlap_bytes: how much of the previous passage a passage repeats, in
    whole sentences, when it continues the same section.
    """

    max_bytes: int = 250
    overlap_bytes: int = 60
    # Whether the encoder reads a passage after its document's title and its
    # section's heading (the words index gets the passage alone).
    context: bool = True
    # Whether a document of several passages also keeps a record of its whole
    # text (its first record): the encoder's vector of its beginning and the
    # words of all of it, as documents were stored before passages. A short
    # document is found best as a whole, a fact in a long one by its passage.
    whole: bool = True
    # The most records of one document the encoder reads: a document longer
    # than that (2 000 passages are about 500 KB of text) is found by meaning
    # in its beginning and by words everywhere, so that one huge file does
    # not hold an ingest for long (a 20 MB file is some 100 000 passages).
    max_embedded: int = 2000

    def __post_init__(self) -> None:
        if self.max_bytes < 64:
            raise ValueError(f"max_bytes must be at least 64, got {self.max_bytes}")
        if not 0 <= self.overlap_bytes <= self.max_bytes // 2:
            raise ValueError(f"overlap_bytes must lie between 0 and max_bytes / 2, got {self.overlap_bytes}")
        if self.max_embedded < 1:
            raise ValueError(f"max_embedded must be at least 1, got {self.max_embedded}")


@dataclasses.dataclass(frozen=True)
class Filters:
    """Which documents a search may return; every field that is set must hold.
    Dates are "YYYY-MM-DD" and both bounds are inclusive. asset: a chart's
    asset or its symbol, case ignored ("xauusd" finds XAUUSD_4H_2024-04-12);
    with asset_exact, the whole asset byte for byte."""

    date_from: str | None = None
    date_to: str | None = None
    type: z.DocumentType | None = None
    bias: str | None = None
    asset: str | None = None
    asset_exact: bool = False

    def __post_init__(self) -> None:
        for name in ("date_from", "date_to"):
            value = getattr(self, name)
            if value is not None and not is_iso_date(value):
                raise ValueError(f"{name} must be a date written YYYY-MM-DD, got {value!r}")
        if self.date_from and self.date_to and self.date_from > self.date_to:
            raise ValueError(f"date_from {self.date_from} is after date_to {self.date_to}")
        if self.bias is not None and self.bias.upper() not in BIASES:
            raise ValueError(f"unknown bias {self.bias!r}; one of: {', '.join(b.lower() for b in BIASES)}")
        if self.bias is not None:
            object.__setattr__(self, "bias", self.bias.upper())
        if self.type is not None and not isinstance(self.type, z.DocumentType):
            raise TypeError(f"type must be a zovur.DocumentType, got {type(self.type).__name__}")

    def any(self) -> bool:
        return any(v is not None for v in (self.date_from, self.date_to, self.type, self.bias, self.asset))

    def options(self, k: int, *, one_per_date: bool = False) -> z.QueryOptions:
        """Query options that apply every filter inside the vector search."""
        options = z.QueryOptions()
        options.k = k
        options.ef_search = max(k, 64)
        options.type_filter = self.type
        options.asset_filter = self.asset
        options.asset_match = z.AssetMatch.Exact if self.asset_exact else z.AssetMatch.Symbol
        options.date_from = self.date_from
        options.date_to = self.date_to
        options.bias_filter = self.bias
        options.deduplicate_by_date = one_per_date
        options.complete_filters = True
        return options


@dataclasses.dataclass(frozen=True)
class Excerpt:
    """The passage of a document that answered a question."""

    text: str
    heading: str  # the heading of the section it begins in, or ""
    index: int    # its place among the document's passages, from 0
    count: int    # how many passages the document has
    # Where the question's words occur in `text`: (start, end) offsets.
    highlights: tuple[tuple[int, int], ...] = ()


@dataclasses.dataclass(frozen=True)
class Hit:
    """One document that answers a question."""

    rank: int
    id: int               # the document's id: the id of its first passage
    record: z.Metadata    # date, type, bias, asset, market figures, source file
    title: str
    mode: str             # the search that ranked it (see MODES)
    score: float          # its score under that search (higher is better)
    vector_score: float | None  # cosine similarity of its best passage to the question
    words_score: float | None   # BM25 score of its best passage (None: no word of the question)
    matched: tuple[str, ...]    # the question's words found in the passage shown
    passage: Excerpt

    @property
    def path(self) -> pathlib.Path:
        return pathlib.Path(self.record.source_file)


@dataclasses.dataclass(frozen=True)
class Document:
    """A stored document: its record and its passages in order."""

    id: int
    record: z.Metadata
    title: str
    passages: tuple[str, ...]
    passage_ids: tuple[int, ...]
    has_vector: bool
    # Every record it holds: its passages, and first the record of its whole
    # text when it has several passages.
    record_ids: tuple[int, ...] = ()

    @property
    def path(self) -> pathlib.Path:
        return pathlib.Path(self.record.source_file)


@dataclasses.dataclass(frozen=True)
class Day:
    """A date of the archive's journals, as a timeline draws it."""

    date: str
    id: int                   # the document id of the day's journal
    bias: str                 # "BULLISH", "BEARISH", "NEUTRAL" or ""
    gold_price: float | None  # the journal's gold figure (its close), or None


@dataclasses.dataclass(frozen=True)
class ArchiveStats:
    documents: int
    passages: int
    by_type: dict[str, int]             # documents per type name ("journal", "weekly_rundown", ...)
    with_vector: int                    # documents with real vectors
    words_passages: int                 # passages in the words index
    words_terms: int
    dates: int
    first_date: str | None
    last_date: str | None
    dimension: int
    metric: str
    bytes_on_disk: int


# -- the catalogue of documents ------------------------------------------------------------


@dataclasses.dataclass
class _Doc:
    key: str
    ids: list[int]          # its records' ids, ascending
    record: z.Metadata      # the first record's

    @property
    def passage_ids(self) -> list[int]:
        """Its passages in order: every record but the first, the whole
        text's, when it has several; its one record otherwise."""
        return self.ids[1:] if len(self.ids) > 1 else self.ids


def _doc_key(meta: z.Metadata) -> str:
    # Records that did not come from a file are documents of their own.
    return meta.source_file or f"#{meta.id}"


class _Catalogue:
    """Documents by key, and the document of every passage id."""

    def __init__(self, records: Iterable[z.Metadata]) -> None:
        self.docs: dict[str, _Doc] = {}
        self.doc_of: dict[int, str] = {}
        for meta in sorted(records, key=lambda m: m.id):
            self.add(meta)

    def add(self, meta: z.Metadata) -> None:
        key = _doc_key(meta)
        doc = self.docs.get(key)
        if doc is None:
            self.docs[key] = _Doc(key, [meta.id], meta)
        else:
            doc.ids.append(meta.id)
            if meta.id < doc.ids[0]:
                doc.ids.sort()
                doc.record = meta
        self.doc_of[meta.id] = key

    def remove(self, key: str) -> list[int]:
        doc = self.docs.pop(key, None)
        if doc is None:
            return []
        for id in doc.ids:
            self.doc_of.pop(id, None)
        return doc.ids

    def by_id(self, id: int) -> _Doc | None:
        key = self.doc_of.get(id)
        return None if key is None else self.docs[key]


def _all_records(db: z.VectorDatabase) -> list[z.Metadata]:
    return [m for kind in z.DocumentType.__members__.values() for m in db.find_by_type(kind)]


# -- the archive ----------------------------------------------------------------------------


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
    database (or not free for a new one) or cannot be opened, and
    ArchiveBusy when another writer holds it. Not safe to share between
    threads while one of them ingests or refreshes.
    """

    def __init__(self, path: str | os.PathLike[str], *, writable: bool = False, create: bool = False,
                 encoder: Any = "auto", fusion: Fusion | None = None, passages: PassageSettings | None = None,
                 follow: bool = False, wait: float = 0.0, quantization: str | None = None,
                 file_system: z.FileSystem | None = None) -> None:
        self.path = pathlib.Path(path).expanduser().resolve()
        self.writable = writable or create
        if quantization is not None and quantization not in QUANTIZATIONS:
            raise ValueError(f"unknown quantization {quantization!r}; one of: {', '.join(QUANTIZATIONS)}")
        if quantization is not None and not self.writable:
            raise ValueError("quantization is chosen by a writer (writable=True or create=True)")
        self.follow = follow and not self.writable
        self.fusion = fusion or Fusion()
        self.db = _open_database(self.path, writable=self.writable, create=create, wait=wait,
                                 quantization=QUANTIZATIONS[quantization or "none"], file_system=file_system,
                                 dimension=getattr(encoder, "dimension", 0) if not isinstance(encoder, str) else 0)
        try:
            if quantization is not None:
                _hold_vectors_as(self.db, QUANTIZATIONS[quantization])
            if self.writable and self.db.words_stats().texts == 0:
                # No text yet: its words are analysed as a new archive's are.
                self.db.reanalyse_words(new_archive_words_config())
            self.settings = _load_settings(self.db, self.path, passages)
            self.encoder, self.encoder_note = _choose_encoder(self.db, encoder)
            if self.encoder is not None:
                self.db.set_text_encoder(self.encoder)
            self._term_weights: dict[str, float] = {}
            self._decisive: dict[str, float] = {}
            self._re_encoding = False
            self._load_view()
        except BaseException:
            self.db.close()
            raise

    def _load_view(self) -> None:
        """The catalogue and the encoder's record of the database's commit."""
        self.encoder_record = _encoder_record(_stored_settings(self.db, self.path))
        self.words = Words(self.db)
        self._catalogue = _Catalogue(_all_records(self.db))
        self._titles: dict[str, str] = {}
        self._vectorless: dict[str, bool] = {}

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
        return f"<Archive {str(self.path)!r} {how}, {len(self._catalogue.docs)} documents>"

    def __len__(self) -> int:
        """The number of documents."""
        return len(self._catalogue.docs)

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
        elif not any(not self._is_vectorless(doc) for doc in self._catalogue.docs.values()):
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
               date_to: str | None = None, type: z.DocumentType | None = None, bias: str | None = None,
               asset: str | None = None, one_per_date: bool = False, fusion: Fusion | None = None,
               asset_exact: bool = False) -> list[Hit]:
        """The k documents that best answer `question`, best first, one hit per
        document shown by its best passage.

        mode: "hybrid" (default: meaning and words, combined by `fusion`),
        "rrf" (the same two sides by reciprocal rank), "vector" (meaning) or
        "bm25" (words); see mode_for for what runs without an encoder.
        Filters apply inside both sides, so k documents come back whenever k
        documents pass them and answer by meaning or share a word with the
        question (bm25 returns only documents that share a word).
        one_per_date: at most one document per date. asset: a chart's asset
        or its symbol, case ignored (asset_exact: the whole asset, byte for
        byte).

        A question without a word to search by (only stop words such as
        "the", or single letters) is answered by meaning alone; raises
        ValueError for one when the search runs by words alone (bm25, or no
        encoder), for an empty question, k < 1, an unknown mode or a bad
        filter.
        """
        filters = Filters(date_from, date_to, type, bias, asset, asset_exact)
        _check_question(question, k)
        self._follow()
        mode, _ = self.mode_for(mode)
        if mode == "bm25" and not self.words.terms(question):
            # Meaning needs no words; words alone have nothing to go on.
            raise ValueError(f"the question {question!r} has no word to search by (only stop words such as "
                             "'the' or 'of', or single letters); search by meaning (mode 'vector' or 'hybrid') "
                             "with an encoder")
        fusion = fusion or self.fusion
        if mode == "rrf":
            fusion = dataclasses.replace(fusion, method="rrf")
        among = self.db.matching_ids(filters.options(1)) if filters.any() else None
        pool = max(2 * k, 20)
        candidates: dict[str, Candidate] = {}
        query = None
        if mode != "bm25":
            query = self._embed_question(question)
            self._meaning_candidates(query, filters, k if mode == "vector" else pool, one_per_date, candidates)
        if mode != "vector":
            self._words_candidates(question, pool, among, candidates)
        if mode in ("hybrid", "rrf"):
            self._complete_scores(question, query, candidates)
        self._term_weights = dict(self.db.term_weights(question))
        self._decisive = decisive_terms(self.words.written(question, self._term_weights), self._term_weights,
                                        fusion.exact_rarity, self.db.words_stats().indexed)
        ranked = self._rank(mode, fusion, candidates)
        return self._hits(mode, ranked, candidates, question, k, one_per_date)

    def _embed_question(self, question: str) -> np.ndarray:
        prefix = getattr(self.encoder, "query_prefix", "")
        return np.asarray(self.db.embed_texts([prefix + question])[0], dtype=np.float32)

    def _meaning_candidates(self, query: np.ndarray, filters: Filters, want: int, one_per_date: bool,
                            candidates: dict[str, Candidate]) -> None:
        """The passages nearest the question, until `want` documents have one
        (or every document that passes the filters has)."""
        want = min(want, self._documents_passing(filters))
        asked = max(4 * want, 40)
        while True:
            results = self.db.query_vector(query, filters.options(asked, one_per_date=one_per_date))
            found: dict[str, Candidate] = {}
            for r in results:
                key = self._catalogue.doc_of.get(r.id)
                if key is None or (r.score == 0.0 and self._is_vectorless(self._catalogue.docs[key])):
                    continue
                found.setdefault(key, Candidate(key)).meaning.setdefault(r.id, float(r.score))
            if len(found) >= want or len(results) < asked:
                break
            asked *= 4
        for key, c in found.items():
            candidates.setdefault(key, Candidate(key)).meaning.update(c.meaning)

    def _words_candidates(self, question: str, pool: int, among: np.ndarray | None,
                          candidates: dict[str, Candidate]) -> None:
        """The passages that share the most with the question, until `pool`
        documents have one (or the words run out, or every document allowed has)."""
        pool = min(pool, len(self._catalogue.docs) if among is None else len({
            self._catalogue.doc_of.get(int(id)) for id in among}))
        asked = max(4 * pool, 40)
        while True:
            results = self.db.search_words(question, asked, among)
            found: dict[str, Candidate] = {}
            for r in results:
                key = self._catalogue.doc_of.get(r.id)
                if key is None:
                    continue  # a passage the database no longer holds
                c = found.setdefault(key, Candidate(key))
                c.words.setdefault(r.id, float(r.score))
                c.matched.setdefault(r.id, list(r.matched_terms))
            if len(found) >= pool or len(results) < asked:
                break
            asked *= 4
        for key, c in found.items():
            target = candidates.setdefault(key, Candidate(key))
            target.words.update(c.words)
            target.matched.update(c.matched)

    def _documents_passing(self, filters: Filters) -> int:
        if not filters.any():
            return len(self._catalogue.docs)
        return len({self._catalogue.doc_of.get(int(id)) for id in self.db.matching_ids(filters.options(1))})

    def _complete_scores(self, question: str, query: np.ndarray | None, candidates: dict[str, Candidate]) -> None:
        """Both sides' scores for every passage of every candidate, so that a
        document found by one side is not scored as nothing by the other. A
        document of more than COMPLETED_RECORDS records has its first ones
        scored (the record of its whole text among them) besides those the
        searches found, so that one huge file does not slow every question."""
        ids_of = {key: self._catalogue.docs[key].ids[:COMPLETED_RECORDS] for key in candidates}
        ids = np.array([id for chosen in ids_of.values() for id in chosen], dtype=np.uint64)
        if ids.size == 0:
            return
        if query is not None:
            distances = self.db.distances_to(query, ids).tolist()
            start = 0
            for key, chosen in ids_of.items():
                part = distances[start:start + len(chosen)]
                start += len(chosen)
                if self._is_vectorless(self._catalogue.docs[key]):
                    continue
                meaning = candidates[key].meaning
                for id, distance in zip(chosen, part):
                    if distance != float("inf"):
                        meaning[id] = 1.0 - distance
        for r in self.db.search_words(question, int(ids.size), ids):
            owner = self._catalogue.doc_of.get(r.id)
            if owner is not None and owner in candidates:
                candidates[owner].words[r.id] = float(r.score)
                candidates[owner].matched[r.id] = list(r.matched_terms)

    def _rank(self, mode: str, fusion: Fusion, candidates: dict[str, Candidate]) -> list[tuple[str, float, int]]:
        """(document key, score, passage to show), best first; ties by id."""
        scored: list[tuple[str, float, int]]
        if mode in ("vector", "bm25"):
            side = "meaning" if mode == "vector" else "words"
            scored = []
            for key, c in candidates.items():
                scores: dict[int, float] = getattr(c, side)
                if scores:
                    best = max(scores, key=lambda p: (scores[p], -p))
                    scored.append((key, scores[best], best))
        else:
            fused = fuse(list(candidates.values()), fusion, self._term_weights, self._decisive)
            scored = [(key, score, passage) for key, (score, passage) in fused.items()]
        return sorted(scored, key=lambda s: (-s[1], self._catalogue.docs[s[0]].ids[0]))

    def _hits(self, mode: str, ranked: list[tuple[str, float, int]], candidates: dict[str, Candidate],
              question: str, k: int, one_per_date: bool) -> list[Hit]:
        hits: list[Hit] = []
        dates: set[str] = set()
        terms = self.words.terms(question)
        for key, score, passage_id in ranked:
            doc = self._catalogue.docs[key]
            if one_per_date:
                if doc.record.date in dates:
                    continue
                dates.add(doc.record.date)
            c = candidates[key]
            passage_id = _shown_passage(doc, c, passage_id)
            excerpt = self._excerpt(doc, passage_id, c.matched.get(passage_id) or terms)
            words = sorted({excerpt.text[b:e].lower() for b, e in excerpt.highlights},
                           key=lambda w: excerpt.text.lower().find(w))
            hits.append(Hit(len(hits) + 1, doc.ids[0], doc.record, self.title(doc), mode, float(score),
                            c.meaning_score, c.words_score, tuple(words), excerpt))
            if len(hits) == k:
                break
        return hits

    # -- similar days -----------------------------------------------------------------------

    def similar(self, date: str, k: int = 5) -> list[Hit]:
        """The k journals most like the journal of `date`, one per date, the day
        itself left out, most alike first. A journal is compared by the mean of
        its passages' vectors; one stored without a vector is compared by its
        words. NotInArchive (an ArchiveError) when no journal has that date;
        ValueError for a date not written YYYY-MM-DD or k < 1."""
        if not is_iso_date(date):
            raise ValueError(f"not a date (YYYY-MM-DD): {date!r}")
        if k < 1:
            raise ValueError(f"k must be at least 1, got {k}")
        self._follow()
        journals = sorted((self._catalogue.by_id(m.id) for m in self.db.find_by_date(date)
                           if m.type == z.Journal), key=lambda d: d.ids[0] if d else 0)
        anchor = next((d for d in journals if d is not None), None)
        if anchor is None:
            dates = sorted({d.record.date for d in self._catalogue.docs.values()
                            if d.record.type == z.Journal and d.record.date})
            hint = f" (journals run from {dates[0]} to {dates[-1]})" if dates else " (it holds no journal)"
            raise NotInArchive(f"no journal dated {date} in {self.path}{hint}", f"no journal dated {date}{hint}")
        journals_only = Filters(type=z.Journal)
        candidates: dict[str, Candidate] = {}
        if self._is_vectorless(anchor):
            mode = "bm25"
            text = "\n".join(self.db.text(id) or "" for id in anchor.ids)
            self._words_candidates(text, k + 1, self.db.matching_ids(journals_only.options(1)), candidates)
        else:
            mode = "vector"
            vectors = np.stack([v for id in anchor.ids if (v := self.db.get_vector(id)) is not None])
            mean = vectors.mean(axis=0)
            mean /= max(float(np.linalg.norm(mean)), 1e-12)
            self._meaning_candidates(mean.astype(np.float32), journals_only, k + 1, True, candidates)
        candidates.pop(anchor.key, None)
        ranked = [r for r in self._rank(mode, self.fusion, candidates)
                  if self._catalogue.docs[r[0]].record.date != date]
        return self._hits(mode, ranked, candidates, "", k, one_per_date=True)

    # -- documents --------------------------------------------------------------------------

    def document(self, id: int) -> Document:
        """The document one of whose passages has `id`; KeyError when none."""
        self._follow()
        return self._document(self._doc(id))

    def _doc(self, id: int) -> _Doc:
        doc = self._catalogue.by_id(id)
        if doc is None:
            raise KeyError(f"no document with id {id}")
        return doc

    def _document(self, doc: _Doc) -> Document:
        texts = tuple(self.db.text(p) or "" for p in doc.passage_ids)
        return Document(doc.ids[0], doc.record, self.title(doc), texts, tuple(doc.passage_ids),
                        not self._is_vectorless(doc), tuple(doc.ids))

    def documents(self) -> list[Document]:
        """Every document, by id."""
        self._follow()
        return [self._document(doc) for doc in sorted(self._catalogue.docs.values(), key=lambda d: d.ids[0])]

    def dates(self) -> list[str]:
        """The distinct dates of the documents, ascending."""
        self._follow()
        return self._dates()

    def _dates(self) -> list[str]:
        return sorted({doc.record.date for doc in self._catalogue.docs.values() if doc.record.date})

    def days(self) -> list[Day]:
        """Every date that has a journal, ascending, with that journal's bias
        and gold figure (the first stored journal's when a date has several)."""
        self._follow()
        firsts: dict[str, _Doc] = {}
        for doc in sorted(self._catalogue.docs.values(), key=lambda d: d.ids[0]):
            if doc.record.type == z.Journal and doc.record.date:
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
        return self._text(self._doc(id))

    def _text(self, doc: _Doc) -> str:
        if doc.record.type == z.Chart:
            raise ValueError(f"document {doc.ids[0]} is a chart; its file is an image")
        if doc.record.source_file:
            try:
                raw = read_stored_file(doc.record, doc.ids[0])
                return z.parse_markdown(raw, pathlib.Path(doc.record.source_file).name).content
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
            if doc.record.type == z.Chart:
                return {}
            links = z.parse_markdown(self._text(doc), pathlib.Path(doc.record.source_file).name).images
        charts = sorted((d for d in self._catalogue.docs.values() if d.record.type == z.Chart),
                        key=lambda d: d.ids[0])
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
        self._follow()
        by_type: dict[str, int] = {}
        for doc in self._catalogue.docs.values():
            name = type_name(doc.record.type)
            by_type[name] = by_type.get(name, 0) + 1
        dates = self._dates()
        config = self.db.config()
        words = self.db.words_stats()
        return ArchiveStats(
            documents=len(self._catalogue.docs), passages=len(self._catalogue.doc_of), by_type=by_type,
            with_vector=sum(not self._is_vectorless(d) for d in self._catalogue.docs.values()),
            words_passages=words.indexed, words_terms=words.terms,
            dates=len(dates), first_date=dates[0] if dates else None, last_date=dates[-1] if dates else None,
            dimension=config.dimension, metric=config.metric.name,
            bytes_on_disk=sum(f.stat().st_size for f in self.path.rglob("*") if f.is_file()))

    def export(self, out: str | os.PathLike[str]) -> int:
        """Writes one line per document (its first passage's record) to `out`:
        JSON lines for .jsonl/.json/.ndjson, as export_training_data writes
        them; Parquet for .parquet and Arrow IPC for .arrow/.feather/.ipc
        (these need pyarrow). Returns how many documents were written.
        ValueError for another suffix; the library's errors as zovur.ZelError."""
        out = pathlib.Path(out)
        firsts = {doc.ids[0] for doc in self._catalogue.docs.values()}
        suffix = out.suffix.lower()
        if suffix in (".jsonl", ".json", ".ndjson"):
            temp = out.with_name(f".{out.name}.{os.getpid()}.tmp")
            try:
                self.db.export_training_data(temp)
                with temp.open(encoding="utf-8") as lines, out.open("w", encoding="utf-8", newline="\n") as kept:
                    for line in lines:
                        if json.loads(line)["id"] in firsts:
                            kept.write(line)
            finally:
                temp.unlink(missing_ok=True)
        elif suffix in (".parquet", ".arrow", ".feather", ".ipc"):
            import pyarrow as pa
            table = self.db.to_arrow()
            table = table.filter(pa.array([id in firsts for id in table.column("id").to_pylist()]))
            if suffix == ".parquet":
                import pyarrow.parquet as pq
                pq.write_table(table, out)
            else:
                import pyarrow.feather as feather
                feather.write_feather(table, out)
        else:
            raise ValueError(f"unknown export format {out.suffix or '(no suffix)'!r}; use .jsonl, .parquet or .arrow")
        return len(firsts)

    def title(self, doc: _Doc) -> str:
        """A document's title: its "# " heading, a chart's caption, or its file name."""
        title = self._titles.get(doc.key)
        if title is None:
            title = title_from(doc.record, self.db.text(doc.ids[0]))
            self._titles[doc.key] = title
        return title

    # -- ingest -----------------------------------------------------------------------------

    def ingest(self, archive: str | os.PathLike[str], *, since: str | None = None, remove_missing: bool = True,
               progress: Any = None, stop: Callable[[], bool] | None = None, workers: int = 0,
               ray: str | None = None, re_encode: bool = False) -> Any:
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

        The texts of many files share each call to the encoder, which works
        while the files that follow are read and those before are stored.
        workers: 0 (the default) encodes in this process, on the encoder's own
        threads; N > 0 in N processes, each with a copy of the encoder on one
        thread. ray: "auto" or a cluster's address encodes on the actors of a
        Ray cluster (the "ray" extra). Other processes need an encoder that
        can be built again there (the built-in one can). Storing is always
        this process's, in file order: the ids, records and words are those
        of a run in this process alone.

        re_encode: store every document again with vectors of this archive's
        encoder, the way to move an archive to another encoder. The archive
        records the new encoder once every document has been stored again;
        a pass stopped or failed before that leaves it recording the old one
        (run it again to finish).

        What was stored is committed before this returns. ArchiveError when
        the archive cannot be listed, was opened read-only, or its vectors
        come from another encoder and re_encode is False.
        """
        from ._ingest import IngestPass
        if not self.writable:
            raise ArchiveError(f"{self.path} was opened read-only; open it with writable=True to ingest")
        if since is not None and not is_iso_date(since):
            raise ValueError(f"since must be a date written YYYY-MM-DD, got {since!r}")
        root = pathlib.Path(archive).expanduser().resolve()
        if not root.exists():
            raise ArchiveError(f"archive not found: {root}")
        if not root.is_dir():
            raise ArchiveError(f"archive is not a directory: {root}")
        if re_encode and self.encoder is None:
            raise ValueError("re_encode needs an encoder: the archive was opened without one")
        other = refusal(self.encoder_record, self.encoder)
        if other and not re_encode:
            raise ArchiveError(f"cannot ingest: {other}")
        if self.encoder is not None and self.encoder_record is None:
            self.encoder_record = EncoderIdentity.of(self.encoder)  # a new archive, or one from before records
        _save_settings(self.db, self.settings, self.encoder_record)
        stored_before = {key: doc.ids[0] for key, doc in self._catalogue.docs.items()} if re_encode else {}
        encoding = self._encoding(workers, ray)
        self._re_encoding = re_encode
        try:
            report = IngestPass(self, root, since, remove_missing, progress, stop, encoding).run()
        finally:
            self._re_encoding = False
            if encoding is not None:
                encoding.close()
        if re_encode:
            self._finish_re_encoding(stored_before, progress)
        return report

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
        _save_settings(self.db, self.settings, self.encoder_record)
        self.db.sync()  # the record moves in a commit of its own, once every vector has

    def _encoding(self, workers: int, ray: str | None) -> Any:
        """Where this ingest encodes (None without an encoder)."""
        from . import _encoding
        if self.encoder is None:
            return None
        if ray is not None:
            return _encoding.RayCluster(_encoding.factory_of(self.encoder), ray, workers or None)
        if workers > 0:
            return _encoding.Processes(_encoding.factory_of(self.encoder), workers)
        if workers < 0:
            raise ValueError(f"workers must not be negative, got {workers}")
        return _encoding.InProcess(self.encoder)

    # -- for the ingest ---------------------------------------------------------------------

    def _needs_vectors(self, doc: _Doc) -> bool:
        """Whether this ingest stores the document again for its vectors:
        it has none yet, or the ingest re-encodes every document."""
        return self.encoder is not None and (self._re_encoding or self._is_vectorless(doc))

    def _is_vectorless(self, doc: _Doc) -> bool:
        known = self._vectorless.get(doc.key)
        if known is None:
            vector = self.db.get_vector(doc.ids[0])
            known = vector is None or not bool(np.any(vector))
            self._vectorless[doc.key] = known
        return known

    def _forget(self, key: str) -> list[int]:
        self._titles.pop(key, None)
        self._vectorless.pop(key, None)
        return self._catalogue.remove(key)

    def _excerpt(self, doc: _Doc, passage_id: int, terms: Sequence[str]) -> Excerpt:
        text = self.db.text(passage_id) or ""
        passages = doc.passage_ids
        index = passages.index(passage_id) if passage_id in passages else 0
        spans = tuple(self.words.spans(text, list(terms))) if text and terms else ()
        return Excerpt(text, heading_of(text), index, len(passages), spans)


def _shown_passage(doc: _Doc, c: Candidate, chosen: int) -> int:
    """The passage to show for a document: the chosen record, unless that is
    the whole text's; then the passage that matched best (words first, then
    meaning), or the first."""
    passages = doc.passage_ids
    if chosen in passages:
        return chosen
    return max(passages, key=lambda p: (c.words.get(p, 0.0), c.meaning.get(p, -2.0), -p))


# -- opening --------------------------------------------------------------------------------


def is_database(path: pathlib.Path, free_will_do: bool = False) -> bool:
    """Whether `path` holds a database; False for a free place (no such
    directory, an empty one, or one left by a creation cut short before its
    first commit) when `free_will_do`, ArchiveError otherwise."""
    if path.is_file():
        raise ArchiveError(f"{path} is a file, not a database directory")
    state = z.directory_state(path)
    if state == z.DirectoryState.Database:
        return True
    if not free_will_do:
        what = "does not exist" if not path.exists() else "is not a Zelbase database (no config.json)"
        raise ArchiveError(f"{path} {what}")
    if state == z.DirectoryState.Foreign:
        raise ArchiveError(f"{path} is not empty and not a Zelbase database (no config.json); "
                           "choose a new or empty directory")
    return False


def _open_database(path: pathlib.Path, *, writable: bool, create: bool, wait: float,
                   quantization: VectorForm, file_system: z.FileSystem | None,
                   dimension: int = 0) -> z.VectorDatabase:
    """The database in `path` (a new one, holding its vectors as
    `quantization` says, of `dimension` when that is larger than the
    default, when `create` and the place is free); a writer waits up to
    `wait` seconds for another writer."""
    if not is_database(path, free_will_do=create):
        config = z.DatabaseConfig()
        config.path = path
        # A smaller encoder's vectors are projected whole; a larger one's would not be.
        config.dimension = max(config.dimension, dimension)
        # The diverse rule keeps recall high at a small ef_search.
        config.neighbor_selection = z.NeighborSelection.Diverse
        config.file_system = file_system
        _set_quantization(config, quantization)
        try:
            path.mkdir(parents=True, exist_ok=True)
            db = z.VectorDatabase(config)
            db.init()
            return db
        except (RuntimeError, OSError) as error:
            raise ArchiveError(f"cannot create a database in {path}: {error}") from error
    try:
        return z.open_database(path, read_only=not writable, lock_timeout=wait if writable else 0.0,
                               file_system=file_system)
    except z.LockedError as error:
        raise ArchiveBusy(f"{path} is being written by another process (a zovur ingest?); "
                          "try again when it is done") from error
    except RuntimeError as error:
        raise ArchiveError(f"cannot open the database {path}: {error}") from error


def _vector_settings(form: VectorForm) -> dict[str, Any]:
    """The database settings of `form`: 8-bit codes go with the
    index-only layout, where the index file holds the floats they are
    re-scored with."""
    settings: dict[str, Any] = {"quantization": form[0], "rerank_floats": form[1]}
    if form[0] == z.Quantization.Int8:
        settings["storage_layout"] = z.StorageLayout.IndexOnly
    return settings


def _set_quantization(config: z.DatabaseConfig, form: VectorForm) -> None:
    for name, value in _vector_settings(form).items():
        setattr(config, name, value)


def _hold_vectors_as(db: z.VectorDatabase, form: VectorForm) -> None:
    """Rebuilds the index of a writer's database into `form` when it holds
    its vectors otherwise."""
    if (db.config().quantization, db.config().rerank_floats) == form:
        return
    try:
        db.rebuild_index(**_vector_settings(form))
    except RuntimeError as error:
        raise ArchiveError(f"cannot rebuild the index of {db.config().path}: {error}") from error


def _stored_settings(db: z.VectorDatabase, path: pathlib.Path) -> dict[str, Any]:
    """The archive's settings as its database's commit holds them (an
    archive of an older layout kept them beside it); {} when there are none."""
    try:
        stored_bytes = db.user_file(SETTINGS_FILE)
        if stored_bytes is None:
            stored_bytes = (path / SETTINGS_FILE).read_bytes()
        stored = json.loads(stored_bytes.decode("utf-8"))
    except (OSError, ValueError):
        return {}
    return stored if isinstance(stored, dict) else {}


def _load_settings(db: z.VectorDatabase, path: pathlib.Path, wanted: PassageSettings | None) -> PassageSettings:
    """The archive's passage settings: those it was ingested with, else
    `wanted`, else the defaults."""
    try:
        passages = _stored_settings(db, path)["passages"]
        return PassageSettings(int(passages["max_bytes"]), int(passages["overlap_bytes"]),
                               bool(passages.get("context", True)), bool(passages.get("whole", True)),
                               int(passages.get("max_embedded", PassageSettings.max_embedded)))
    except (OSError, ValueError, KeyError, TypeError):
        return wanted or PassageSettings()


def _encoder_record(stored: dict[str, Any]) -> EncoderIdentity | None:
    """The encoder the archive's vectors come from, as its settings record
    it; None when they record none (an archive from before the record, or
    one never ingested with an encoder)."""
    return EncoderIdentity.from_json(stored.get("encoder"))


def _save_settings(db: z.VectorDatabase, settings: PassageSettings, encoder: EncoderIdentity | None) -> None:
    """Keeps the settings in the database, committed with the next commit
    (nothing when they are there already)."""
    content: dict[str, Any] = {"version": 1, "passages": dataclasses.asdict(settings)}
    if encoder is not None:
        content["encoder"] = encoder.as_json()
    text = json.dumps(content, indent=1, sort_keys=True)
    db.set_user_file(SETTINGS_FILE, text.encode("utf-8"))


def _choose_encoder(db: z.VectorDatabase, encoder: Any) -> tuple[Any | None, str]:
    """The encoder to attach, or None and why not."""
    if encoder is None:
        return None, "the archive was opened without a text encoder"
    if not isinstance(encoder, str):
        return encoder, ""
    if encoder != "auto":
        raise ValueError(f"encoder must be 'auto', None or an encoder object, got {encoder!r}")
    from .encoders import SentenceEncoder
    try:
        return SentenceEncoder.for_database(db), ""
    except ImportError as error:
        return None, str(error)


def _check_question(question: str, k: int) -> None:
    if not isinstance(question, str):
        raise TypeError(f"the question must be a str, not {type(question).__name__}")
    if not question.strip():
        raise ValueError("the question is empty")
    if not isinstance(k, int) or k < 1:
        raise ValueError(f"k must be a whole number of at least 1, got {k!r}")
