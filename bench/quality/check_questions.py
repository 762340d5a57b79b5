"""Checks the answer-quality question set against the evaluation archive.

Generates the archive (examples/make_archive.py --evaluation) into a temporary
directory unless --archive names one, then checks that:
- ids are unique, every entry has its fields, there are at least 150
  questions and at least 30 of each style, keyword queries have 2 to 5 words;
- every answer file exists, and each question's source occurs
  (case-insensitive, white space collapsed) in every answer and in no other
  document, so the answer sets are complete; a question with "dates" [from,
  to] leaves documents dated outside that window out of the comparison;
- paraphrase questions share no content word with their source, and mixed
  questions share at least one;
- long_tail sources lie past word 300 of documents of at least 1,000 words,
  at the offset their "position" gives.
Prints a summary and exits non-zero on any failure. Standard library only.

    python3 bench/quality/check_questions.py [--archive DIR] [--questions FILE]
"""
from __future__ import annotations

import argparse
import collections
import json
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
STYLES = ("keyword", "paraphrase", "entity", "mixed", "long_tail")
PHRASINGS = ("keyword", "paraphrase", "mixed")
MIN_QUESTIONS, MIN_PER_STYLE = 150, 30
LONG_DOC_WORDS, LONG_TAIL_OFFSET = 1000, 300

STOP_WORDS = frozenset("""
a about above after again against all am an and any are as at be been before being below between both but by
can could did do does doing don down during each few for from further had has have having he her here hers him
his how i if in into is it its itself just me more most much my no nor not now of off on once only or other our
ours out over own per s same she should so some such t than that the their theirs them then there these they
this those through to too under until up us very was we were what when where which while who whom why will with
would you your yours
""".split())
SUFFIXES = ("ing", "ed", "ly", "es", "s")
DATE = re.compile(r"\d{4}-\d{2}-\d{2}")


def normalise(text: str) -> str:
    return " ".join(text.split()).lower()


def word_count(text: str) -> int:
    """Runs of non-blanks holding a letter or digit, as the generator counts words."""
    return sum(1 for token in text.split() if any(c.isalnum() for c in token))


def stem(word: str) -> str:
    for suffix in SUFFIXES:
        if word.endswith(suffix) and len(word) - len(suffix) >= 3:
            word = word[: -len(suffix)]
            break
    return word[:-1] if word.endswith("e") and len(word) > 3 else word


def content_words(text: str) -> set[str]:
    return {stem(w) for w in re.findall(r"\w+", text.lower()) if w not in STOP_WORDS}


def read_document(path: pathlib.Path) -> str:
    data = path.read_bytes()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:  # the sample archive keeps one Windows-1252 journal
        return data.decode("cp1252")


def load_archive(root: pathlib.Path) -> dict[str, str]:
    """Markdown documents by path relative to the archive root, normalised."""
    return {p.relative_to(root).as_posix(): normalise(read_document(p)) for p in sorted(root.rglob("*.md"))}


def generate_archive(target: pathlib.Path) -> None:
    subprocess.run([sys.executable, str(REPO / "examples" / "make_archive.py"), "--evaluation", str(target)], check=True)


def in_window(name: str, dates: list[str] | None) -> bool:
    if not dates:
        return True
    found = DATE.search(name)
    return found is not None and dates[0] <= found.group() <= dates[1]


def check_entry(q: dict, docs: dict[str, str]) -> list[str]:
    """Every fault of one question, as messages."""
    faults = []
    missing = [k for k in ("id", "style", "question", "answers", "source") if k not in q]
    if missing:
        return [f"missing fields {missing}"]
    if q["style"] not in STYLES:
        faults.append(f"unknown style {q['style']!r}")
    if not q["answers"]:
        faults.append("no answers")
    if q["style"] == "keyword" and not 2 <= len(q["question"].split()) <= 5:
        faults.append("a keyword query has 2 to 5 words")
    source = normalise(q["source"])
    dates = q.get("dates")
    for name in q["answers"]:
        if name not in docs:
            faults.append(f"answer {name} does not exist")
        elif source not in docs[name]:
            faults.append(f"source not in answer {name}")
        elif not in_window(name, dates):
            faults.append(f"answer {name} lies outside the dates {dates}")
    extra = [n for n, text in docs.items() if source in text and n not in q["answers"] and in_window(n, dates)]
    if extra:
        faults.append(f"source also in {extra}")
    shared = content_words(q["question"]) & content_words(q["source"])
    if q["style"] == "paraphrase" and shared:
        faults.append(f"paraphrase shares {sorted(shared)} with its source")
    if q["style"] == "mixed" and not shared:
        faults.append("mixed question shares no word with its source")
    if q["style"] == "long_tail":
        faults += check_long_tail(q, docs, source)
    return faults


