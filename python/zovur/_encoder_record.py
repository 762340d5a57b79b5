"""Which encoder an archive's vectors come from.

An archive records the encoder of its vectors when it first stores them: the
name (for messages), the dimension and, when the encoder names one, a digest
of what its vectors depend on (SentenceEncoder.digest: the model, tokenizer
and prompts). Vectors of two encoders cannot be compared, so an archive
refuses to search or ingest with another one; moving to it re-embeds every
document (Archive.ingest(re_encode=True)).
"""
from __future__ import annotations

import dataclasses
from typing import Any


@dataclasses.dataclass(frozen=True)
class EncoderIdentity:
    name: str
    dimension: int
    # None for an encoder that names no digest: then name and dimension decide.
    digest: str | None = None

    @classmethod
    def of(cls, encoder: Any) -> EncoderIdentity:
        digest = getattr(encoder, "digest", None)
        return cls(str(getattr(encoder, "name", type(encoder).__name__)), int(encoder.dimension),
                   str(digest) if digest else None)

    @classmethod
    def from_json(cls, value: Any) -> EncoderIdentity | None:
        """The identity a settings file holds; None for none or a damaged one
        (the archive then adopts the encoder of its next ingest)."""
        try:
            return cls(str(value["name"]), int(value["dimension"]), value.get("digest") or None)
        except (TypeError, KeyError, ValueError, AttributeError):
            return None

    def as_json(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    def same_as(self, other: EncoderIdentity) -> bool:
        if self.dimension != other.dimension:
            return False
        if self.digest and other.digest:
            return self.digest == other.digest
        return self.name == other.name

    def __str__(self) -> str:
        digest = f", sha256 {self.digest[:12]}" if self.digest else ""
        return f"{self.name} ({self.dimension} dimensions{digest})"


def refusal(recorded: EncoderIdentity | None, encoder: Any) -> str:
    """Why `encoder` may not embed for an archive whose vectors come from
    `recorded`; "" when it may (the same encoder, no encoder, or nothing
    recorded yet)."""
    if recorded is None or encoder is None:
        return ""
    current = EncoderIdentity.of(encoder)
    if recorded.same_as(current):
        return ""
    return (f"the archive's vectors were made by {recorded}, not by the encoder in use, {current}: "
            "open it with that encoder, or re-embed every document with this one "
            "(zovur ingest --re-encode, Archive.ingest(re_encode=True))")
