"""How an archive ranks documents by their meaning and their words together.

Each candidate document carries the scores of its passages: the cosine
similarity of a passage's vector to the question's, and the BM25 score of a
passage's words. A document scores as its best passage on each side.

The default fusion is a convex combination of the two sides' scores, each
normalised over the candidates (min-max), after Bruch, Gai and Ingber, "An
Analysis of Fusion Functions for Hybrid Retrieval" (ACM TOIS 2023): one weight
sets how much meaning counts against words whatever the scale of either. The
weight depends on the question: the words' share shrinks with how much of the
question's term weight (idf) the best passage matches, so a question put in
other words than its answer is ranked by meaning, and one whose rare words a
passage holds is ranked by both. Reciprocal rank fusion and the theoretical
min-max normalisation (cosine from -1, BM25 from 0) are kept as alternatives;
bench/quality/evaluate.py --sweep compares them.

Meaning cannot tell one yield level from its neighbour, nor one date or name
from another, so exact evidence decides on its own: the question's decisive
terms (those written with a digit, a capital or in another script than
Latin, and rare in the archive) earn each document a bonus for the share of
their weight it holds, on top of the combination. A document holding them
all is never ranked below one holding none by meaning alone.
"""
from __future__ import annotations

import dataclasses
import math


@dataclasses.dataclass
class Candidate:
    """A document that one side or the other found, with what each side knows
    of its passages (passage id -> score)."""

    key: str
    meaning: dict[int, float] = dataclasses.field(default_factory=dict)  # cosine similarity
    words: dict[int, float] = dataclasses.field(default_factory=dict)    # BM25
    matched: dict[int, list[str]] = dataclasses.field(default_factory=dict)  # terms matched per passage

    @property
    def meaning_score(self) -> float | None:
        return max(self.meaning.values()) if self.meaning else None

    @property
    def words_score(self) -> float | None:
        return max(self.words.values()) if self.words else None


@dataclasses.dataclass(frozen=True)
class Fusion:
    """How hybrid search weighs meaning against words.

    method: "convex" (the default) or "rrf". weight: the share of meaning in
    the convex combination (words get 1 - weight). rrf_k: the constant of
    reciprocal rank fusion.
    """

    method: str = "convex"
    weight: float = 0.3
    rrf_k: int = 60
    # "mm": each side from its worst candidate to its best; "tmm": from the
    # side's theoretical floor (cosine -1, BM25 0) to the best candidate.
    normalisation: str = "mm"
    # Lean to meaning when the words match poorly: the words' share is
    # (1 - weight) times the coverage of the best passage by words (the
    # share of the question's term weight it matches), so a question put in
    # other words than its answer is ranked by meaning.
    by_coverage: bool = True
    # The words' share is (1 - weight) x coverage ** coverage_power: a
    # steep fall, so that a question matched only in its common words is
    # ranked by meaning.
    coverage_power: float = 3.0
    # Each term counts in the coverage by its idf to this power: above 1,
    # a passage that matches only the question's common words covers little.
    coverage_idf_power: float = 1.0
    # Also trust words when one document stands out by them: the words'
    # share is at least (1 - weight) x (1 - second best / best words score).
    by_lead: bool = True
    # The bonus of a document holding every decisive term of the question
    # (the convex combination lies between 0 and 1); 0 turns it off.
    exact_bonus: float = 1.0
    # How rare a term must be to decide: its idf over the passages as a
    # share of the highest idf a term can have (that of a term one passage
    # holds), so that it means the same in a small archive and a large one.
    exact_rarity: float = 0.7

    def __post_init__(self) -> None:
        if self.method not in ("convex", "rrf"):
            raise ValueError(f"unknown fusion method {self.method!r}; one of: convex, rrf")
        if self.normalisation not in ("tmm", "mm"):
            raise ValueError(f"unknown normalisation {self.normalisation!r}; one of: tmm, mm")
        if not 0.0 <= self.weight <= 1.0:
            raise ValueError(f"the fusion weight must lie between 0 and 1, got {self.weight}")
        if self.rrf_k < 1:
            raise ValueError(f"rrf_k must be a positive whole number, got {self.rrf_k}")
        if self.exact_bonus < 0:
            raise ValueError(f"exact_bonus must not be negative, got {self.exact_bonus}")
        if not 0.0 <= self.exact_rarity <= 1.0:
            raise ValueError(f"exact_rarity must lie between 0 and 1, got {self.exact_rarity}")


COSINE_FLOOR = -1.0


class Scale:
    """Min-max normalisation of both sides over a candidate set: from each
    side's floor (its theoretical one, or the worst candidate's score) to
    the best candidate's score."""

    def __init__(self, candidates: list[Candidate], normalisation: str = "tmm") -> None:
        meanings = [max(c.meaning.values()) for c in candidates if c.meaning]
        words = [max(c.words.values()) for c in candidates if c.words]
        self.top_meaning = max(meanings) if meanings else None
        self.top_words = max(words) if words else None
        theoretical = normalisation == "tmm"
        self.floor_meaning = COSINE_FLOOR if theoretical or not meanings else min(meanings)
        self.floor_words = 0.0 if theoretical or not words else min(words)

    @staticmethod
    def _scaled(score: float | None, floor: float, top: float | None) -> float:
        if score is None or top is None:
            return 0.0
        if top <= floor:
            return 1.0 if score >= top else 0.0
        return max(0.0, (score - floor) / (top - floor))

    def meaning(self, score: float | None) -> float:
        return self._scaled(score, self.floor_meaning, self.top_meaning)

    def words(self, score: float | None) -> float:
        return self._scaled(score, self.floor_words, self.top_words)


