"""Threads benchmark: zovur's batch queries, parallel build and Python threads
against hnswlib and FAISS on the same data, in one run.

Data: the headline benchmark's uniform vectors in the unit cube under L2 (by
default: hard enough that recall climbs through 0.90, 0.95 and 0.99 over the
ef range) or its clustered unit vectors under cosine; exact top-10 from a
FAISS flat index. Every graph has M = 16, ef_construction = 200;
zovur uses the diverse neighbour selection (the rule of both peers).

  batch queries   every query in one call: zovur search_batch(threads=t),
                  hnswlib knn_query(num_threads=t), FAISS HNSW search with t
                  OpenMP threads; t = 1 and the --threads value. Compared at
                  equal recall@10 (the fastest ef of each that reaches it).
  Python threads  one call per query (zovur query_vector, hnswlib knn_query
                  with one thread), from one Python thread and from four
                  threads sharing the queries.
  build           zovur add_vectors(threads=t) and hnswlib add_items(num_threads=t)
                  for t = 1 and --threads; recall@10 of each graph at two ef.

Times are wall-clock seconds (threads are the point); every figure is the
median of --repeat query passes or --build-repeat builds, the libraries
interleaved within each pass. On a shared machine other jobs take cores from
every library alike: read the ratios between libraries of the same run.

    .venv/bin/python bench/threads_bench.py                  # defaults below
    .venv/bin/python bench/threads_bench.py --n 5000 --queries 500 --repeat 1   # quick look

Writes bench/results/<name>.md ("threads" by default).
"""
from __future__ import annotations

import argparse
import datetime as dt
import pathlib
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import zovur

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from headline_bench import (  # noqa: E402
    EF_CONSTRUCTION, K, M, ground_truth, machine, make_data, make_uniform, open_bench_database, recall)

TARGETS = (0.90, 0.95, 0.99)
PY_THREADS = 4


def wall(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


class Zovur:
    name = "zovur"

    def __init__(self, dim: int, n: int, path: pathlib.Path, l2: bool) -> None:
        self.db, self.options = open_bench_database(path, dim, n, l2, "diverse")

    def build(self, data: np.ndarray, threads: int) -> None:
        self.db.add_vectors(data, None, threads=threads)

    def set_ef(self, ef: int) -> None:
        self.options.ef_search = ef

    def batch(self, queries: np.ndarray, threads: int) -> np.ndarray:
        return self.db.search_batch(queries, self.options, threads=threads)[0].astype(np.int64) - 1

    def one(self, q: np.ndarray) -> None:
        self.db.query_vector(q, self.options)

    def close(self) -> None:
        self.db.close()


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim: int, n: int, path: pathlib.Path, l2: bool) -> None:
        import hnswlib  # type: ignore[import-untyped]
        self.index = hnswlib.Index(space="l2" if l2 else "cosine", dim=dim)
        self.index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)

    def build(self, data: np.ndarray, threads: int) -> None:
        self.index.add_items(data, np.arange(len(data)), num_threads=threads)

    def set_ef(self, ef: int) -> None:
        self.index.set_ef(ef)

    def batch(self, queries: np.ndarray, threads: int) -> np.ndarray:
        return self.index.knn_query(queries, k=K, num_threads=threads)[0]

    def one(self, q: np.ndarray) -> None:
        self.index.knn_query(q, k=K, num_threads=1)


