"""FlatIndex::search against FAISS IndexFlatL2 / IndexFlatIP, single-threaded.

    .venv/bin/python bench/flat_bench.py [--n 100000] [--dim 512] [--queries 20] [--k 10] [--rounds 3]

Writes random data as a flat index file, runs build/release/bench/flat_search_bench
on it (override with ZEL_BENCH_DIR=<dir with flat_search_bench>), then FAISS in
this process on the same vectors and queries, one query per call. The two
take turns for several rounds so that load from other processes hits both
alike. Prints the median time per query of each over all rounds and the ratio
Zelbase / FAISS (lower is better), plus the overlap of the two top-k lists as a
check that both answer the same.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
METRIC_BYTE = {"Cosine": 0, "DotProduct": 2, "L2Squared": 3}


def write_flat(path, data, metric_byte):
    n, dim = data.shape
    entry = np.dtype([("id", "<u8"), ("v", "<f4", (dim,))])
    entries = np.empty(n, dtype=entry)
    entries["id"] = np.arange(n, dtype=np.uint64)
    entries["v"] = data
    with open(path, "wb") as f:
        f.write(b"TALF")
        f.write(np.array([1, dim], dtype="<u4").tobytes())
        f.write(bytes([metric_byte]))
        f.write(np.array([n], dtype="<u8").tobytes())
        entries.tofile(f)


def set_metric(path, metric_byte):
    with open(path, "r+b") as f:
        f.seek(12)
        f.write(bytes([metric_byte]))


def run_zel(exe, flat, queries_path, k, ids_path):
    out = subprocess.run([str(exe), str(flat), str(queries_path), str(k), str(ids_path)],
                         check=True, capture_output=True, text=True).stdout
    fields = {line.split()[0]: line.split()[1:] for line in out.splitlines()}
    ids = [list(map(int, line.split())) for line in pathlib.Path(ids_path).read_text().splitlines()]
    return [float(t) for t in fields["times_ms"]], ids


def run_faiss(index, queries, k):
    times, ids = [], []
    index.search(queries[:1], k)  # warm-up
    for q in queries:
        start = time.perf_counter()
        _, i = index.search(q[None, :], k)
        times.append((time.perf_counter() - start) * 1e3)
        ids.append(i[0].tolist())
    return times, ids


def overlap(a, b, k):
    return sum(len(set(x) & set(y)) for x, y in zip(a, b)) / (k * len(a))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=512)
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    import faiss
    faiss.omp_set_num_threads(1)

    exe = pathlib.Path(os.environ.get("ZEL_BENCH_DIR", ROOT / "build/release/bench")) / "flat_search_bench"
    if not exe.exists():
        sys.exit(f"{exe} not found: build it first (./dev bench builds build/release)")

    rng = np.random.default_rng(12345)
    data = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    queries = rng.standard_normal((args.queries, args.dim), dtype=np.float32)
    print(f"flat search: n={args.n} dim={args.dim} k={args.k}, {args.queries} queries one at a time, "
          f"{args.rounds} alternating rounds, 1 thread, faiss {faiss.__version__}")
    print(f"{'metric':<11} {'peer':<22} {'zel ms':>9} {'faiss ms':>9} {'zel/faiss':>10} {'top-k overlap':>14}")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        flat, qpath, ids_path = tmp / "index.flat", tmp / "queries.f32", tmp / "ids.txt"
        write_flat(flat, data, METRIC_BYTE["L2Squared"])
        queries.tofile(qpath)

        def compare(metric, peer_name, peer, peer_queries):
            set_metric(flat, METRIC_BYTE[metric])
            zel_times, faiss_times = [], []
            for _ in range(args.rounds):
                times, zel_ids = run_zel(exe, flat, qpath, args.k, ids_path)
                zel_times += times
                times, faiss_ids = run_faiss(peer, peer_queries, args.k)
                faiss_times += times
            zel_ms, faiss_ms = statistics.median(zel_times), statistics.median(faiss_times)
            print(f"{metric:<11} {peer_name:<22} {zel_ms:9.2f} {faiss_ms:9.2f} {zel_ms / faiss_ms:10.2f} "
                  f"{overlap(zel_ids, faiss_ids, args.k):14.3f}", flush=True)

        l2 = faiss.IndexFlatL2(args.dim)
        l2.add(data)
        compare("L2Squared", "IndexFlatL2", l2, queries)
        del l2
        ip = faiss.IndexFlatIP(args.dim)
        ip.add(data)
        compare("DotProduct", "IndexFlatIP", ip, queries)
        del ip
        # Cosine: FAISS's usual form is inner product over normalised copies.
        normed = data / np.linalg.norm(data, axis=1, keepdims=True)
        nq = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        ip = faiss.IndexFlatIP(args.dim)
        ip.add(normed)
        compare("Cosine", "IndexFlatIP normalised", ip, nq)


if __name__ == "__main__":
    main()
