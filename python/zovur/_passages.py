"""How a document becomes passages: where it is cut, what the encoder reads
of each passage and what the words index gets.

A journal or report is cut by its headings, then paragraphs, then sentences
(zovur.split_passages); each passage is one record of the database. The
encoder reads a passage after the document's title and its section's
heading, which a passage alone often lacks; the words index gets the passage
as written. A document of several passages also keeps a record of its whole
text first, unless the settings say otherwise.
"""
from __future__ import annotations

import dataclasses

from ._models import PassageSettings
from ._zovur import ParsedDocument, Passage, split_passages


@dataclasses.dataclass(frozen=True)
class Cut:
    """A document's records, in order."""

    embedded: list[str] | None  # what the encoder reads, one per record it embeds; None: no vectors
    texts: list[str]            # what the words index gets, one per record
    partly_embedded: bool       # longer than settings.max_embedded: the rest by words only


def cut(document: ParsedDocument, settings: PassageSettings) -> Cut:
    passages = split_passages(document.content, settings.max_bytes, settings.overlap_bytes)
    if not passages:
        # Nothing but blank space: the record is kept for its date and type,
        # with no vector and no words.
        return Cut(None, [document.content], False)
    embedded = [context(document.title, p) if settings.context else p.text for p in passages]
    texts = [p.text for p in passages]
    if len(passages) > 1 and settings.whole:
        embedded, texts = [document.content, *embedded], [document.content, *texts]
    partly = len(embedded) > settings.max_embedded
    return Cut(embedded[:settings.max_embedded], texts, partly)


def context(title: str, passage: Passage) -> str:
    """What the encoder reads for a passage: the document's title and the
    passage's section heading (when the passage does not begin with them),
    then the passage; a passage alone often lacks its subject."""
    parts = []
    if title and not passage.text.startswith("# "):
        parts.append(title)
    if passage.heading and not passage.text.lstrip().startswith("#"):
        parts.append(passage.heading)
    parts.append(passage.text)
    return "\n".join(parts)
