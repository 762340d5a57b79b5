"""How an archive answers: candidates by meaning and by words, both sides'
scores for every passage of a candidate, the fusion, and each document
shown by its best passage.

A document is found by its best passage on each side. Filters apply inside
both searches, which ask for more passages until enough documents have one.
"""
from __future__ import annotations

import dataclasses
from collections.abc import Sequence

import numpy as np

from ._catalogue import Catalogue, Doc
from ._fusion import Candidate, Fusion, decisive_terms, fuse
from ._models import Excerpt, Filters, Hit
from ._text import heading_of
from ._words import Words
from ._zovur import Journal, VectorDatabase

# Records of one candidate document scored on both sides (see complete_scores).
COMPLETED_RECORDS = 512
# One document's key, its score and the passage to show it by.
Ranked = tuple[str, float, int]


class Searcher:
    """The searches of one commit of an archive: its database, catalogue and words."""

    def __init__(self, db: VectorDatabase, catalogue: Catalogue, words: Words, query_prefix: str = "") -> None:
        self.db = db
        self.catalogue = catalogue
        self.words = words
        self.query_prefix = query_prefix

    def search(self, question: str, k: int, mode: str, filters: Filters, one_per_date: bool,
               fusion: Fusion) -> list[Hit]:
        """The k best documents for `question` by `mode` (one that runs here:
        Archive.mode_for chose it), best first."""
        if mode == "rrf":
            fusion = dataclasses.replace(fusion, method="rrf")
        among = self.db.matching_ids(filters.options(1)) if filters.any() else None
        pool = max(2 * k, 20)
        candidates: dict[str, Candidate] = {}
        query = None
        if mode != "bm25":
            query = self.embed(question)
            self.meaning_candidates(query, filters, k if mode == "vector" else pool, one_per_date, candidates)
        if mode != "vector":
            self.words_candidates(question, pool, among, candidates)
        if mode in ("hybrid", "rrf"):
            self.complete_scores(question, query, candidates)
        ranked = self.rank(mode, fusion, candidates, question)
        return self.hits(mode, ranked, candidates, question, k, one_per_date)

    def similar(self, anchor: Doc, k: int, fusion: Fusion) -> list[Hit]:
        """The k journals most like `anchor`, one per date, its date left out:
        by the mean of its passages' vectors, or by its words when it has none."""
        journals_only = Filters(type=Journal)
        candidates: dict[str, Candidate] = {}
        if self.catalogue.is_vectorless(anchor):
            mode = "bm25"
            text = "\n".join(self.db.text(id) or "" for id in anchor.ids)
            self.words_candidates(text, k + 1, self.db.matching_ids(journals_only.options(1)), candidates)
        else:
            mode = "vector"
            vectors = np.stack([v for id in anchor.ids if (v := self.db.get_vector(id)) is not None])
            mean = vectors.mean(axis=0)
            mean /= max(float(np.linalg.norm(mean)), 1e-12)
            self.meaning_candidates(mean.astype(np.float32), journals_only, k + 1, True, candidates)
        candidates.pop(anchor.key, None)
        ranked = [r for r in self.rank(mode, fusion, candidates, "")
                  if self.catalogue.docs[r[0]].record.date != anchor.record.date]
        return self.hits(mode, ranked, candidates, "", k, one_per_date=True)

    def embed(self, question: str) -> np.ndarray:
        return np.asarray(self.db.embed_texts([self.query_prefix + question])[0], dtype=np.float32)

    def meaning_candidates(self, query: np.ndarray, filters: Filters, want: int, one_per_date: bool,
                           candidates: dict[str, Candidate]) -> None:
        """The passages nearest the question, until `want` documents have one
        (or every document that passes the filters has)."""
        want = min(want, self.documents_passing(filters))
        asked = max(4 * want, 40)
        while True:
            results = self.db.query_vector(query, filters.options(asked, one_per_date=one_per_date))
            found: dict[str, Candidate] = {}
            for r in results:
                key = self.catalogue.doc_of.get(r.id)
                if key is None or (r.score == 0.0 and self.catalogue.is_vectorless(self.catalogue.docs[key])):
                    continue
                found.setdefault(key, Candidate(key)).meaning.setdefault(r.id, float(r.score))
            if len(found) >= want or len(results) < asked:
                break
            asked *= 4
        for key, c in found.items():
            candidates.setdefault(key, Candidate(key)).meaning.update(c.meaning)

    def words_candidates(self, question: str, pool: int, among: np.ndarray | None,
                         candidates: dict[str, Candidate]) -> None:
        """The passages that share the most with the question, until `pool`
        documents have one (or the words run out, or every document allowed has)."""
        pool = min(pool, len(self.catalogue) if among is None else len({
            self.catalogue.doc_of.get(int(id)) for id in among}))
        asked = max(4 * pool, 40)
        while True:
            results = self.db.search_words(question, asked, among)
            found: dict[str, Candidate] = {}
            for r in results:
                key = self.catalogue.doc_of.get(r.id)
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

    def documents_passing(self, filters: Filters) -> int:
        if not filters.any():
            return len(self.catalogue)
        return len({self.catalogue.doc_of.get(int(id)) for id in self.db.matching_ids(filters.options(1))})

    def complete_scores(self, question: str, query: np.ndarray | None, candidates: dict[str, Candidate]) -> None:
        """Both sides' scores for every passage of every candidate, so that a
        document found by one side is not scored as nothing by the other. A
        document of more than COMPLETED_RECORDS records has its first ones
        scored (the record of its whole text among them) besides those the
        searches found, so that one huge file does not slow every question."""
        ids_of = {key: self.catalogue.docs[key].ids[:COMPLETED_RECORDS] for key in candidates}
        ids = np.array([id for chosen in ids_of.values() for id in chosen], dtype=np.uint64)
        if ids.size == 0:
            return
        if query is not None:
            distances = self.db.distances_to(query, ids).tolist()
            start = 0
            for key, chosen in ids_of.items():
                part = distances[start:start + len(chosen)]
                start += len(chosen)
                if self.catalogue.is_vectorless(self.catalogue.docs[key]):
                    continue
                meaning = candidates[key].meaning
                for id, distance in zip(chosen, part):
                    if distance != float("inf"):
                        meaning[id] = 1.0 - distance
        for r in self.db.search_words(question, int(ids.size), ids):
            owner = self.catalogue.doc_of.get(r.id)
            if owner is not None and owner in candidates:
                candidates[owner].words[r.id] = float(r.score)
                candidates[owner].matched[r.id] = list(r.matched_terms)

    def rank(self, mode: str, fusion: Fusion, candidates: dict[str, Candidate], question: str) -> list[Ranked]:
        """(document key, score, passage to show), best first; ties by id."""
        scored: list[Ranked]
        if mode in ("vector", "bm25"):
            side = "meaning" if mode == "vector" else "words"
            scored = []
            for key, c in candidates.items():
                scores: dict[int, float] = getattr(c, side)
                if scores:
                    best = max(scores, key=lambda p: (scores[p], -p))
                    scored.append((key, scores[best], best))
        else:
            weights = dict(self.db.term_weights(question))
            decisive = decisive_terms(self.words.written(question, weights), weights, fusion.exact_rarity,
                                      self.db.words_stats().indexed)
            fused = fuse(list(candidates.values()), fusion, weights, decisive)
            scored = [(key, score, passage) for key, (score, passage) in fused.items()]
        return sorted(scored, key=lambda s: (-s[1], self.catalogue.docs[s[0]].ids[0]))

    def hits(self, mode: str, ranked: list[Ranked], candidates: dict[str, Candidate], question: str, k: int,
             one_per_date: bool) -> list[Hit]:
        hits: list[Hit] = []
        dates: set[str] = set()
        terms = self.words.terms(question)
        for key, score, passage_id in ranked:
            doc = self.catalogue.docs[key]
            if one_per_date:
                if doc.record.date in dates:
                    continue
                dates.add(doc.record.date)
            c = candidates[key]
            passage_id = shown_passage(doc, c, passage_id)
            excerpt = self.excerpt(doc, passage_id, c.matched.get(passage_id) or terms)
            words = sorted({excerpt.text[b:e].lower() for b, e in excerpt.highlights},
                           key=lambda w: excerpt.text.lower().find(w))
            hits.append(Hit(len(hits) + 1, doc.ids[0], doc.record, self.catalogue.title(doc), mode, float(score),
                            c.meaning_score, c.words_score, tuple(words), excerpt))
            if len(hits) == k:
                break
        return hits

    def excerpt(self, doc: Doc, passage_id: int, terms: Sequence[str]) -> Excerpt:
        text = self.db.text(passage_id) or ""
        passages = doc.passage_ids
        index = passages.index(passage_id) if passage_id in passages else 0
        spans = tuple(self.words.spans(text, list(terms))) if text and terms else ()
        return Excerpt(text, heading_of(text), index, len(passages), spans)


def shown_passage(doc: Doc, c: Candidate, chosen: int) -> int:
    """The passage to show for a document: the chosen record, unless that is
    the whole text's; then the passage that matched best (words first, then
    meaning), or the first."""
    passages = doc.passage_ids
    if chosen in passages:
        return chosen
    return max(passages, key=lambda p: (c.words.get(p, 0.0), c.meaning.get(p, -2.0), -p))
