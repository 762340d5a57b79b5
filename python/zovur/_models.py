"""The archive's records: its settings, the filters of a search, and what
searches, look-ups and ingests return (re-exported by zovur).

Each is a small value; the one JSON form of a hit is Hit.as_json(), which
every front-end starts from.
"""
from __future__ import annotations

import dataclasses
import pathlib
from typing import Any

from ._errors import FilterError
from ._text import TYPE_NAMES, is_iso_date, type_by_name, type_name
from ._zovur import AssetMatch, DocumentType, Metadata, QueryOptions

# hybrid: meaning and words, convex combination; rrf: the same two sides by
# reciprocal rank; vector: meaning only; bm25: words only.
MODES = ("hybrid", "rrf", "vector", "bm25")
BIASES = ("BULLISH", "BEARISH", "NEUTRAL")
# The market figures a record may hold, in the order they are shown.
FIGURES = ("gold_price", "silver_price", "gsr", "dxy", "vix", "yield_10y")


def figures(record: Metadata) -> dict[str, float | None]:
    """A record's market figures by name (None where it has none)."""
    return {name: getattr(record, name) for name in FIGURES}


def is_text(value: object) -> bool:
    """Whether `value` is a str that can be written as UTF-8 (no lone surrogate)."""
    if not isinstance(value, str):
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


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
        for name in ("max_bytes", "overlap_bytes", "max_embedded"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be a whole number, not {type(value).__name__}: {value!r}")
        if self.max_bytes < 64:
            raise ValueError(f"max_bytes must be at least 64, got {self.max_bytes}")
        if not 0 <= self.overlap_bytes <= self.max_bytes // 2:
            raise ValueError(f"overlap_bytes must lie between 0 and max_bytes / 2, got {self.overlap_bytes}")
        if self.max_embedded < 1:
            raise ValueError(f"max_embedded must be at least 1, got {self.max_embedded}")


@dataclasses.dataclass(frozen=True)
class Filters:
    """Which documents a search may return; every field that is set must hold.

    Dates are "YYYY-MM-DD" and both bounds are inclusive. type: a
    zovur.DocumentType or its name ("weekly_rundown", "WeeklyRundown"). bias:
    bullish, bearish or neutral, in any case. asset: a chart's asset or its
    symbol, case ignored ("xauusd" finds XAUUSD_4H_2024-04-12); with
    asset_exact, the whole asset byte for byte.

    This is where filters are checked, for the archive and every front-end:
    a filter that cannot hold raises FilterError (a ValueError) naming its
    field; a value of the wrong kind raises TypeError.
    """

    date_from: str | None = None
    date_to: str | None = None
    type: DocumentType | str | None = None
    bias: str | None = None
    asset: str | None = None
    asset_exact: bool = False

    def __post_init__(self) -> None:
        for name in ("date_from", "date_to"):
            value = getattr(self, name)
            if value is not None and not is_iso_date(value):
                raise FilterError(name, f"not a date (YYYY-MM-DD): {value!r}")
        if self.date_from and self.date_to and self.date_from > self.date_to:
            raise FilterError("date_from", f"{self.date_from} is after", ("date_to", self.date_to))
        if self.bias is not None:
            if not isinstance(self.bias, str) or self.bias.upper() not in BIASES:
                raise FilterError("bias", f"unknown bias {self.bias!r}; one of: "
                                          f"{', '.join(b.lower() for b in BIASES)}")
            object.__setattr__(self, "bias", self.bias.upper())
        if isinstance(self.type, str):
            kind = type_by_name(self.type)
            if kind is None:
                raise FilterError("type", f"unknown type {self.type!r}; one of: {', '.join(TYPE_NAMES.values())}")
            object.__setattr__(self, "type", kind)
        elif self.type is not None and not isinstance(self.type, DocumentType):
            raise TypeError(f"type must be a zovur.DocumentType or its name, got {type(self.type).__name__}")
        if self.asset is not None and not is_text(self.asset):
            raise FilterError("asset", f"not text: {self.asset!r}")
        if not isinstance(self.asset_exact, bool):
            raise TypeError(f"asset_exact must be True or False, got {self.asset_exact!r}")

    def any(self) -> bool:
        return any(v is not None for v in (self.date_from, self.date_to, self.type, self.bias, self.asset))

    def options(self, k: int, *, one_per_date: bool = False) -> QueryOptions:
        """Query options that apply every filter inside the vector search."""
        options = QueryOptions()
        options.k = k
        options.ef_search = max(k, 64)
        options.type_filter = self.type if isinstance(self.type, DocumentType) else None  # a name is resolved by now
        options.asset_filter = self.asset
        options.asset_match = AssetMatch.Exact if self.asset_exact else AssetMatch.Symbol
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
    record: Metadata    # date, type, bias, asset, market figures, source file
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

    def as_json(self) -> dict[str, Any]:
        """The hit as JSON: the one form the front-ends start from. It names
        no path of the machine (the record's source file is left out)."""
        meta = self.record
        passage = self.passage
        return {
            "rank": self.rank, "id": self.id, "date": meta.date, "type": type_name(meta.type), "bias": meta.bias,
            "asset": meta.asset, "title": self.title, "mode": self.mode, "score": self.score,
            "vector_score": self.vector_score, "words_score": self.words_score, "matched": list(self.matched),
            "figures": figures(meta),
            "passage": {"text": passage.text, "heading": passage.heading, "index": passage.index,
                        "count": passage.count, "highlights": [list(s) for s in passage.highlights]},
        }


@dataclasses.dataclass(frozen=True)
class Document:
    """A stored document: its record and its passages in order."""

    id: int
    record: Metadata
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
    passages: int                       # each passage is one record of the database
    by_type: dict[str, int]             # documents per type name ("journal", "weekly_rundown", ...)
    with_vector: int                    # documents with real vectors
    words_passages: int                 # passages in the words index
    words_terms: int
    dates: int
    first_date: str | None
    last_date: str | None
    dimension: int
    metric: str
    bytes_on_disk: int                  # the blocks the database's files take on disk, as du counts them


@dataclasses.dataclass
class IngestReport:
    """What one ingest pass did (or, from Archive.watch, all its passes)."""

    added: dict[str, int] = dataclasses.field(default_factory=lambda: {"journal": 0, "report": 0, "chart": 0})
    updated: int = 0    # edited since they were stored: stored again
    embedded: int = 0   # stored without a vector before, now with one
    moved: int = 0      # found under another path with the same name and content
    removed: int = 0    # their files are gone from the archive
    unchanged: int = 0
    # Files (and folders) that could not be stored or read: message -> paths.
    errors: dict[str, list[str]] = dataclasses.field(default_factory=dict)
    not_indexed: list[str] = dataclasses.field(default_factory=list)  # stored, but no words to search by
    # Longer than PassageSettings.max_embedded: found by meaning in their beginning only.
    partly_embedded: list[str] = dataclasses.field(default_factory=list)
    # Gone, or changed, between being read and being stored: left for the next pass.
    vanished: list[str] = dataclasses.field(default_factory=list)
    changed_while_read: list[str] = dataclasses.field(default_factory=list)
    # Stored without a date: their names hold none, so date filters never find them.
    undated: list[str] = dataclasses.field(default_factory=list)
    passages_added: int = 0
    documents: int = 0  # in the archive after the pass
    passages: int = 0   # records of the database after the pass
    seconds: float = 0.0

    def changed(self) -> bool:
        return bool(sum(self.added.values()) or self.updated or self.embedded or self.moved or self.removed
                    or self.errors)

    def error_count(self) -> int:
        return sum(len(files) for files in self.errors.values())

    def left_for_next_pass(self) -> list[str]:
        """The files this pass left for the next: gone or changed while read."""
        return [*self.vanished, *self.changed_while_read]

    def merge(self, other: IngestReport) -> None:
        """Adds a later pass's counts (for a watch that runs many)."""
        for kind, n in other.added.items():
            self.added[kind] += n
        self.updated += other.updated
        self.embedded += other.embedded
        self.moved += other.moved
        self.removed += other.removed
        self.unchanged = other.unchanged
        for message, files in other.errors.items():
            known = self.errors.setdefault(message, [])
            known.extend(f for f in files if f not in known)  # a file retried by a later pass
        self.not_indexed += other.not_indexed
        self.partly_embedded += other.partly_embedded
        self.vanished += other.vanished
        self.changed_while_read += other.changed_while_read
        self.undated += other.undated
        self.passages_added += other.passages_added
        self.documents, self.passages = other.documents, other.passages
        self.seconds += other.seconds

    def as_json(self) -> dict[str, Any]:
        # "records" counts documents, as it always has: kept for the scripts that read it.
        return {"added": self.added, "updated": self.updated, "embedded": self.embedded, "moved": self.moved,
                "removed": self.removed, "unchanged": self.unchanged, "errors": self.error_count(),
                "error_messages": self.errors, "not_indexed": self.not_indexed,
                "partly_embedded": self.partly_embedded, "vanished": self.vanished,
                "changed_while_read": self.changed_while_read, "undated": self.undated,
                "passages_added": self.passages_added, "documents": self.documents, "records": self.documents,
                "passages": self.passages, "seconds": round(self.seconds, 3)}
