"""HnswIndex against hnswlib (PyPI), single thread, on the same data.

    .venv/bin/python bench/hnsw_bench.py [--n 100000] [--queries 1000] [--dims 128,512]
        [--kinds clustered,uniform] [--metrics l2,cosine] [--efs 50,100,200] [--rounds 3]
        [--selection diverse|nearest]

For each data set (clustered Gaussian around 100 centres, or uniform) the
vectors and queries are written as raw float32 files; build/release/bench/hnsw_bench
(override the directory with ZEL_BENCH_DIR) builds, searches, saves and loads
an HnswIndex from them, then hnswlib does the same in this process. Both use
m = 16, ef_construction = 200, k = 10. Exact neighbours come from brute force
in NumPy. Printed per data set: build time (wall and CPU: the CPU time is
steadier on a shared machine), resident memory of the index, queries per
second (median of --rounds passes; "cpu": queries per CPU second of the
searching thread, the steadier figure on a shared machine) and recall@10 at each ef_search, save and
load time (medians), each with the ratio Zelbase / hnswlib; then, for recall
0.90, 0.95 and 0.99, the best queries per CPU second among the ef values that
reach it. --selection picks Zelbase's neighbour rule (hnswlib always uses the
diverse one).
"""
import argparse
import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import hnswlib
import numpy as np
import psutil

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make_data(kind, n, nq, dim, seed):
    rng = np.random.default_rng(seed)
    if kind == "clustered":
        centres = rng.normal(0.0, 1.0, (100, dim)).astype(np.float32)
        def draw(count):
            return (centres[rng.integers(0, 100, count)] +
                    rng.normal(0.0, 0.35, (count, dim)).astype(np.float32))
    else:
        def draw(count):
            return rng.random((count, dim), dtype=np.float32)
    return np.ascontiguousarray(draw(n)), np.ascontiguousarray(draw(nq))


def exact_neighbours(base, queries, metric, k):
    if metric == "cosine":
        base = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
        queries = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
    base_sq = (base.astype(np.float64) ** 2).sum(axis=1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100].astype(np.float64)
        scores = q @ base.T.astype(np.float64)
        dist = -scores if metric == "cosine" else base_sq[None, :] - 2 * scores
        part = np.argpartition(dist, k, axis=1)[:, :k]
        order = np.take_along_axis(dist, part, axis=1).argsort(axis=1)
        out[start:start + 100] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    k = truth.shape[1]
    return sum(len(set(f[:k]) & set(t)) for f, t in zip(found, truth)) / truth.size


def run_zel(exe, tmp, base, queries, metric, args):
    dim = base.shape[1]
    base_path, query_path = tmp / "base.f32", tmp / "queries.f32"
    base.tofile(base_path)
    queries.tofile(query_path)
    cmd = [str(exe), str(base_path), str(query_path), str(dim), metric, str(args.m),
           str(args.ef_construction), ",".join(map(str, args.efs)), str(args.k),
           str(tmp / "index.hnsw"), str(tmp / "ids"), str(args.rounds), args.selection]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    res = {"qps": {}, "qps_cpu": {}, "ids": {}}
    for line in out.splitlines():
        key, *vals = line.split()
        if key in ("qps", "qps_cpu"):
            res[key][int(vals[0])] = float(vals[1])
        else:
            res[key] = float(vals[0])
    for ef in args.efs:
        ids = np.fromfile(tmp / f"ids.{ef}.u64", dtype="<u8").reshape(len(queries), args.k)
        res["ids"][ef] = ids.astype(np.int64)
    return res


