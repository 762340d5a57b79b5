"""The main job: search a Bellwether archive by meaning, by words and by market context.

Builds a local database from the sample archive (examples/archive), asks it a
few typical questions, reopens it and asks again, then shows what the
built-in ingest pipeline does in a build without embedding models.

    ./dev example                       # or, with zovur installed:
    python examples/quickstart.py [--archive DIR] [--db DIR]

The vectors come from a stand-in encoder defined below: feature hashing of
keywords and bucketed market figures, projected to 512 dimensions. It is NOT
a language model; it only makes texts that share words and market context
land near each other, which is enough to show the database at work. Replace
`StandInEncoder.encode` with a real text encoder for real use.
"""
from __future__ import annotations

import argparse
import collections
import hashlib
import os
import pathlib
import shutil
import sys
import time

import numpy as np

import zovur

HERE = pathlib.Path(__file__).resolve().parent
EF_SEARCH = 128  # fixed so that the answers before and after reopening are comparable


class StandInEncoder:
    """Stand-in for a text encoder: signed feature hashing projected to 512 dimensions.

    Features are the document's TF-IDF keywords (zovur.KeywordExtractor) and a
    few bucketed market figures, so that days with similar words and a similar
    market land near each other.
    """

    HASHED_DIM = 4096

    def __init__(self, corpus: list[str], dimension: int) -> None:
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