class FaissHnsw:
    name = "faiss HNSW"

    def __init__(self, dim: int, n: int, path: pathlib.Path, l2: bool) -> None:
        import faiss
        self.faiss = faiss
        self.index = faiss.IndexHNSWFlat(dim, M, faiss.METRIC_L2 if l2 else faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION

    def build(self, data: np.ndarray, threads: int) -> None:
        self.faiss.omp_set_num_threads(threads)
        self.index.add(data)

    def set_ef(self, ef: int) -> None:
        self.index.hnsw.efSearch = ef

    def batch(self, queries: np.ndarray, threads: int) -> np.ndarray:
        self.faiss.omp_set_num_threads(threads)
        return self.index.search(queries, K)[1]


def batch_queries(libs, queries, truth, args) -> dict:
    """{(name, threads): {ef: (median seconds, recall)}}."""
    counts = (1, args.threads)
    out: dict = {(lib.name, t): {} for lib in libs for t in counts}
    for ef in args.ef:
        times = {key: [] for key in out}
        found = {}
        for _ in range(args.repeat):
            for lib in libs:
                lib.set_ef(ef)
                for t in counts:
                    t0 = time.perf_counter()
                    found[lib.name] = lib.batch(queries, t)
                    times[(lib.name, t)].append(time.perf_counter() - t0)
        for lib in libs:
            r = recall(list(found[lib.name]), truth)
            for t in counts:
                out[(lib.name, t)][ef] = (statistics.median(times[(lib.name, t)]), r)
        print(f"  ef {ef:>4}: " + "  ".join(
            f"{name}/{t} {len(queries) / out[(name, t)][ef][0]:>8,.0f} q/s r={out[(name, t)][ef][1]:.3f}"
            for name, t in out), flush=True)
    return out


def fastest_at(per_ef: dict, target: float, queries: int):
    """(queries per second, ef) of the fastest ef that reaches `target`, or None."""
    return max(((queries / s, ef) for ef, (s, r) in per_ef.items() if r >= target), default=None)


def python_threads(libs, queries, args) -> dict:
    """{name: (one thread seconds, PY_THREADS threads seconds)} at ef = args.thread_ef."""
    parts = np.array_split(queries, PY_THREADS)
    times = {lib.name: ([], []) for lib in libs}
    with ThreadPoolExecutor(PY_THREADS) as pool:
        for _ in range(args.repeat):
            for lib in libs:
                lib.set_ef(args.thread_ef)
                one = lib.one
                times[lib.name][0].append(wall(lambda: [one(q) for q in queries]))
                times[lib.name][1].append(wall(lambda: list(pool.map(lambda part: [one(q) for q in part], parts))))
    return {name: (statistics.median(a), statistics.median(b)) for name, (a, b) in times.items()}


def builds(data, queries, truth, args, work) -> tuple[dict, list]:
    """{(name, threads): (median seconds, {ef: recall})}, and the last one-thread graph of each library.
    Passes are interleaved, so a busy moment hits every library and thread count alike."""
    keys = [(cls, t) for t in (1, args.threads) for cls in (Zovur, Hnswlib)]
    secs = {key: [] for key in keys}
    last = {}
    for rep in range(args.build_repeat):
        for cls, t in keys:
            if (cls, t) in last:
                close(last[(cls, t)])
            lib = cls(data.shape[1], len(data), work / f"build-{cls.name}-{t}-{rep}", args.data == "uniform")
            secs[(cls, t)].append(wall(lambda: lib.build(data, t)))
            last[(cls, t)] = lib
    out = {}
    for cls, t in keys:
        lib = last[(cls, t)]
        recalls = {}
        for ef in args.build_ef:
            lib.set_ef(ef)
            recalls[ef] = recall(list(lib.batch(queries, args.threads)), truth)
        out[(cls.name, t)] = (statistics.median(secs[(cls, t)]), recalls)
        print(f"  build {cls.name}/{t}: {out[(cls.name, t)][0]:.2f} s, recall "
              + ", ".join(f"ef {ef} {r:.3f}" for ef, r in recalls.items()), flush=True)
        if t != 1:
            close(lib)
    return out, [last[(Zovur, 1)], last[(Hnswlib, 1)]]


def close(lib) -> None:
    """Closes a zovur database while its directory is still there."""
    if hasattr(lib, "close"):
        lib.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=20000, help="vectors to index")
    parser.add_argument("--dim", type=int, default=32)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--data", choices=("uniform", "clustered"), default="uniform",
                        help="uniform vectors under L2, or clustered unit vectors under cosine")
    parser.add_argument("--ef", type=int, nargs="+", default=[32, 48, 64, 80, 96, 128, 160, 192])
    parser.add_argument("--threads", type=int, default=2, help="the thread count compared with one thread")
    parser.add_argument("--thread-ef", type=int, default=64, help="ef of the Python threads section")
    parser.add_argument("--build-ef", type=int, nargs="+", default=[48, 128], help="ef of the build recall")
    parser.add_argument("--repeat", type=int, default=5, help="passes of each query measurement")
    parser.add_argument("--build-repeat", type=int, default=3, help="builds per library and thread count")
    parser.add_argument("--name", default="threads", help="stem of the written file")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    args = parser.parse_args()

    command = " ".join([".venv/bin/python bench/threads_bench.py", *sys.argv[1:]])
    started = dt.datetime.now(dt.timezone.utc)
    print(f"{command}\n{started:%Y-%m-%d %H:%M} UTC; {machine()}")
    l2 = args.data == "uniform"
    data, queries = (make_uniform if l2 else make_data)(args.n, args.queries, args.dim)
    truth = ground_truth(data, queries, l2)

    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        built, libs = builds(data, queries, truth, args, work)  # the one-thread graphs are queried
        faiss_index = FaissHnsw(args.dim, args.n, work, l2)
        faiss_index.build(data, args.threads)  # not measured
        libs.append(faiss_index)
        batched = batch_queries(libs, queries, truth, args)
        threaded = python_threads(libs[:2], queries, args)
        close(libs[0])

    table = markdown(built, batched, threaded, args, command, started)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / f"{args.name}.md").write_text(table)
    print("\n" + table)
    print(f"wrote {args.out / (args.name + '.md')}")
    return 0


