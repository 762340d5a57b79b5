"""Per-call cost of VectorDatabase.query_vector from Python over the same call from C++.

    .venv/bin/python bench/python_bench.py [--n 100000] [--dim 512] [--queries 200] [--k 10] [--rounds 10]

Builds (once, cached in bench/data/python_bench/) a database of n random
clustered vectors with metadata through zovur, then takes turns, for several
blocks, between bench/python/query_call.cpp (the C++ call, compiled against
the shared library of ZEL_BUILD_DIR, default build/release; it runs on a copy
of the database) and this process making the same calls through the
installed zovur on the same data and queries. Default options (k = 10, metadata attached) on both sides. Prints the
median time per call of each, the ratio Python / C++ and the difference in
microseconds; Python is also timed with other input forms (a list, a float64
array) that the binding converts once per call.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

import zovur

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_database(path, n, dim, seed):
    marker = path / "bench.json"
    wanted = {"n": n, "dim": dim, "seed": seed}
    if marker.exists() and json.loads(marker.read_text()) == wanted:
        return None
    shutil.rmtree(path, ignore_errors=True)
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(256, dim)).astype(np.float32)
    config = zovur.DatabaseConfig()
    config.path = path
    config.dimension = dim
    db = zovur.VectorDatabase(config)
    db.init()
    md = zovur.Metadata()
    start = time.perf_counter()
    for i in range(n):
        v = centers[i % 256] + 0.5 * rng.normal(size=dim).astype(np.float32)
        md.date = f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}"
        md.type = zovur.Journal if i % 3 else zovur.Chart
        db.add_vector(v, md)
    db.sync()
    build = time.perf_counter() - start
    del db
    marker.write_text(json.dumps(wanted))
    return build


def query_call_exe():
    build = pathlib.Path(os.environ.get("ZEL_BUILD_DIR", ROOT / "build" / "release"))
    if not (build / "build.ninja").exists():
        sys.exit(f"no build in {build}: run ./dev bench, or set ZEL_BUILD_DIR to a configured build directory")
    subprocess.run([str(ROOT / ".venv" / "bin" / "ninja"), "-C", str(build), "zel"], check=True,
                   capture_output=True)
    exe = build / "bench" / "python_query_call"
    exe.parent.mkdir(exist_ok=True)
    # The library's own release flags: -O3, AVX2 with FMA, no contraction.
    subprocess.run(["g++", "-std=c++23", "-O3", "-DNDEBUG", "-mavx2", "-mfma", "-ffp-contract=off",
                    f"-I{ROOT / 'include'}", str(ROOT / "bench" / "python" / "query_call.cpp"), "-o", str(exe),
                    f"-L{build}", "-lzel", f"-Wl,-rpath,{build}"], check=True)
    return exe


class CppSide:
    """The C++ caller, kept running on its own copy of the database."""

    def __init__(self, exe, db_path, queries_path):
        self.proc = subprocess.Popen([str(exe), str(db_path), str(queries_path)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def run(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().split()
        split = line.index("ids")
        return [float(t) for t in line[1:split]], [int(i) for i in line[split + 1:]]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run_python(db, queries, form):
    inputs = {"float32 array": list(queries), "list": [q.tolist() for q in queries],
              "float64 array": [q.astype(np.float64) for q in queries]}[form]
    query = db.query_vector
    query(inputs[0])  # warm-up
    times = []
    for q in inputs:
        start = time.perf_counter_ns()
        query(q)
        times.append((time.perf_counter_ns() - start) / 1e3)
    return times, [r.id for r in query(inputs[0])]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=512)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--data", type=pathlib.Path, default=ROOT / "bench" / "data" / "python_bench")
    args = ap.parse_args()
    if args.k != 10:
        sys.exit("the Python side uses the default options, so k is 10")

    db_path, cpp_db_path = args.data / "db", args.data / "db_cpp"
    args.data.mkdir(parents=True, exist_ok=True)
    build = build_database(db_path, args.n, args.dim, seed=1)
    if build is not None:
        print(f"built {args.n} x {args.dim} through zovur.add_vector in {build:.1f} s "
              f"({args.n / build:.0f} adds/s)")
    if build is not None or not cpp_db_path.exists():
        # Each side opens its own copy: two processes never share a database directory.
        shutil.rmtree(cpp_db_path, ignore_errors=True)
        shutil.copytree(db_path, cpp_db_path)
    rng = np.random.default_rng(2)
    queries = rng.normal(size=(args.queries, args.dim)).astype(np.float32)
    queries_path = args.data / "queries.f32"
    queries.tofile(queries_path)
    exe = query_call_exe()

    forms = ["float32 array", "list", "float64 array"]
    cpp, py = [], {f: [] for f in forms}
    cpp_side = CppSide(exe, cpp_db_path, queries_path)
    db = zovur.open_database(db_path)
    cpp_side.run()  # warm-up
    for _ in range(args.rounds):
        # Short alternating blocks, so that load from other processes hits both sides alike.
        times, cpp_ids = cpp_side.run()
        cpp += times
        for form in forms:
            times, py_ids = run_python(db, queries, form)
            py[form] += times
            assert py_ids == cpp_ids, "C++ and Python answered differently"
    cpp_side.close()

    c = statistics.median(cpp)
    print(f"query_vector, k={args.k}, {args.n} x {args.dim}, {args.queries} queries x {args.rounds} rounds, "
          f"median per call")
    print(f"  C++                     {c:8.1f} us")
    for form in forms:
        p = statistics.median(py[form])
        print(f"  Python, {form:15s} {p:8.1f} us   ratio {p / c:5.3f}   overhead {p - c:+6.1f} us")
    print("command: .venv/bin/python bench/python_bench.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