class Job:
    def __init__(self, archive: pathlib.Path, db_path: pathlib.Path) -> None:
        self.archive = archive
        self.db_path = db_path
        self.titles: dict[str, str] = {}  # source file -> title, for display

    # -- building ---------------------------------------------------------------

    def parse_all(self, files: list[pathlib.Path]) -> list[tuple[pathlib.Path, bytes, zovur.ParsedDocument]]:
        parsed = []
        for path in files:
            try:
                raw = path.read_bytes()
                # Bytes go in unchanged, so a file in a legacy encoding parses too.
                doc = zovur.parse_markdown(raw, path.name)
            except (OSError, RuntimeError, ValueError) as error:
                print(f"  skipped {path.name}: {error}")
                continue
            if not doc.content.strip():
                print(f"  skipped {path.name}: no text")
                continue
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError:
                print(f"  note: {path.name} is not UTF-8; parsed as bytes, odd characters shown as \N{REPLACEMENT CHARACTER}")
            parsed.append((path, raw, doc))
        return parsed

    def metadata_for(self, path: pathlib.Path, raw: bytes, doc: zovur.ParsedDocument) -> zovur.Metadata:
        meta = zovur.Metadata()
        meta.type = zovur.Journal if "Journal" in path.name else doc.type
        meta.date = doc.date
        meta.bias = doc.bias
        meta.source_file = str(path.relative_to(self.archive))
        for field in ("gold_price", "silver_price", "gsr", "dxy", "vix", "yield_10y"):
            setattr(meta, field, getattr(doc, field))
        meta.content_hash = zovur.content_hash(raw)
        meta.created_at = meta.updated_at = int(time.time() * 1000)
        return meta

    def build(self) -> bool:
        journals, reports, charts = discover(self.archive)
        print(f"Archive {self.archive}: {len(journals)} journals, {len(reports)} reports, {len(charts)} charts")
        if not journals and not reports:
            print(f"error: no documents in {self.archive} (expected *Journal*.md files and reports/*.md)")
            return False

        parsed = self.parse_all(journals + reports)
        if not parsed:
            print("error: none of the documents could be read")
            return False
        # Bellwether's settings (512 dimensions, cosine) with the diverse
        # neighbour rule, which keeps recall high at a small ef_search.
        config = zovur.DatabaseConfig()
        config.path = self.db_path
        config.neighbor_selection = zovur.NeighborSelection.Diverse
        try:
            self.db = zovur.VectorDatabase(config)
            self.db.init()
        except RuntimeError as error:
            print(f"error: cannot create a database in {self.db_path}: {error}")
            return False
        self.encoder = StandInEncoder([doc.content for _, _, doc in parsed], self.db.config().dimension)
        self.bm25 = zovur.BM25Engine()
        linked: dict[str, list[np.ndarray]] = collections.defaultdict(list)
        for path, raw, doc in parsed:
            meta = self.metadata_for(path, raw, doc)
            vector = self.encoder.encode(doc.content, market_buckets(doc))
            if not vector.any():
                print(f"  skipped {path.name}: no words the stand-in encoder can use")
                continue
            try:
                doc_id = self.db.add_vector(vector, meta)
            except (RuntimeError, TypeError, UnicodeError) as error:
                print(f"  skipped {path.name}: {error}")
                continue
            self.titles[meta.source_file] = doc.title
            try:
                self.bm25.add_document(doc_id, doc.content)
            except RuntimeError as error:
                print(f"  {path.name}: kept for vector search only ({error})")
            for image in doc.images:
                linked[pathlib.PurePosixPath(image).name].append(vector)

        # A chart has no text: it takes the vector of the documents that link
        # it (its caption context), or is left out when nothing links it.
        for chart in charts:
            vectors = linked.get(chart.name)
            if not vectors:
                print(f"  skipped {chart.name}: no document links it, so the stand-in encoder has nothing to go on")
                continue
            meta = zovur.Metadata()
            meta.type = zovur.Chart
            meta.source_file = str(chart.relative_to(self.archive))
            meta.asset = chart.stem
            meta.date = zovur.extract_date_from_filename(chart.name) or ""
            mean = np.mean(vectors, axis=0).astype(np.float32)
            try:
                meta.content_hash = zovur.file_hash(chart)
                self.db.add_vector(mean / np.linalg.norm(mean), meta)
            except (RuntimeError, TypeError, UnicodeError) as error:
                print(f"  skipped {chart.name}: {error}")
                continue
            self.titles[meta.source_file] = f"chart {chart.stem}"
        print(f"Stored {len(self.db)} vectors in {self.db_path} and {self.bm25.document_count()} texts in BM25")
        return True

    # -- questions ----------------------------------------------------------------

    def options(self, **fields: object) -> zovur.QueryOptions:
        opts = zovur.QueryOptions()
        opts.ef_search = EF_SEARCH
        opts.complete_filters = True  # every filter inside the search: k results whenever k match
        for name, value in fields.items():
            setattr(opts, name, value)
        return opts

    def row(self, meta: zovur.Metadata | None) -> list[object]:
        if meta is None:
            return ["", "", "", "", ""]
        return [meta.date, str(meta.type.name), meta.bias, fmt_price(meta.gold_price),
                short(self.titles.get(meta.source_file, meta.source_file))]

    def hybrid(self, db: zovur.VectorDatabase, bm25: zovur.BM25Engine) -> list[tuple[int, float]]:
        question = "hawkish Fed speakers push out rate cuts"
        date_from, date_to, bias = "2024-05-01", "2024-06-30", "BEARISH"
        print(f'\n1. Hybrid search (RRF): "{question}", {date_from} to {date_to}, bias {bias}')
        vec_hits = db.query_vector(self.encoder.encode(question),
                                   self.options(k=20, date_from=date_from, date_to=date_to, bias_filter=bias))
        rewriter = zovur.QueryRewriter(self.rewrite_config())
        rewriter.add_synonym("hawkish", ["tightening", "hikes"])
        lexical = []
        for hit in bm25.search(rewriter.rewrite(question), k=bm25.document_count()):
            meta = db.get_metadata(hit.id)
            if meta is not None and date_from <= meta.date <= date_to and meta.bias == bias:
                lexical.append(hit)
        config = zovur.HybridSearchConfig()
        config.fusion = zovur.RRF
        fused = zovur.HybridSearchEngine(config).combine(vec_hits, lexical, k=len(vec_hits) + len(lexical))
        # Equal fused scores come back in no fixed order; order them by id.
        fused = sorted(fused, key=lambda r: (-r.combined_score, r.id))[:5]
        table(["rank", "rrf", "vector", "bm25", "date", "type", "bias", "gold", "title", "matched words"],
              [[i + 1, r.combined_score, r.vector_score, r.lexical_score, *self.row(db.get_metadata(r.id)),
                short(",".join(dict.fromkeys(r.matched_keywords)), 28)] for i, r in enumerate(fused)])
        return [(r.id, round(r.combined_score, 6)) for r in fused]

    @staticmethod
    def rewrite_config() -> zovur.RewriteConfig:
        config = zovur.RewriteConfig()
        config.expand_synonyms = True
        config.expand_stems = False
        config.max_synonyms = 2
        return config

    def days_like(self, db: zovur.VectorDatabase, date: str) -> list[tuple[int, float]]:
        journals = {m.date: m for m in db.find_by_type(zovur.Journal) if m.date}
        if not journals:
            print("\n2. Days like this one: no dated journal to start from")
            return []
        if date not in journals:
            date = max(journals)
        anchor = journals[date]
        print(f"\n2. Days like {date} (vector similarity, journals only, one hit per date)")
        vector = db.get_vector(anchor.id)
        assert vector is not None, "a listed record has its vector"
        hits = db.query_vector(vector, self.options(k=6, type_filter=zovur.Journal, deduplicate_by_date=True))
        similar = [(h, h.metadata) for h in hits if h.id != anchor.id and h.metadata is not None][:5]
        table(["score", "date", "bias", "gold", "gsr", "vix", "title"],
              [[h.score, m.date, m.bias, fmt_price(m.gold_price), fmt_price(m.gsr), fmt_price(m.vix),
                short(self.titles.get(m.source_file, ""))] for h, m in similar])
        return [(h.id, round(h.score, 6)) for h, _ in similar]

    def by_type(self, db: zovur.VectorDatabase) -> list[tuple[int, float]]:
        question = "silver outperformed on industrial demand and the ratio fell"
        print(f'\n3. Weekly rundowns only: "{question}"')
        hits = db.query_vector(self.encoder.encode(question), self.options(k=3, type_filter=zovur.WeeklyRundown))
        table(["score", "date", "type", "bias", "gold", "title"], [[h.score, *self.row(h.metadata)] for h in hits])
        return [(h.id, round(h.score, 6)) for h in hits]

    def overview(self, db: zovur.VectorDatabase, out: pathlib.Path) -> None:
        print("\n4. What is stored")
        print(f"  {db.stats()!r}")
        counts = [[name, db.count_by_type(member)] for name, member in zovur.DocumentType.__members__.items()]
        table(["type", "count"], [c for c in counts if c[1]])
        dates = db.all_dates()
        print(f"  all_dates: {len(dates)} dates" + (f", {dates[0]} .. {dates[-1]}" if dates else ""))
        export = out / "training.jsonl"
        db.export_training_data(str(export))
        with export.open(encoding="utf-8") as f:
            lines = sum(1 for _ in f)
        print(f"  training data: {lines} records exported to {export}")

    def ask(self, db: zovur.VectorDatabase, bm25: zovur.BM25Engine) -> list[list[tuple[int, float]]]:
        return [self.hybrid(db, bm25), self.days_like(db, "2024-06-12"), self.by_type(db)]

    # -- the whole job ----------------------------------------------------------------

    def run(self) -> int:
        started = time.perf_counter()
        if not self.build():
            return 1
        first = self.ask(self.db, self.bm25)
        out = self.db_path.parent
        self.overview(self.db, out)

        print(f"\n5. Reopen {self.db_path} and ask again")
        bm25_file = out / "bellwether.bm25"
        self.db.sync()
        self.bm25.save(str(bm25_file))
        del self.db, self.bm25
        db = zovur.open_database(str(self.db_path))
        bm25 = zovur.BM25Engine.load(str(bm25_file))
        again = self.ask(db, bm25)
        same = first == again
        print(f"\n  after reopening: {len(db)} vectors, {bm25.document_count()} texts; "
              f"answers {'unchanged' if same else 'CHANGED'}")

        print("\n6. The built-in ingest pipeline (BellwetherIngest) over the same archive")
        config = zovur.IngestConfig()
        config.bellwether_output = str(self.archive)
        stats = zovur.BellwetherIngest(db).ingest(config)
        print(f"  {stats!r}, skipped={stats.skipped}")
        reasons = collections.Counter(m.split(": ", 1)[-1] for m in stats.error_messages)
        for reason, n in reasons.most_common():
            print(f"  {n} files: {reason}")
        print("  This build has no text or image encoder, so every file fails as counted above; vectors")
        print("  computed elsewhere are added with add_vector, as this job does.")

        print(f"\nDone in {time.perf_counter() - started:.1f} s. The database stays in {self.db_path}:")
        print(f"  python -c \"import zovur; db = zovur.open_database('{self.db_path}'); print(len(db))\"")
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
    # The library's log file ("zelbase.log") goes to the working directory.
    os.chdir(db_path.parent)
    return Job(archive, db_path).run()


if __name__ == "__main__":
    sys.exit(main())