def markdown(built, batched, threaded, args, command, started) -> str:
    t = args.threads
    q = args.queries
    data = "uniform vectors, L2" if args.data == "uniform" else "clustered unit vectors, cosine"
    lines = [
        f"Command: `{command}`; run {started:%Y-%m-%d %H:%M} UTC on {machine()}.",
        f"{args.n} x {args.dim} {data}, {q} queries, k = {K}, M = {M}, "
        f"ef_construction = {EF_CONSTRUCTION}, zovur with the diverse selection; wall-clock medians.",
        "",
        f"Batch queries, all {q} in one call, at equal recall@10 (q/s of the fastest ef that reaches it):",
        "",
        f"| recall@10 at least | zovur {t} thr | hnswlib {t} thr | faiss {t} thr | zovur / hnswlib | "
        f"zovur / faiss | zovur {t} thr / 1 thr | hnswlib {t} / 1 | faiss {t} / 1 |",
        "|---" * 9 + "|",
    ]
    names = ("zovur", "hnswlib", "faiss HNSW")

    def ratio(a, b):
        return f"{a[0] / b[0]:.2f}" if a and b else "-"

    for target in TARGETS:
        best = {(n, c): fastest_at(batched[(n, c)], target, q) for n in names for c in (1, t)}
        cells = [f"{best[(n, t)][0]:,.0f} (ef {best[(n, t)][1]})" if best[(n, t)] else "not reached" for n in names]
        ratios = [ratio(best[("zovur", t)], best[("hnswlib", t)]), ratio(best[("zovur", t)], best[("faiss HNSW", t)])]
        ratios += [ratio(best[(n, t)], best[(n, 1)]) for n in names]
        lines.append(f"| {target:.2f} | " + " | ".join(cells + ratios) + " |")

    lines += ["", f"Python threads, one call per query at ef {args.thread_ef}:", "",
              f"| | one thread (q/s) | {PY_THREADS} threads (q/s) | {PY_THREADS} threads / one |", "|---" * 4 + "|"]
    for name, (one, many) in threaded.items():
        lines.append(f"| {name} | {q / one:,.0f} | {q / many:,.0f} | {one / many:.2f} |")

    lines += ["", f"Build of {args.n} vectors (median of {args.build_repeat}), recall@10 of the graph:", "",
              "| | " + " | ".join(f"{n} {c} thr" for n in names[:2] for c in (1, t)) + " |", "|---" * 5 + "|",
              "| seconds | " + " | ".join(f"{built[(n, c)][0]:.2f}" for n in names[:2] for c in (1, t)) + " |"]
    for ef in args.build_ef:
        lines.append(f"| recall, ef {ef} | "
                     + " | ".join(f"{built[(n, c)][1][ef]:.3f}" for n in names[:2] for c in (1, t)) + " |")
    zt, z1, ht, h1 = (built[(n, c)] for n in names[:2] for c in (t, 1))
    lines += ["", f"zovur {t} threads / hnswlib {t} threads, build time: {zt[0] / ht[0]:.2f}; "
              f"zovur build speed-up {z1[0] / zt[0]:.2f}x, hnswlib {h1[0] / ht[0]:.2f}x; zovur recall change "
              + ", ".join(f"ef {ef} {zt[1][ef] - z1[1][ef]:+.3f}" for ef in args.build_ef) + "."]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
