"""Headline benchmark: the whole build-and-query path from Python, zovur against
hnswlib and FAISS on the same data.

Data: N clustered unit vectors (a seeded Gaussian mixture) and Q held-out
queries from the same mixture, cosine similarity (or, with --data uniform,
uniform vectors in the unit cube under L2); exact top-10 from a FAISS flat
index. Every library builds an HNSW graph with M = 16 and ef_construction =
200 on one thread (zovur never starts threads; the peers are pinned to one),
then answers the queries one call per query at each ef, as an application
answering requests would. zovur runs once per neighbour selection: "diverse"
(the rule hnswlib and FAISS use) and "nearest" (the database default). Its
build is its real Python path: create a database and call add_vector once per
vector (with an empty metadata record, appended to its metadata file). Query
passes are interleaved between the libraries and repeated; figures are
medians. With --fast-path, each zovur graph is also queried through
search_batch with one row and threads=1 ("zovur ... fast"): still one call per
query, but answered with NumPy arrays and no result objects, as the peers
answer; it shares the graph (and so the build figures) of its row. Queries
per second are counted per CPU second of the calling thread,
where every library runs (the build is given both ways): on a shared machine
the wall clock also counts the time other jobs hold the core, and the process
clock counts NumPy's BLAS threads spinning.

    .venv/bin/python bench/headline_bench.py            # defaults below
    .venv/bin/python bench/headline_bench.py --n 5000 --queries 200 --repeat 1   # quick look
    .venv/bin/python bench/headline_bench.py --fast-path --selections diverse
    .venv/bin/python bench/headline_bench.py --data uniform --n 100000 --dim 128 \
        --ef 10 20 40 80 160 320 640 1280 2560 --name uniform_l2

Writes bench/results/<name>.md (the table) and bench/results/<name>.png
(recall against queries per second); the name is "headline" by default.
"""
from __future__ import annotations

import argparse
import datetime as dt
import pathlib
import platform
import statistics
import sys
import tempfile
import time

import numpy as np

import zovur

HERE = pathlib.Path(__file__).resolve().parent
K = 10
M = 16
EF_CONSTRUCTION = 200