def coverage(candidates: list[Candidate], weights: dict[str, float]) -> float:
    """The largest share of the question's term weight that one passage matches."""
    total = sum(weights.values())
    if total <= 0:
        return 0.0
    best = 0.0
    for c in candidates:
        for terms in c.matched.values():
            best = max(best, sum(weights.get(t, 0.0) for t in set(terms)) / total)
    return best


def lead(candidates: list[Candidate]) -> float:
    """How far the best document by words stands out: 1 - second / best."""
    scores = sorted((max(c.words.values()) for c in candidates if c.words), reverse=True)
    if not scores or scores[0] <= 0:
        return 0.0
    return 1.0 - (scores[1] / scores[0] if len(scores) > 1 else 0.0)


def convex(candidates: list[Candidate], weight: float, normalisation: str) -> dict[str, tuple[float, int]]:
    """Each document's fused score and its best passage under it."""
    scale = Scale(candidates, normalisation)
    out = {}
    for c in candidates:
        score = weight * scale.meaning(c.meaning_score) + (1.0 - weight) * scale.words(c.words_score)
        out[c.key] = (score, best_passage(c, lambda p: weight * scale.meaning(c.meaning.get(p))
                                          + (1.0 - weight) * scale.words(c.words.get(p))))
    return out


def reciprocal_rank(candidates: list[Candidate], k: int) -> dict[str, tuple[float, int]]:
    """Reciprocal rank fusion of the two sides' rankings of the candidates."""
    def ranks(score_of) -> dict[str, int]:
        scored = sorted(((score_of(c), c.key) for c in candidates if score_of(c) is not None),
                        key=lambda sk: (-sk[0], sk[1]))
        return {key: rank for rank, (_, key) in enumerate(scored, 1)}
    by_meaning = ranks(lambda c: c.meaning_score)
    by_words = ranks(lambda c: c.words_score)
    out = {}
    for c in candidates:
        score = sum(1.0 / (k + r[c.key]) for r in (by_meaning, by_words) if c.key in r)
        scale = Scale([c])
        out[c.key] = (score, best_passage(c, lambda p: scale.meaning(c.meaning.get(p)) + scale.words(c.words.get(p))))
    return out


def best_passage(candidate: Candidate, score_of) -> int:
    """The passage that scores best under `score_of` (the lowest id on ties)."""
    passages = sorted(set(candidate.meaning) | set(candidate.words))
    return max(passages, key=lambda p: (score_of(p), -p))


def is_decisive_form(word: str) -> bool:
    """Whether a word, as the question writes it, is of a kind meaning cannot
    pin down: a figure or a date (a digit), a name or a ticker (a capital),
    or a word of another script than Latin."""
    return any(c.isdigit() or c.isupper() or (c.isalpha() and ord(c) > 0x24F) for c in word)


def top_idf(passages: int) -> float:
    """The idf of a term one of `passages` holds (BM25's, as the engine weighs terms)."""
    return math.log((passages - 1 + 0.5) / 1.5 + 1.0) if passages > 0 else 0.0


def decisive_terms(written: dict[str, str], term_weights: dict[str, float], rarity: float, passages: int
                   ) -> dict[str, float]:
    """The question's decisive terms with their weights. written: each term
    with the first word of the question that gives it; passages: how many
    the words index holds."""
    floor = rarity * top_idf(passages)
    return {t: w for t, w in term_weights.items() if w >= floor and is_decisive_form(written.get(t, ""))}


def exact_share(candidate: Candidate, decisive: dict[str, float]) -> float:
    """The largest share of the decisive terms' weight that one passage holds."""
    total = sum(decisive.values())
    if total <= 0:
        return 0.0
    return max((sum(decisive.get(t, 0.0) for t in set(terms)) for terms in candidate.matched.values()),
               default=0.0) / total


def fuse(candidates: list[Candidate], fusion: Fusion, term_weights: dict[str, float] | None = None,
         decisive: dict[str, float] | None = None) -> dict[str, tuple[float, int]]:
    """Each document's fused score and the passage to show for it.
    term_weights: each distinct term of the question with its weight (for
    by_coverage); decisive: those of them that decide (decisive_terms)."""
    if fusion.method == "rrf":
        return reciprocal_rank(candidates, fusion.rrf_k)
    weight = fusion.weight
    if fusion.by_coverage:
        weights = {t: w ** fusion.coverage_idf_power for t, w in (term_weights or {}).items()}
        share = coverage(candidates, weights) ** fusion.coverage_power
        if fusion.by_lead:
            share = max(share, lead(candidates))
        weight = 1.0 - (1.0 - weight) * share
    fused = convex(candidates, weight, fusion.normalisation)
    if fusion.exact_bonus > 0 and decisive:
        for c in candidates:
            score, passage = fused[c.key]
            fused[c.key] = (score + fusion.exact_bonus * exact_share(c, decisive), passage)
    return fused
