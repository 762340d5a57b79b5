"""The built-in sentence encoder (zovur.SentenceEncoder), measured four ways:

1. speed: texts per second against the same ONNX model run directly with
   onnxruntime and tokenizers on the same texts, for several batch sizes;
2. agreement: the cosine of each of its vectors with the direct run's;
3. retrieval on the sample archive: the questions of examples/questions.json,
   each with the documents that answer it; recall@5 and MRR for BM25, vector
   search with the built-in encoder, vector search with the stand-in encoder
   of examples/quickstart.py, and hybrid RRF (BM25 + vector);
4. an ingest pass over the sample archive with the encoder attached: files
   per second and the share of the time spent encoding.

Medians of --repeats runs, the two speed peers interleaved. Needs the "embed"
extra. Writes bench/results/encoder.md.

Run: .venv/bin/python bench/encoder_bench.py [--repeats 5]
"""
from __future__ import annotations

import argparse
import json
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import zovur

ROOT = pathlib.Path(__file__).resolve().parent.parent
ARCHIVE = ROOT / "examples" / "archive"
QUESTIONS = ROOT / "examples" / "questions.json"
RESULTS = ROOT / "bench" / "results" / "encoder.md"
sys.path.insert(0, str(ROOT / "examples"))
from quickstart import StandInEncoder  # noqa: E402  (the stand-in lives with the main job)

BATCH_SIZES = (1, 8, 32)
SPEED_TEXTS = 24  # of the archive's documents, timed per run
DEPTH = 20  # how many hits each search returns, and the MRR cut-off


class DirectRun:
    """The peer: the same model and tokenizer driven directly, texts in input order."""

    def __init__(self, encoder: zovur.SentenceEncoder, batch_size: int) -> None:
        import onnxruntime
        import tokenizers
        self.tokenizer = tokenizers.Tokenizer.from_file(str(encoder.tokenizer_path))
        self.tokenizer.enable_truncation(encoder.max_tokens)
        self.tokenizer.enable_padding(pad_id=0, pad_token="[PAD]")
        self.session = onnxruntime.InferenceSession(str(encoder.model_path), providers=["CPUExecutionProvider"])
        self.batch_size = batch_size

    def __call__(self, texts: list[str]) -> np.ndarray:
        out = []
        for start in range(0, len(texts), self.batch_size):
            encodings = self.tokenizer.encode_batch(texts[start:start + self.batch_size])
            ids = np.array([e.ids for e in encodings], dtype=np.int64)
            mask = np.array([e.attention_mask for e in encodings], dtype=np.int64)
            hidden = self.session.run(None, {"input_ids": ids, "attention_mask": mask,
                                             "token_type_ids": np.zeros_like(ids)})[0]
            pooled = (hidden * mask[..., None]).sum(axis=1) / mask.sum(axis=1, keepdims=True)
            out.append(pooled / np.linalg.norm(pooled, axis=1, keepdims=True))
        return np.concatenate(out).astype(np.float32)


class Timed:
    """Forwards to an encoder and adds up the time spent in it."""

    def __init__(self, encoder) -> None:
        self.encoder = encoder
        self.dimension = encoder.dimension
        self.name = getattr(encoder, "name", "encoder")
        self.seconds = 0.0

    def __call__(self, texts):
        start = time.perf_counter()
        try:
            return self.encoder(texts)
        finally:
            self.seconds += time.perf_counter() - start


def archive_texts() -> list[str]:
    files = sorted(ARCHIVE.glob("*Journal*.md")) + sorted((ARCHIVE / "reports").glob("*.md"))
    return [f.read_bytes().decode("utf-8", errors="replace") for f in files]


def speed(encoder: zovur.SentenceEncoder, texts: list[str], repeats: int) -> list[list[object]]:
    rows = []
    for batch in BATCH_SIZES:
        ours = zovur.SentenceEncoder(batch_size=batch)
        peer = DirectRun(encoder, batch)
        ours(texts[:4]), peer(texts[:4])  # warm both sessions
        times = {"ours": [], "peer": []}
        for r in range(repeats):
            for name in (("ours", "peer") if r % 2 == 0 else ("peer", "ours")):
                run = ours if name == "ours" else peer
                start = time.perf_counter()
                run(texts)
                times[name].append(time.perf_counter() - start)
        ours_rate = len(texts) / statistics.median(times["ours"])
        peer_rate = len(texts) / statistics.median(times["peer"])
        rows.append([batch, f"{ours_rate:.1f}", f"{peer_rate:.1f}", f"{ours_rate / peer_rate:.2f}"])
    return rows


def agreement(encoder: zovur.SentenceEncoder, texts: list[str]) -> tuple[float, float]:
    reference = DirectRun(encoder, 1)(texts)  # one text per run: no padding at all
    batched = zovur.SentenceEncoder(batch_size=32)(texts)
    cosines = (reference * batched).sum(axis=1) / (np.linalg.norm(reference, axis=1) * np.linalg.norm(batched, axis=1))
    return float(cosines.min()), float(np.median(cosines))


def ingest_database(path: pathlib.Path, encoder) -> tuple[zovur.VectorDatabase, float, float]:
    """A database of the archive built by the ingest pipeline; (db, seconds, seconds encoding)."""
    db = zovur.create_bellwether_db(path)
    timed = Timed(encoder)
    db.set_text_encoder(timed)
    config = zovur.IngestConfig()
    config.bellwether_output = ARCHIVE
    config.include_charts = False
    start = time.perf_counter()
    stats = zovur.BellwetherIngest(db).ingest(config)
    elapsed = time.perf_counter() - start
    assert stats.errors == 0, stats.error_messages
    return db, elapsed, timed.seconds