def make_data(n: int, queries: int, dim: int, seed: int = 7) -> tuple[np.ndarray, np.ndarray]:
    """Clustered unit vectors: a Gaussian mixture of n / 100 centres."""
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((max(8, n // 100), dim)).astype(np.float32)
    def draw(count: int) -> np.ndarray:
        x = centers[rng.integers(0, len(centers), count)] + 0.6 * rng.standard_normal((count, dim)).astype(np.float32)
        return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)
    return draw(n), draw(queries)


def make_uniform(n: int, queries: int, dim: int, seed: int = 7) -> tuple[np.ndarray, np.ndarray]:
    """Uniform vectors in the unit cube: no structure for a graph to use."""
    rng = np.random.default_rng(seed)
    return rng.random((n, dim), dtype=np.float32), rng.random((queries, dim), dtype=np.float32)


def ground_truth(data: np.ndarray, queries: np.ndarray, l2: bool) -> np.ndarray:
    import faiss
    flat = faiss.IndexFlatL2(data.shape[1]) if l2 else faiss.IndexFlatIP(data.shape[1])
    flat.add(data)
    _, ids = flat.search(queries, K)
    return ids


def recall(found: list[np.ndarray], truth: np.ndarray) -> float:
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / (len(truth) * K)


def open_bench_database(path: pathlib.Path, dim: int, n: int, l2: bool,
                        selection: str) -> tuple[zovur.VectorDatabase, zovur.QueryOptions]:
    """A new database with the peers' graph settings, and top-K options without records."""
    config = zovur.DatabaseConfig()
    config.path = path
    config.dimension = dim
    config.metric = zovur.L2 if l2 else zovur.Cosine
    config.neighbor_selection = zovur.NeighborSelection.__members__[selection.capitalize()]
    config.hnsw_m = M
    config.hnsw_ef_construction = EF_CONSTRUCTION
    config.max_elements = n
    db = zovur.VectorDatabase(config)
    db.init()
    options = zovur.QueryOptions()
    options.k = K
    options.include_metadata = False
    return db, options


class Zovur:
    def __init__(self, dim: int, n: int, workdir: pathlib.Path, l2: bool, selection: str) -> None:
        self.name = f"zovur {selection}"
        self.db, self.options = open_bench_database(workdir / f"db-{selection}", dim, n, l2, selection)

    def build(self, data: np.ndarray) -> None:
        empty = zovur.Metadata()
        add = self.db.add_vector
        for v in data:
            add(v, empty)

    def set_ef(self, ef: int) -> None:
        self.options.ef_search = ef

    def query(self, q: np.ndarray) -> np.ndarray:
        # ids are assigned from 1 in insertion order
        return np.fromiter((r.id - 1 for r in self.db.query_vector(q, self.options)), dtype=np.int64)


class ZovurFast:
    """A Zovur graph queried through the batch fast path, one row per call."""

    def __init__(self, graph: Zovur) -> None:
        self.name = f"{graph.name} fast"
        self.graph = graph

    def build(self, data: np.ndarray) -> None:
        pass  # shares the graph built for its row

    def set_ef(self, ef: int) -> None:
        self.graph.set_ef(ef)

    def query(self, q: np.ndarray) -> np.ndarray:
        ids, _ = self.graph.db.search_batch(q[None, :], self.graph.options, threads=1)
        return ids[0].astype(np.int64) - 1


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim: int, n: int, workdir: pathlib.Path, l2: bool) -> None:
        import hnswlib  # type: ignore[import-untyped]
        self.index = hnswlib.Index(space="l2" if l2 else "cosine", dim=dim)
        self.index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
        self.index.set_num_threads(1)

    def build(self, data: np.ndarray) -> None:
        self.index.add_items(data, np.arange(len(data)), num_threads=1)

    def set_ef(self, ef: int) -> None:
        self.index.set_ef(ef)

    def query(self, q: np.ndarray) -> np.ndarray:
        labels, _ = self.index.knn_query(q, k=K, num_threads=1)
        return labels[0]


class FaissHnsw:
    name = "faiss HNSW"

    def __init__(self, dim: int, n: int, workdir: pathlib.Path, l2: bool) -> None:
        import faiss
        faiss.omp_set_num_threads(1)
        self.index = faiss.IndexHNSWFlat(dim, M, faiss.METRIC_L2 if l2 else faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION

    def build(self, data: np.ndarray) -> None:
        self.index.add(data)

    def set_ef(self, ef: int) -> None:
        self.index.hnsw.efSearch = ef

    def query(self, q: np.ndarray) -> np.ndarray:
        _, ids = self.index.search(q[None, :], K)
        return ids[0]


def machine() -> str:
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    import os
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    return (f"{model}, {os.cpu_count()} cores, load average {load:.1f} at the start, "
            f"{platform.system()} {platform.release()}, Python {platform.python_version()}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=20000, help="vectors to index")
    parser.add_argument("--dim", type=int, default=512, help="dimension (the database default)")
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--ef", type=int, nargs="+", default=[10, 20, 40, 80, 160, 320, 640])
    parser.add_argument("--repeat", type=int, default=3, help="query passes per library and ef")
    parser.add_argument("--data", choices=("clustered", "uniform"), default="clustered",
                        help="clustered unit vectors under cosine, or uniform ones under L2")
    parser.add_argument("--selections", nargs="+", choices=("diverse", "nearest"), default=["diverse", "nearest"],
                        help="zovur's neighbour selections to run")
    parser.add_argument("--fast-path", action="store_true",
                        help="also query each zovur graph through search_batch, one row per call")
    parser.add_argument("--name", default="headline", help="stem of the written files")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    args = parser.parse_args()
    l2 = args.data == "uniform"

    import faiss
    import hnswlib  # type: ignore[import-untyped]  # noqa: F401  (fail early when a peer is missing)

    command = " ".join([".venv/bin/python bench/headline_bench.py", *sys.argv[1:]])
    started = dt.datetime.now(dt.timezone.utc)
    print(f"{command}\n{started:%Y-%m-%d %H:%M} UTC; {machine()}")
    data, queries = (make_uniform if l2 else make_data)(args.n, args.queries, args.dim)
    truth = ground_truth(data, queries, l2)
    print(f"data: {args.n} x {args.dim} float32 {args.data}, {args.queries} queries, k = {K}, "
          f"{'L2' if l2 else 'cosine'}")

    results: dict[str, dict] = {}
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        libs = [Zovur(args.dim, args.n, work, l2, s) for s in args.selections]
        if args.fast_path:
            libs += [ZovurFast(lib) for lib in libs]
        libs += [cls(args.dim, args.n, work, l2) for cls in (Hnswlib, FaissHnsw)]
        for lib in libs:
            if isinstance(lib, ZovurFast):
                results[lib.name] = dict(results[lib.graph.name], qps={}, recall={})
                continue
            t0, c0 = time.perf_counter(), time.thread_time()
            lib.build(data)
            build, cpu = time.perf_counter() - t0, time.thread_time() - c0
            results[lib.name] = {"build": build, "build_cpu": cpu, "qps": {}, "recall": {}}
            print(f"  {lib.name:<14} build {build:7.2f} s, cpu {cpu:7.2f} s  ({args.n / build:,.0f} vectors/s)",
                  flush=True)

        for ef in args.ef:
            times: dict[str, list[float]] = {lib.name: [] for lib in libs}
            found: dict[str, list[np.ndarray]] = {}
            for _ in range(args.repeat):
                for lib in libs:  # interleaved, so a busy moment hits everyone alike
                    lib.set_ef(ef)
                    query = lib.query
                    t0 = time.thread_time()
                    out = [query(q) for q in queries]
                    times[lib.name].append(time.thread_time() - t0)
                    found[lib.name] = out
            for lib in libs:
                r = results[lib.name]
                r["qps"][ef] = args.queries / statistics.median(times[lib.name])
                r["recall"][ef] = recall(found[lib.name], truth)
            print(f"  ef {ef:>4}: " + "  ".join(
                f"{lib.name} {results[lib.name]['qps'][ef]:>8,.0f} q/s r={results[lib.name]['recall'][ef]:.3f}"
                for lib in libs), flush=True)
        for lib in libs:
            if isinstance(lib, Zovur):
                lib.db.close()  # while its directory is still there

    args.out.mkdir(parents=True, exist_ok=True)
    table = markdown(results, args, command, started)
    (args.out / f"{args.name}.md").write_text(table)
    plot(results, args, args.out / f"{args.name}.png", started)
    print("\n" + table)
    print(f"wrote {args.out / (args.name + '.md')} and {args.out / (args.name + '.png')}")
    return 0


def markdown(results: dict, args: argparse.Namespace, command: str, started: dt.datetime) -> str:
    names = list(results)
    ours = [n for n in names if n.startswith("zovur")]
    peers = [n for n in names if not n.startswith("zovur")]
    pairs = [(a, b) for a in ours for b in peers]
    head = "| | " + " | ".join(names) + " | " + " | ".join(f"{a} / {b}" for a, b in pairs) + " |"
    rule = "|---" * (1 + len(names) + len(pairs)) + "|"
    data = "clustered unit vectors, cosine" if args.data == "clustered" else "uniform vectors, L2"
    lines = [
        f"Command: `{command}`; run {started:%Y-%m-%d %H:%M} UTC on {machine()}.",
        f"{args.n} x {args.dim} {data}, {args.queries} queries, k = {K}, "
        f"M = {M}, ef_construction = {EF_CONSTRUCTION}, one thread, one call per query; "
        f"medians of {args.repeat} interleaved query passes; q/s = queries per CPU second of the calling thread.",
        "",
        head,
        rule,
        "| build (s) | " + " | ".join(f"{results[n]['build']:.2f}" for n in names) + " | "
        + " | ".join(f"{results[a]['build'] / results[b]['build']:.2f}" for a, b in pairs) + " |",
        "| build, CPU (s) | " + " | ".join(f"{results[n]['build_cpu']:.2f}" for n in names) + " | "
        + " | ".join(f"{results[a]['build_cpu'] / results[b]['build_cpu']:.2f}" for a, b in pairs) + " |",
    ]
    for ef in args.ef:
        lines.append(
            f"| ef {ef}: q/s (recall@10) | "
            + " | ".join(f"{results[n]['qps'][ef]:,.0f} ({results[n]['recall'][ef]:.3f})" for n in names) + " | "
            + " | ".join(f"{results[a]['qps'][ef] / results[b]['qps'][ef]:.2f}" for a, b in pairs) + " |")
    lines.append("")
    lines.append("Ratios: build time and queries per second of zovur divided by the peer's "
                 "(build: lower is better; q/s: higher is better).")
    # The graphs differ in quality, so equal ef is not equal work: compare the
    # fastest setting of each library that reaches a given recall.
    lines += ["", "At equal recall (the fastest ef that reaches it):", "",
              "| recall@10 at least | " + " | ".join(names) + " | "
              + " | ".join(f"{a} / {b}" for a, b in pairs) + " |", rule]
    for target in (0.90, 0.95, 0.99):
        best = {n: max(((results[n]["qps"][ef], ef) for ef in args.ef if results[n]["recall"][ef] >= target),
                       default=None) for n in names}
        cells = [f"{b[0]:,.0f} q/s (ef {b[1]})" if b else "not reached" for b in best.values()]
        ratios = [f"{best[a][0] / best[b][0]:.2f}" if best[a] and best[b] else "-" for a, b in pairs]
        lines.append(f"| {target:.2f} | " + " | ".join(cells + ratios) + " |")
    return "\n".join(lines) + "\n"


def plot(results: dict, args: argparse.Namespace, path: pathlib.Path, started: dt.datetime) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4), dpi=80)
    for name, marker in zip(results, "oDs^v<>p"):
        r = results[name]
        ax.plot([r["recall"][ef] for ef in args.ef], [r["qps"][ef] for ef in args.ef], marker=marker, label=name)
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per CPU second (one call per query)")
    ax.set_yscale("log")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    ax.set_title(f"{args.n} x {args.dim}, {'cosine' if args.data == 'clustered' else 'L2'}, M={M}, "
                 f"ef_c={EF_CONSTRUCTION}, 1 thread "
                 f"({started:%Y-%m-%d})", fontsize=9)
    fig.tight_layout()
    fig.savefig(path)


if __name__ == "__main__":
    sys.exit(main())