def run_hnswlib(tmp, base, queries, metric, args):
    n, dim = base.shape
    proc = psutil.Process()
    res = {"qps": {}, "qps_cpu": {}, "ids": {}}
    # Hand freed heap back first, or a new index reuses it and looks free.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    rss_before = proc.memory_info().rss
    start, cpu_start = time.perf_counter(), time.thread_time()
    index = hnswlib.Index(space="l2" if metric == "l2" else "cosine", dim=dim)
    index.init_index(max_elements=n, M=args.m, ef_construction=args.ef_construction, random_seed=42)
    index.add_items(base, np.arange(n), num_threads=1)
    res["build_s"] = time.perf_counter() - start
    res["build_cpu_s"] = time.thread_time() - cpu_start
    res["rss_bytes"] = proc.memory_info().rss - rss_before
    index.set_num_threads(1)
    for ef in args.efs:
        index.set_ef(ef)
        qps, qps_cpu = [], []
        for _ in range(args.rounds):
            start, cpu = time.perf_counter(), time.thread_time()
            labels, _ = index.knn_query(queries, k=args.k, num_threads=1)
            qps.append(len(queries) / (time.perf_counter() - start))
            qps_cpu.append(len(queries) / (time.thread_time() - cpu))
        res["qps"][ef] = statistics.median(qps)
        res["qps_cpu"][ef] = statistics.median(qps_cpu)
        res["ids"][ef] = labels.astype(np.int64)
    path = str(tmp / "peer.bin")
    saves, loads = [], []
    for _ in range(args.rounds):
        start = time.perf_counter()
        index.save_index(path)
        saves.append(time.perf_counter() - start)
        other = hnswlib.Index(space="l2" if metric == "l2" else "cosine", dim=dim)
        start = time.perf_counter()
        other.load_index(path, max_elements=n)
        loads.append(time.perf_counter() - start)
        del other
    res["save_s"], res["load_s"] = statistics.median(saves), statistics.median(loads)
    del index
    return res


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--dims", default="128,512")
    parser.add_argument("--kinds", default="clustered,uniform")
    parser.add_argument("--metrics", default="l2,cosine")
    parser.add_argument("--efs", default="50,100,200")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--m", type=int, default=16)
    parser.add_argument("--ef-construction", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--selection", choices=("diverse", "nearest"), default="diverse")
    args = parser.parse_args()
    args.efs = [int(e) for e in args.efs.split(",")]
    exe = pathlib.Path(os.environ.get("ZEL_BENCH_DIR", ROOT / "build/release/bench")) / "hnsw_bench"
    if not exe.exists():
        sys.exit(f"{exe} not found: build it first (ninja -C build/release hnsw_bench)")

    print("command: " + " ".join([pathlib.Path(sys.executable).name] + sys.argv))
    print(f"n={args.n} queries={args.queries} m={args.m} ef_construction={args.ef_construction} "
          f"k={args.k}, single thread, Zelbase neighbour selection {args.selection}; ratio = Zelbase / hnswlib")
    for dim in map(int, args.dims.split(",")):
        for kind in args.kinds.split(","):
            base, queries = make_data(kind, args.n, args.queries, dim, seed=dim)
            for metric in args.metrics.split(","):
                truth = exact_neighbours(base, queries, metric, args.k)
                with tempfile.TemporaryDirectory(prefix="hnsw_bench_") as tmpdir:
                    tmp = pathlib.Path(tmpdir)
                    zel = run_zel(exe, tmp, base, queries, metric, args)
                    peer = run_hnswlib(tmp, base, queries, metric, args)
                print(f"\n{kind} dim={dim} {metric}")
                print(f"  {'':18}{'Zelbase':>12}{'hnswlib':>12}{'ratio':>8}")
                rows = [("build s", zel["build_s"], peer["build_s"]),
                        ("build cpu s", zel["build_cpu_s"], peer["build_cpu_s"]),
                        ("memory MiB", zel["rss_bytes"] / 2**20, peer["rss_bytes"] / 2**20)]
                for ef in args.efs:
                    rows.append((f"QPS ef={ef}", zel["qps"][ef], peer["qps"][ef]))
                    rows.append((f"QPS cpu ef={ef}", zel["qps_cpu"][ef], peer["qps_cpu"][ef]))
                rows += [("save s", zel["save_s"], peer["save_s"]), ("load s", zel["load_s"], peer["load_s"])]
                for name, a, b in rows:
                    print(f"  {name:18}{a:12.3f}{b:12.3f}{a / b if b else float('nan'):8.2f}")
                for ef in args.efs:
                    print(f"  {'recall@10 ef=' + str(ef):18}{recall(zel['ids'][ef], truth):12.3f}"
                          f"{recall(peer['ids'][ef], truth):12.3f}")
                for target in (0.90, 0.95, 0.99):
                    a, b = (max((r["qps_cpu"][ef] for ef in args.efs if recall(r["ids"][ef], truth) >= target),
                                default=0.0) for r in (zel, peer))
                    print(f"  {'QPS cpu @ ' + format(target, '.2f'):18}{a:12.1f}{b:12.1f}"
                          f"{a / b if a and b else float('nan'):8.2f}")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