def check_long_tail(q: dict, docs: dict[str, str], source: str) -> list[str]:
    faults = []
    if q.get("phrasing") not in PHRASINGS:
        faults.append(f"phrasing must be one of {PHRASINGS}")
    for i, name in enumerate(a for a in q["answers"] if a in docs):
        text = docs[name]
        at = text.find(source)
        if at < 0:
            continue
        offset, total = word_count(text[:at]), word_count(text)
        if total < LONG_DOC_WORDS or offset <= LONG_TAIL_OFFSET:
            faults.append(f"{name}: source at word {offset} of {total}; needs past {LONG_TAIL_OFFSET} of {LONG_DOC_WORDS}+")
        if i == 0 and q.get("position") != offset:
            faults.append(f"position {q.get('position')} but the source is at word {offset} of {name}")
    return faults


def summary(questions: list[dict], docs: dict[str, str]) -> str:
    long_docs = {n for n, t in docs.items() if word_count(t) >= LONG_DOC_WORDS}
    rows = ["| Style | Questions | Answer in a long document | Answers per question (mean, max) |",
            "|---|---|---|---|"]
    for style in STYLES + ("all",):
        group = [q for q in questions if style in ("all", q.get("style"))]
        if not group:
            continue
        on_long = sum(1 for q in group if long_docs & set(q["answers"]))
        sizes = [len(q["answers"]) for q in group]
        rows.append(f"| {style} | {len(group)} | {on_long} ({on_long / len(group):.0%}) | "
                    f"{sum(sizes) / len(sizes):.2f}, {max(sizes)} |")
    spread = collections.Counter(min(len(q["answers"]), 5) for q in questions)
    rows.append("")
    rows.append("Answer-set sizes: " + ", ".join(f"{'5+' if k == 5 else k}: {spread[k]}" for k in sorted(spread)))
    phrasings = collections.Counter(q.get("phrasing") for q in questions if q.get("style") == "long_tail")
    rows.append("long_tail phrasing: " + ", ".join(f"{k}: {v}" for k, v in sorted(phrasings.items())))
    targets = collections.Counter(a.split("/")[0] if "/" in a else "journals" for q in questions for a in q["answers"])
    rows.append(f"Answers in journals: {targets['journals']}, in reports: {targets['reports']}; "
                f"archive: {len(docs)} documents, {len(long_docs)} of {LONG_DOC_WORDS}+ words")
    return "\n".join(rows)


def check(questions: list[dict], docs: dict[str, str]) -> list[str]:
    failures = []
    ids = collections.Counter(q.get("id") for q in questions)
    failures += [f"duplicate id {i}" for i, n in ids.items() if n > 1]
    if len(questions) < MIN_QUESTIONS:
        failures.append(f"{len(questions)} questions; at least {MIN_QUESTIONS} needed")
    styles = collections.Counter(q.get("style") for q in questions)
    failures += [f"{styles[s]} {s} questions; at least {MIN_PER_STYLE} needed" for s in STYLES if styles[s] < MIN_PER_STYLE]
    for q in questions:
        failures += [f"{q.get('id')}: {fault}" for fault in check_entry(q, docs)]
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--archive", type=pathlib.Path, help="an evaluation archive already generated")
    parser.add_argument("--questions", type=pathlib.Path, default=HERE / "questions.json")
    args = parser.parse_args()
    questions = json.loads(args.questions.read_text(encoding="utf-8"))
    if args.archive:
        docs = load_archive(args.archive)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            generate_archive(pathlib.Path(tmp) / "archive")
            docs = load_archive(pathlib.Path(tmp) / "archive")
    failures = check(questions, docs)
    print(summary(questions, docs))
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failures" if failures else f"all {len(questions)} questions pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
