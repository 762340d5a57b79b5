"""Small text helpers the archive and its front-ends share: dates, type
names, titles and captions."""
from __future__ import annotations

import datetime
import pathlib
import re

from ._zovur import Chart, DocumentType, Metadata


def is_iso_date(text: str) -> bool:
    """Whether `text` is a real date written YYYY-MM-DD."""
    if not isinstance(text, str) or not re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
        return False
    try:
        datetime.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def _type_names() -> dict[DocumentType, str]:
    names = {}
    for member in DocumentType.__members__.values():
        meta = Metadata()
        meta.type = member
        found = re.search(r"type=(\S+)", repr(meta))
        names[member] = found.group(1) if found else member.name.lower()
    return names


# Each document type with the name the library writes in its exports
# ("journal", "weekly_rundown", "3m_report").
TYPE_NAMES = _type_names()


def type_name(kind: DocumentType) -> str:
    return TYPE_NAMES[kind]


def _squeeze(name: str) -> str:
    return name.lower().replace("_", "").replace("-", "")


def type_by_name(text: str) -> DocumentType | None:
    """A type by its export name ("weekly_rundown", "3m_report") or its Python
    name ("WeeklyRundown", "ThreeMonthReport"), in any case; None when none."""
    wanted = _squeeze(text)
    for member, name in TYPE_NAMES.items():
        if wanted in (_squeeze(name), _squeeze(member.name)):
            return member
    return None


def chart_caption(path: pathlib.Path) -> str:
    """The words a chart is found by: its file name (asset, time frame, date)."""
    return "chart " + path.stem.replace("_", " ")


def heading_of(text: str) -> str:
    """The section heading a passage begins with ("## Trades" -> "Trades"; not the
    title's "# "), or ""."""
    first = text.lstrip().split("\n", 1)[0]
    stripped = first.lstrip("#")
    if len(first) - len(stripped) >= 2 and stripped.startswith(" "):
        return stripped.strip()
    return ""


def title_from(record: Metadata, first_passage: str | None) -> str:
    """A document's title: its "# " heading, a chart's caption, or its file name."""
    path = pathlib.Path(record.source_file)
    if record.type == Chart:
        return chart_caption(path)
    for line in (first_passage or "").splitlines():
        if line.startswith("# "):
            return line[2:].strip()
        if line.strip():
            break
    return path.name or f"record {record.id}"