def source_ids(db: zovur.VectorDatabase) -> dict[str, int]:
    ids = {}
    for kind in zovur.DocumentType.__members__.values():
        for meta in db.find_by_type(kind):
            ids[str(pathlib.Path(meta.source_file).relative_to(ARCHIVE))] = meta.id
    return ids


def fuse(vector: list[zovur.QueryResult], lexical: list[zovur.BM25Result], method=zovur.RRF) -> list[int]:
    """The library's fusion with its default settings (RRF k=60; weighted sum 0.7 vector, 0.3 BM25)."""
    config = zovur.HybridSearchConfig()
    config.fusion = method
    fused = zovur.HybridSearchEngine(config).combine(vector, lexical, k=DEPTH)
    return [r.id for r in sorted(fused, key=lambda r: (-r.combined_score, r.id))]


def scores(ranked: list[int], relevant: set[int]) -> tuple[float, float]:
    recall = len(relevant & set(ranked[:5])) / len(relevant)
    rank = next((i + 1 for i, id_ in enumerate(ranked[:DEPTH]) if id_ in relevant), None)
    return recall, (1.0 / rank if rank else 0.0)


def retrieval(real_db: zovur.VectorDatabase, stand_in_db: zovur.VectorDatabase) -> list[list[object]]:
    questions = json.loads(QUESTIONS.read_text(encoding="utf-8"))
    ids = source_ids(real_db)
    assert ids == source_ids(stand_in_db), "both databases were built by the same pass"
    bm25 = zovur.BM25Engine()
    for name, id_ in ids.items():
        bm25.add_document(id_, (ARCHIVE / name).read_bytes().decode("utf-8", errors="replace"))
    options = zovur.QueryOptions()
    options.k, options.ef_search, options.include_metadata = DEPTH, 128, False

    methods = ["BM25", "vector (built-in)", "vector (stand-in)", "hybrid RRF (built-in)", "hybrid RRF (stand-in)",
               "hybrid weighted sum (built-in)"]
    results: dict[tuple[str, str], list[tuple[float, float]]] = {}
    for q in questions:
        relevant = {ids[name] for name in q["answers"]}
        lexical = bm25.search(q["question"], k=DEPTH)
        real = real_db.query_text(q["question"], options)
        stand_in = stand_in_db.query_text(q["question"], options)
        ranked = {
            methods[0]: [h.id for h in lexical],
            methods[1]: [h.id for h in real],
            methods[2]: [h.id for h in stand_in],
            methods[3]: fuse(real, lexical),
            methods[4]: fuse(stand_in, lexical),
            methods[5]: fuse(real, lexical, zovur.WeightedSum),
        }
        for method, hits in ranked.items():
            for kind in ("all", q["kind"]):
                results.setdefault((method, kind), []).append(scores(hits, relevant))
    kinds = {q["kind"] for q in questions}
    counts = {k: sum(q["kind"] == k for q in questions) for k in kinds} | {"all": len(questions)}
    rows = []
    for method in methods:
        row: list[object] = [method]
        for kind in ["all", *sorted(kinds, reverse=True)]:
            pairs = results[(method, kind)]
            row += [f"{statistics.mean(p[0] for p in pairs):.3f}", f"{statistics.mean(p[1] for p in pairs):.3f}"]
        rows.append(row)
    header = ["method"]
    for kind in ["all", *sorted(kinds, reverse=True)]:
        header += [f"recall@5 {kind} ({counts[kind]})", f"MRR {kind}"]
    return [header, *rows]


def markdown(header: list[object], rows: list[list[object]]) -> str:
    lines = ["| " + " | ".join(map(str, header)) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(map(str, r)) + " |" for r in rows]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    try:
        encoder = zovur.SentenceEncoder()
    except ImportError as error:
        print(f"skipped: {error}")
        return 0
    command = f".venv/bin/python bench/encoder_bench.py --repeats {args.repeats}"
    texts = archive_texts()
    report = [f"# Built-in sentence encoder\n\n`{command}` on {time.strftime('%Y-%m-%d')}; "
              f"{len(texts)} archive documents (journals and reports, up to 256 tokens each).\n"]

    print(f"command: {command}")
    rows = speed(encoder, texts[:SPEED_TEXTS], args.repeats)
    report.append(f"## Texts per second (medians of {args.repeats}, {SPEED_TEXTS} documents per run) against "
                  "the same model run directly\n\n" + markdown(
        ["batch size", "SentenceEncoder", "direct onnxruntime", "ratio"], rows))
    low, median = agreement(encoder, texts)
    report.append(f"## Agreement with the direct run (one text per call)\n\ncosine: lowest {low:.6f}, "
                  f"median {median:.6f} over {len(texts)} texts")

    work = pathlib.Path(tempfile.mkdtemp(prefix="zel_encoder_bench_"))
    try:
        passes = []
        for r in range(max(1, args.repeats // 2)):
            db, seconds, encoding = ingest_database(work / f"real{r}", encoder)
            passes.append((seconds, encoding))
            if r == 0:
                real_db = db
        seconds = statistics.median(p[0] for p in passes)
        share = statistics.median(p[1] / p[0] for p in passes)
        report.append(f"## Ingest pass with the encoder attached\n\n{len(texts)} files (journals and reports; "
                      f"charts left out): {len(texts) / seconds:.1f} files/s, {share:.1%} of the time in "
                      f"the encoder (median of {len(passes)} passes)")
        stand_in = StandInEncoder(texts, 512)
        stand_in_db, _, _ = ingest_database(work / "stand_in", stand_in)
        table = retrieval(real_db, stand_in_db)
        report.append("## Retrieval on the sample archive (examples/questions.json)\n\n" + markdown(table[0], table[1:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    text = "\n\n".join(report) + "\n"
    print(text)
    RESULTS.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
