"""The main job: search a Bellwether archive by meaning, by words and by both.

Builds a local archive database from the sample archive (examples/archive)
with zovur.Archive and the built-in sentence encoder (all-MiniLM-L6-v2 on ONNX
Runtime, from the "embed" extra): every journal and report is cut into
passages, each with its own vector and its words. Then it asks questions put
in other words than the documents use and shows the BM25, vector and hybrid
answers side by side, followed by the filtered questions of a research
session; it reopens the archive and asks again.

    ./dev example                       # or, with zovur[embed] installed:
    python examples/quickstart.py [--archive DIR] [--db DIR]

Without the "embed" extra the job still runs, on a clearly labelled
FALLBACK: the stand-in encoder defined below (feature hashing of keywords
and bucketed market figures). It is NOT a language model: it finds shared
words, not meaning, so the questions in other words go unanswered.
"""
from __future__ import annotations

import argparse
import collections
import hashlib
import json
import os
import pathlib
import shutil
import sys
import time

import numpy as np

import zovur

HERE = pathlib.Path(__file__).resolve().parent
# Questions written for the sample archive, each with the documents that answer it.
QUESTIONS = HERE / "questions.json"
SHOWN_QUESTIONS = (2, 6, 17, 23)  # shown side by side; every question counts in the totals
MARK = "\N{CHECK MARK}"
MODES = {"BM25": "bm25", "vector": "vector", "hybrid": "hybrid"}


class StandInEncoder:
    """FALLBACK stand-in for a text encoder: signed feature hashing projected to 512 dimensions.

    Features are the text's TF-IDF keywords (zovur.KeywordExtractor) and a
    few bucketed market figures, so that days with similar words and a similar
    market land near each other. Attached like any encoder: it has a
    `dimension` and maps a list of texts to an array of vectors.
    """

    HASHED_DIM = 4096
    name = "stand-in (hashed keywords)"

    def __init__(self, corpus: list[str], dimension: int = 512) -> None:
        self.dimension = dimension
        config = zovur.KeywordConfig()
        config.max_keywords = 64
        config.min_score = 0.0
        config.use_position_weight = False
        self.keywords = zovur.KeywordExtractor(config)
        self.keywords.train(corpus)
        self.projection = zovur.ProjectionMatrix(self.HASHED_DIM, dimension)

    def encode(self, text: str, market: dict[str, object] | None = None) -> np.ndarray:
        features: dict[str, float] = {k.term: k.score for k in self.keywords.extract(text)}
        for name, value in (market or {}).items():
            if value is not None and value != "":
                features[f"{name}={value}"] = 2.0
        hashed = np.zeros(self.HASHED_DIM, dtype=np.float32)
        for feature, weight in features.items():
            h = int.from_bytes(hashlib.blake2b(feature.encode(), digest_size=8).digest(), "little")
            hashed[(h >> 1) % self.HASHED_DIM] += weight if h & 1 else -weight
        vector = self.projection.project(hashed)
        norm = float(np.linalg.norm(vector))
        return vector / norm if norm > 0 else vector

    def __call__(self, texts: list[str]) -> np.ndarray:
        vectors = [self.encode(t, market_buckets(zovur.parse_markdown(t))) for t in texts]
        return np.stack(vectors) if vectors else np.empty((0, self.dimension), np.float32)


