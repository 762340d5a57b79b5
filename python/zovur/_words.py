"""How an archive reads its words: the analysis the database's words index
uses (recorded in its texts file), applied to questions and passages."""
from __future__ import annotations

from collections.abc import Iterable

from ._zovur import Analyzer, BM25Config, VectorDatabase, analyze, term_spans


def new_archive_words_config() -> BM25Config:
    """The settings of a words index made anew (a new archive): the Unicode
    analysis, so that words of every script, accented names and figures such
    as 3.85% are found. The database records them with its texts, so an
    existing archive keeps the analysis it was built with until it is
    analysed again (VectorDatabase.reanalyse_words)."""
    config = BM25Config()
    config.analyzer = Analyzer.Unicode
    return config


class Words:
    """The analysis of a database's words, for the terms of a question and
    where a passage holds them."""

    def __init__(self, db: VectorDatabase) -> None:
        self.config = db.words_stats().config

    def terms(self, question: str) -> list[str]:
        """The terms the words index searches a question by (none for a
        question of stop words and single letters)."""
        return analyze(question, self.config)

    def spans(self, text: str, terms: list[str]) -> list[tuple[int, int]]:
        """Where `text` holds tokens that analyse to `terms`."""
        return term_spans(text, terms, self.config)

    def written(self, text: str, terms: Iterable[str]) -> dict[str, str]:
        """Each of `terms` that `text` holds, with the first word of `text`
        that analyses to it."""
        out = {}
        for term in terms:
            spans = self.spans(text, [term])
            if spans:
                out[term] = text[spans[0][0]:spans[0][1]]
        return out
