"""The archive's documents as one commit of its database holds them.

Every record of the database is a passage of a document; the records of one
file share its path, their document's key. The catalogue groups them, finds
the document of any record id, and keeps what is known of each document
(its title, whether it has vectors) until the document changes.
"""
from __future__ import annotations

import dataclasses

import numpy as np

from ._text import title_from
from ._zovur import DocumentType, Metadata, VectorDatabase


@dataclasses.dataclass
class Doc:
    key: str
    ids: list[int]          # its records' ids, ascending
    record: Metadata      # the first record's

    @property
    def passage_ids(self) -> list[int]:
        """Its passages in order: every record but the first, the whole
        text's, when it has several; its one record otherwise."""
        return self.ids[1:] if len(self.ids) > 1 else self.ids


def doc_key(meta: Metadata) -> str:
    # Records that did not come from a file are documents of their own.
    return meta.source_file or f"#{meta.id}"


def all_records(db: VectorDatabase) -> list[Metadata]:
    return [m for kind in DocumentType.__members__.values() for m in db.find_by_type(kind)]


class Catalogue:
    """Documents by key, and the document of every record id, of `db`'s
    commit; the ingest keeps it up to date as it stores and removes."""

    def __init__(self, db: VectorDatabase) -> None:
        self.db = db
        self.docs: dict[str, Doc] = {}
        self.doc_of: dict[int, str] = {}
        self._titles: dict[str, str] = {}
        self._vectorless: dict[str, bool] = {}
        for meta in sorted(all_records(db), key=lambda m: m.id):
            self.add(meta)

    def __len__(self) -> int:
        """The number of documents."""
        return len(self.docs)

    def add(self, meta: Metadata) -> None:
        key = doc_key(meta)
        doc = self.docs.get(key)
        if doc is None:
            self.docs[key] = Doc(key, [meta.id], meta)
        else:
            doc.ids.append(meta.id)
            if meta.id < doc.ids[0]:
                doc.ids.sort()
                doc.record = meta
        self.doc_of[meta.id] = key

    def forget(self, key: str) -> list[int]:
        """Takes a document out (with what was known of it); its record ids."""
        self._titles.pop(key, None)
        self._vectorless.pop(key, None)
        doc = self.docs.pop(key, None)
        if doc is None:
            return []
        for id in doc.ids:
            self.doc_of.pop(id, None)
        return doc.ids

    def by_id(self, id: int) -> Doc | None:
        key = self.doc_of.get(id)
        return None if key is None else self.docs[key]

    def in_order(self) -> list[Doc]:
        """Every document, by its first record's id."""
        return sorted(self.docs.values(), key=lambda d: d.ids[0])

    def title(self, doc: Doc) -> str:
        """A document's title: its "# " heading, a chart's caption, or its file name."""
        title = self._titles.get(doc.key)
        if title is None:
            title = title_from(doc.record, self.db.text(doc.ids[0]))
            self._titles[doc.key] = title
        return title

    def is_vectorless(self, doc: Doc) -> bool:
        """Whether the document was stored without vectors (no encoder then)."""
        known = self._vectorless.get(doc.key)
        if known is None:
            vector = self.db.get_vector(doc.ids[0])
            known = vector is None or not bool(np.any(vector))
            self._vectorless[doc.key] = known
        return known

    def dates(self) -> list[str]:
        """The distinct dates of the documents, ascending."""
        return sorted({doc.record.date for doc in self.docs.values() if doc.record.date})