def market_buckets(doc: zovur.ParsedDocument) -> dict[str, object]:
    """Coarse market context: close enough figures share a feature."""
    def bucket(value: float | None, width: float) -> object:
        return None if value is None else int(value // width)
    return {
        "bias": doc.bias,
        "gsr": bucket(doc.gsr, 2.0),
        "vix": bucket(doc.vix, 2.0),
        "dxy": bucket(doc.dxy, 1.0),
        "10y": bucket(doc.yield_10y, 0.1),
    }


def choose_encoder(corpus: list[str]) -> tuple[object, str]:
    """The built-in sentence encoder, or the labelled fallback without the "embed" extra."""
    try:
        encoder = zovur.SentenceEncoder()
    except ImportError as error:
        print(f"FALLBACK: {error}")
        print("  The vectors below come from a stand-in encoder of hashed keywords, NOT a language model:")
        print("  it matches shared words, so questions put in other words will not find their answers.")
        return StandInEncoder(corpus), "stand-in encoder (FALLBACK, hashed keywords)"
    return encoder, f"{encoder.name} ({encoder.dimension} d, ONNX Runtime, projected to 512 d)"


def table(headers: list[str], rows: list[list[object]]) -> None:
    cells = [[("" if c is None else f"{c:.3f}" if isinstance(c, float) else str(c)) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h) for i, h in enumerate(headers)]
    print(("  " + "  ".join(h.ljust(w) for h, w in zip(headers, widths))).rstrip())
    print("  " + "  ".join("-" * w for w in widths))
    for row in cells:
        print(("  " + "  ".join(c.ljust(w) for c, w in zip(row, widths))).rstrip())
    if not rows:
        print("  (no results)")


def short(text: str, width: int = 38) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def fmt_price(value: float | None) -> str:
    return "" if value is None else f"{value:,.2f}"


def discover(archive: pathlib.Path) -> tuple[list[pathlib.Path], list[pathlib.Path], list[pathlib.Path]]:
    journals = sorted(p for p in archive.glob("*.md") if "Journal" in p.name)
    reports = sorted((archive / "reports").glob("*.md"))
    charts = sorted((archive / "charts").glob("*.png"))
    return journals, reports, charts


def readable(files: list[pathlib.Path]) -> list[zovur.ParsedDocument]:
    """The documents that can be read, parsed, with a note for odd ones (the
    archive reports files that cannot be stored)."""
    parsed = []
    for path in files:
        try:
            raw = path.read_bytes()
            # Bytes go in unchanged, so a file in a legacy encoding parses too.
            doc = zovur.parse_markdown(raw, path.name)
        except (OSError, RuntimeError, ValueError):
            continue
        if not doc.content.strip():
            print(f"  note: {path.name} has no text")
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            print(f"  note: {path.name} is not UTF-8; parsed as bytes, odd characters shown as \N{REPLACEMENT CHARACTER}")
        parsed.append(doc)
    return parsed


def row(hit: zovur.Hit) -> list[object]:
    meta = hit.record
    return [meta.date, meta.type.name, meta.bias, fmt_price(meta.gold_price), short(hit.title)]


class Job:
    def __init__(self, archive: pathlib.Path, db_path: pathlib.Path) -> None:
        self.archive = archive
        self.db_path = db_path

    # -- building ---------------------------------------------------------------

    def build(self) -> zovur.Archive | None:
        journals, reports, charts = discover(self.archive)
        print(f"Archive {self.archive}: {len(journals)} journals, {len(reports)} reports, {len(charts)} charts")
        if not journals and not reports:
            print(f"error: no documents in {self.archive} (expected *Journal*.md files and reports/*.md)")
            return None
        parsed = readable(journals + reports)
        if not parsed:
            print("error: none of the documents could be read")
            return None
        self.encoder, label = choose_encoder([doc.content for doc in parsed])
        try:
            archive = zovur.Archive(self.db_path, create=True, encoder=self.encoder)
        except zovur.ArchiveError as error:
            print(f"error: {error}")
            return None
        print(f"Text encoder: {label}\nCharts: embedded by their captions (file name and the titles of the "
              "documents that show them)")
        report = archive.ingest(self.archive)
        print(f"Ingest: {report.added['journal']} journals, {report.added['report']} reports and "
              f"{report.added['chart']} charts stored in {report.passages} passages with their vectors "
              f"in {report.seconds:.1f} s")
        for message, files in report.errors.items():
            for name in files:
                print(f"  not stored: {name.removeprefix(str(self.archive) + os.sep)}: {message}")
        for name in report.not_indexed:
            print(f"  {pathlib.Path(name).name}: stored without words to search by")
        stats = archive.stats()
        print(f"Stored {stats.documents} documents in {stats.passages} passages in {self.db_path} "
              f"({stats.words_passages} passages in the words index)")
        return archive

    # -- questions ----------------------------------------------------------------

    def in_other_words(self, archive: zovur.Archive) -> list[object]:
        """Questions put in other words than their answers: BM25, vector and hybrid side by side."""
        questions = json.loads(QUESTIONS.read_text(encoding="utf-8"))
        stored = {doc.path.name for doc in archive.documents()}
        if not all(pathlib.Path(name).name in stored for q in questions for name in q["answers"]):
            print(f"\n1. Questions in other words: skipped ({QUESTIONS.name} is written for the sample archive)")
            return []
        print(f"\n1. Questions in other words than their answers: top hit of each search ({MARK} = an answer)")
        found: collections.Counter[str] = collections.Counter()
        shown: list[object] = []
        for i, q in enumerate(questions):
            want = {pathlib.Path(name).name for name in q["answers"]}
            results = {label: archive.search(q["question"], k=5, mode=mode) for label, mode in MODES.items()}
            for label, hits in results.items():
                found[label] += any(h.path.name in want for h in hits)
            if i in SHOWN_QUESTIONS:
                print(f'\n  "{q["question"]}"')
                rows = []
                for label, hits in results.items():
                    top = hits[0] if hits else None
                    rows.append([label, MARK if top and top.path.name in want else "",
                                 *(row(top)[:3] if top else ["", "", ""]), short(top.title if top else "", 34)])
                    shown.append(top.id if top else 0)
                table(["search", "", "date", "type", "bias", "title"], rows)
        print(f"\n  All {len(questions)} questions of {QUESTIONS.name} (paraphrases and keyword queries), "
              "an answer in the top 5: " + ", ".join(f"{m} {found[m]}" for m in MODES))
        print("  (bench/quality/evaluate.py measures recall@5, MRR and nDCG on these and on 191 more questions)")
        return shown

    def filtered(self, archive: zovur.Archive) -> list[object]:
        question = "hawkish Fed speakers push out rate cuts"
        date_from, date_to, bias = "2024-05-01", "2024-06-30", "BEARISH"
        print(f'\n2. Hybrid search with filters: "{question}", {date_from} to {date_to}, bias {bias}')
        hits = archive.search(question, k=5, date_from=date_from, date_to=date_to, bias=bias)
        table(["rank", "score", "vector", "bm25", "date", "type", "bias", "gold", "title", "matched words"],
              [[h.rank, h.score, h.vector_score, h.words_score, *row(h), short(", ".join(h.matched), 28)]
               for h in hits])
        if hits:
            print(f"  best passage: {short(' '.join(hits[0].passage.text.split()), 110)}")
        return [(h.id, round(h.score, 6)) for h in hits]

    def days_like(self, archive: zovur.Archive, date: str) -> list[object]:
        journals = [d for d in archive.documents() if d.record.type == zovur.Journal and d.record.date]
        if not journals:
            print("\n3. Days like this one: no dated journal to start from")
            return []
        if date not in {d.record.date for d in journals}:
            date = max(d.record.date for d in journals)
        print(f"\n3. Days like {date} (vector similarity, journals only, one hit per date)")
        hits = archive.similar(date, k=5)
        table(["score", "date", "bias", "gold", "gsr", "vix", "title"],
              [[h.score, h.record.date, h.record.bias, fmt_price(h.record.gold_price), fmt_price(h.record.gsr),
                fmt_price(h.record.vix), short(h.title)] for h in hits])
        return [(h.id, round(h.score, 6)) for h in hits]

    def by_type(self, archive: zovur.Archive) -> list[object]:
        question = "silver outperformed on industrial demand and the ratio fell"
        print(f'\n4. Weekly rundowns only: "{question}"')
        hits = archive.search(question, k=3, type=zovur.WeeklyRundown)
        table(["score", "date", "type", "bias", "gold", "title"], [[h.score, *row(h)] for h in hits])
        return [(h.id, round(h.score, 6)) for h in hits]

    def overview(self, archive: zovur.Archive, out: pathlib.Path) -> None:
        print("\n5. What is stored")
        stats = archive.stats()
        print(f"  {stats.documents} documents in {stats.passages} passages, {stats.with_vector} with vectors, "
              f"{stats.dimension} dimensions, {stats.metric}")
        table(["type", "count"], [[name, n] for name, n in sorted(stats.by_type.items())])
        dates = archive.dates()
        print(f"  dates: {len(dates)}" + (f", {dates[0]} .. {dates[-1]}" if dates else ""))
        export = out / "training.jsonl"
        count = archive.export(export)
        print(f"  training data: {count} records exported to {export}")

    def ask(self, archive: zovur.Archive) -> list[list[object]]:
        return [self.in_other_words(archive), self.filtered(archive), self.days_like(archive, "2024-06-12"),
                self.by_type(archive)]

    # -- the whole job ----------------------------------------------------------------

    def run(self) -> int:
        started = time.perf_counter()
        archive = self.build()
        if archive is None:
            return 1
        with archive:
            first = self.ask(archive)
            self.overview(archive, self.db_path.parent)
        print(f"\n6. Reopen {self.db_path} read-only, with the same encoder, and ask again")
        with zovur.Archive(self.db_path, encoder=self.encoder) as again:
            same = first == self.ask(again)
            print(f"\n  after reopening: {len(again)} documents; answers {'unchanged' if same else 'CHANGED'}")
        print(f"\nDone in {time.perf_counter() - started:.1f} s. The database stays in {self.db_path}:")
        print(f"  python -c \"import zovur; a = zovur.Archive('{self.db_path}'); print(a.search('gold', k=3))\"")
        return 0 if same else 1


def prepare_db_dir(path: pathlib.Path) -> bool:
    """Makes room for a fresh database; refuses to touch anything else."""
    if not path.exists():
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            print(f"error: cannot create {path.parent}: {error.strerror}")
            return False
        return True
    if (path / "config.json").is_file():
        print(f"{path} already holds a database: replacing it with a fresh build")
        shutil.rmtree(path)
        return True
    if path.is_dir() and not any(path.iterdir()):
        return True
    print(f"error: {path} exists and is not a Zelbase database; choose another --db")
    return False


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", type=pathlib.Path, default=HERE / "archive", help="archive root directory")
    parser.add_argument("--db", type=pathlib.Path, default=HERE / "out" / "bellwether_db",
                        help="database directory to create")
    args = parser.parse_args(argv)
    archive, db_path = args.archive.resolve(), args.db.resolve()
    if not archive.is_dir():
        print(f"error: archive not found: {archive}")
        return 1
    if not prepare_db_dir(db_path):
        return 1
    # The library's log file goes beside the database, warnings to the terminal.
    zovur.configure_logging(db_path.parent / "zelbase.log", console_level=zovur.LogLevel.WARN)
    return Job(archive, db_path).run()


if __name__ == "__main__":
    sys.exit(main())
