"""BM25Engine against bm25s and rank_bm25, and the cost of result fusion.

Corpus: the paragraphs of the .py, .rst and .txt files installed with the
Python interpreter (its standard library and documentation sources), one
document per paragraph. Every engine gets the same token lists: the peers
receive the lists made here by the same analysis chain as BM25Engine's
(checked against the engine's own term and length totals); BM25Engine gets
the raw text and analyses it itself, inside its timed indexing.

  1. Correctness: on the first few thousand documents, every score of
     BM25Engine is compared with bm25s (method="atire", idf_method="lucene"),
     which computes the same formula; the largest relative difference is
     printed.
  2. Speed on at least 100 000 documents: indexing (documents per second)
     and single-query latency (top 10), medians, with ratios to the peers.
  3. combine() of two 1 000-result lists: microseconds per call per method.

The C++ side runs in build/release/bench/bm25_bench (built by ./dev bench)
or in the build directory named by ZEL_BENCH_BUILD, on the same files.

Run: ./dev bench bm25     (or: .venv/bin/python bench/bm25_bench.py [--docs N])
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import random
import re
import statistics
import subprocess
import sys
import sysconfig
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data" / "bm25"

STOP_WORDS = {
    "a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "from", "has", "have", "he",
    "in", "is", "it", "its", "of", "on", "that", "the", "they", "this", "to", "was", "were",
    "will", "with",
}
TOKEN = re.compile(rb"[A-Za-z0-9_-]+")


def stem(term: str) -> str:
    if len(term) <= 3:
        return term
    if term.endswith("ing"):
        return term[:-3]
    if term.endswith("ed"):
        return term[:-2]
    if term.endswith("s") and not term.endswith("ss"):
        return term[:-1]
    return term


def analyze(text: bytes) -> list[str]:
    """BM25Engine's default chain: ASCII tokens, lowercase, >= 2 bytes, no stop words, stem."""
    out = []
    for m in TOKEN.finditer(text):
        t = m.group().lower().decode("ascii")
        if len(t) < 2 or t in STOP_WORDS:
            continue
        out.append(stem(t))
    return out


def load_corpus(limit: int) -> tuple[list[bytes], list[list[str]]]:
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = sorted(p for p in lib.rglob("*")
                   if p.suffix in (".py", ".rst", ".txt") and "site-packages" not in p.parts
                   and p.is_file())
    docs, tokens = [], []
    for path in files:
        raw = path.read_bytes().replace(b"\r", b"")
        for para in re.split(rb"\n\s*\n", raw):
            text = b" ".join(para.split(b"\n")).strip()
            terms = analyze(text)
            if not terms:
                continue
            docs.append(text)
            tokens.append(terms)
            if len(docs) == limit:
                return docs, tokens
    return docs, tokens


def pick_queries(docs: list[bytes], count: int, seed: int) -> list[tuple[bytes, list[str]]]:
    """Two or three distinct words from random documents: (text, analysed terms)."""
    rng = random.Random(seed)
    queries = []
    while len(queries) < count:
        words = sorted({m.group() for m in TOKEN.finditer(docs[rng.randrange(len(docs))])
                        if analyze(m.group())})
        if len(words) < 3:
            continue
        text = b" ".join(rng.sample(words, rng.choice((2, 3))))
        queries.append((text, analyze(text)))
    return queries


def write_lines(path: pathlib.Path, lines: list[bytes]) -> None:
    path.write_bytes(b"".join(line + b"\n" for line in lines))


def bench_exe() -> pathlib.Path:
    build = pathlib.Path(os.environ.get("ZEL_BENCH_BUILD", ROOT / "build" / "release"))
    exe = build / "bench" / "bm25_bench"
    if not exe.exists():
        sys.exit(f"{exe} not found: build it with ninja -C {build} bm25_bench")
    return exe


