"""The words index beside an archive's database: a BM25 engine over every
stored passage, under the passage's database id.

It lives in two files of the database directory: ``texts.bm25`` (the
engine, with each passage's text) and ``texts.json`` (the ids it holds, and
the size and time stamp ``texts.bm25`` had when they were written, so that a
words index left behind by a crash between the database's commit and its own
save is noticed and mended). Only the database's writer changes either file.
"""
from __future__ import annotations

import json
import os
import pathlib
from collections.abc import Iterable

import numpy as np

from . import _zovur as z

TEXT_INDEX = "texts.bm25"
TEXT_INDEX_STATE = "texts.json"


def new_archive_words_config() -> z.BM25Config:
    """The settings of a words index made anew (a new archive, or one rebuilt):
    the Unicode analysis, so that words of every script, accented names and
    figures such as 3.85% are found. The engine's file records them, so an
    existing archive keeps the analysis it was built with until its words
    index is rebuilt."""
    config = z.BM25Config()
    config.analyzer = z.Analyzer.Unicode
    return config


class WordsIndex:
    """A BM25 engine over passages, with the ids it holds."""

    def __init__(self, root: pathlib.Path, engine: z.BM25Engine, ids: set[int], trusted: bool) -> None:
        self.file = root / TEXT_INDEX
        self.state_file = root / TEXT_INDEX_STATE
        self.engine = engine
        self.ids = ids
        self.changed = False
        # False when the file is missing or does not match its state: the ids
        # are then unknown, and a writer rebuilds the engine from the files.
        self.trusted = trusted
        # The state this index was loaded from, to tell when a writer saved another.
        self.loaded_from: dict[str, object] = {}

    def stale(self) -> bool:
        """Whether the files now hold another index than this one was loaded
        from (a writer saved since)."""
        try:
            state = json.loads(self.state_file.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return False
        return state.get("size") != self.loaded_from.get("size") or state.get("mtime_ns") != self.loaded_from.get("mtime_ns")

    @classmethod
    def load(cls, root: pathlib.Path) -> WordsIndex:
        """The saved engine (an empty one when there is none); untrusted when
        its state file is missing or describes another file."""
        file, state_file = root / TEXT_INDEX, root / TEXT_INDEX_STATE
        try:
            engine = z.BM25Engine.load(file)
        except RuntimeError:
            return cls(root, z.BM25Engine(new_archive_words_config()), set(), trusted=False)
        try:
            state = json.loads(state_file.read_text(encoding="utf-8"))
            stat = file.stat()
            if state["size"] == stat.st_size and state["mtime_ns"] == stat.st_mtime_ns:
                index = cls(root, engine, {int(i) for i in state["ids"]}, trusted=True)
                index.loaded_from = {"size": state["size"], "mtime_ns": state["mtime_ns"]}
                return index
        except (OSError, ValueError, KeyError, TypeError):
            pass
        return cls(root, engine, set(), trusted=False)

    def restart(self) -> None:
        """Forgets everything: the writer adds every passage again."""
        self.engine, self.ids, self.trusted, self.changed = (z.BM25Engine(new_archive_words_config()), set(), True,
                                                             True)

    def add(self, id: int, text: str) -> bool:
        """False when the text has no words to index."""
        try:
            self.engine.add_document(id, text)
        except RuntimeError:
            return False
        self.ids.add(id)
        self.changed = True
        return True

    def remove(self, ids: Iterable[int]) -> None:
        for id in ids:
            if id in self.ids:
                self.engine.remove_document(id)
                self.ids.discard(id)
                self.changed = True

    def save(self) -> None:
        """Writes the engine, then the state naming the file just written."""
        self.engine.save(self.file)
        stat = self.file.stat()
        state = {"ids": sorted(self.ids), "size": stat.st_size, "mtime_ns": stat.st_mtime_ns}
        temp = self.state_file.with_name(self.state_file.name + ".tmp")
        temp.write_text(json.dumps(state), encoding="utf-8")
        os.replace(temp, self.state_file)

    def search(self, question: str, k: int, among: np.ndarray | None = None) -> list[z.BM25Result]:
        """The best k passages (among the ids in `among` when given); [] for
        a question without words to search."""
        if k <= 0 or self.engine.document_count() == 0:
            return []
        try:
            return self.engine.search(question, k=k, ids=among)
        except RuntimeError:
            return []

    def text(self, id: int) -> str | None:
        return self.engine.text(id)

    def terms(self, question: str) -> list[str]:
        """The terms the engine searches a question by (none for a question
        of stop words and single letters)."""
        return z.analyze(question, self.engine.config)

    def written(self, text: str, terms: Iterable[str]) -> dict[str, str]:
        """Each of `terms` that `text` holds, with the first word of `text`
        that the engine analyses to it."""
        out = {}
        for term in terms:
            spans = self.spans(text, [term])
            if spans:
                out[term] = text[spans[0][0]:spans[0][1]]
        return out

    def spans(self, text: str, terms: list[str]) -> list[tuple[int, int]]:
        """Where `text` holds tokens that the engine analyses to `terms`."""
        return z.term_spans(text, terms, self.engine.config)