def run(*args: object) -> str:
    return subprocess.run([str(bench_exe()), *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def bm25s_engine(tokens: list[list[str]]):
    import bm25s

    engine = bm25s.BM25(k1=1.2, b=0.75, method="atire", idf_method="lucene")
    engine.index(tokens, show_progress=False)
    return engine


def correctness(docs: list[bytes], tokens: list[list[str]]) -> None:
    corpus, queries_file = DATA / "check_corpus.txt", DATA / "check_queries.txt"
    write_lines(corpus, docs)
    queries = pick_queries(docs, 200, seed=2)
    write_lines(queries_file, [text for text, _ in queries])
    ours: dict[int, dict[int, float]] = {}
    for line in run("scores", corpus, queries_file).splitlines():
        q, doc, score = line.split()
        ours.setdefault(int(q), {})[int(doc)] = float(score)
    peer = bm25s_engine(tokens)
    worst, compared, id_mismatch = 0.0, 0, 0
    for qi, (_, q) in enumerate(queries):
        want = np.asarray(peer.get_scores(q), dtype=np.float64)
        got = ours.get(qi, {})
        if set(np.flatnonzero(want > 0)) != set(got):
            id_mismatch += 1
        for doc, score in got.items():
            worst = max(worst, abs(score - want[doc]) / abs(want[doc]))
            compared += 1
    print(f"correctness: {len(docs)} documents, {len(queries)} queries, {compared} scores "
          f"compared with bm25s (atire, lucene idf); largest relative difference {worst:.3g}; "
          f"queries whose matching documents differ: {id_mismatch}")


def timed(fn, repeats: int) -> tuple[float, float]:
    """Median wall and CPU seconds of `repeats` calls."""
    wall, cpu = [], []
    for _ in range(repeats):
        gc.collect()
        w, c = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - w)
        cpu.append(time.process_time() - c)
    return statistics.median(wall), statistics.median(cpu)


def per_query(fn, queries, rounds: int) -> tuple[float, float]:
    """Median over the queries of each query's median over `rounds`."""
    stats = [timed(lambda: fn(q), rounds) for q in queries]
    return statistics.median(w for w, _ in stats), statistics.median(c for _, c in stats)


def speed(docs: list[bytes], tokens: list[list[str]], repeats: int) -> None:
    import bm25s
    from rank_bm25 import BM25Okapi

    corpus, queries_file = DATA / "corpus.txt", DATA / "queries.txt"
    write_lines(corpus, docs)
    picked = pick_queries(docs, 100, seed=3)
    queries = [terms for _, terms in picked]
    write_lines(queries_file, [text for text, _ in picked])

    n = len(docs)
    total_terms = sum(map(len, tokens))
    vocabulary = len({t for doc in tokens for t in doc})
    ours = json.loads(run("index", corpus, queries_file, repeats))
    if ours["documents"] != n or ours["terms"] != vocabulary or \
            abs(ours["avgdl"] - total_terms / n) > 1e-3 * total_terms / n:
        sys.exit(f"token lists differ from the engine's analysis: {ours}")

    bm25s_build = timed(lambda: bm25s_engine(tokens), repeats)
    peer = bm25s_engine(tokens)
    bm25s_query = per_query(lambda q: peer.retrieve([q], k=10, show_progress=False), queries, 5)
    del peer
    rank_build = timed(lambda: BM25Okapi(tokens, k1=1.2, b=0.75), 1)
    okapi = BM25Okapi(tokens, k1=1.2, b=0.75)
    rank_query = per_query(lambda q: np.argsort(okapi.get_scores(q))[-10:], queries[:20], 1)
    del okapi

    print(f"corpus: {n} documents, {total_terms} terms, {vocabulary} distinct; "
          f"medians of {repeats} builds and of 100 queries (top 10; rank_bm25: 20 queries)")
    rows = [("zel BM25Engine (analyses text)", (ours["build_s"], ours["build_cpu_s"]),
             (ours["query_s"], ours["query_cpu_s"])),
            ("bm25s (tokens given)", bm25s_build, bm25s_query),
            ("rank_bm25 BM25Okapi (tokens given)", rank_build, rank_query)]
    print(f"{'engine':36} {'index docs/s':>13} {'(CPU)':>10} {'query ms':>9} {'(CPU)':>9}")
    for name, build, query in rows:
        print(f"{name:36} {n / build[0]:13,.0f} {n / build[1]:10,.0f} "
              f"{query[0] * 1e3:9.3f} {query[1] * 1e3:9.3f}")
    for i, kind in ((0, "wall"), (1, "CPU")):
        print(f"{kind:4}: indexing {bm25s_build[i] / ours['build' + ('_cpu' if i else '') + '_s']:.2f}x "
              f"bm25s's speed, {rank_build[i] / ours['build' + ('_cpu' if i else '') + '_s']:.2f}x "
              f"rank_bm25's; query latency {ours['query' + ('_cpu' if i else '') + '_s'] / bm25s_query[i]:.3f} "
              f"of bm25s's, {ours['query' + ('_cpu' if i else '') + '_s'] / rank_query[i]:.5f} of rank_bm25's")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=120_000, help="documents for the speed runs")
    parser.add_argument("--check-docs", type=int, default=3_000, help="documents for correctness")
    parser.add_argument("--repeats", type=int, default=3, help="index builds per engine")
    args = parser.parse_args()
    DATA.mkdir(parents=True, exist_ok=True)
    print(f"command: {' '.join([pathlib.Path(sys.executable).name, *sys.argv])}")

    docs, tokens = load_corpus(max(args.docs, args.check_docs))
    correctness(docs[:args.check_docs], tokens[:args.check_docs])
    speed(docs[:args.docs], tokens[:args.docs], args.repeats)
    combine = json.loads(run("combine", 2000))
    print("combine of two 1 000-result lists, k = 10, median us per call: " +
          ", ".join(f"{name} {us:.1f}" for name, us in combine.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
