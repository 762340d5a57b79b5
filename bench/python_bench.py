"""Per-call cost of VectorDatabase.query_vector from Python over the same call from C++.

    .venv/bin/python bench/python_bench.py [--n 100000] [--dim 512] [--queries 200] [--rounds 10]

Builds (once, cached in bench/data/python_bench/) a database of n random
clustered vectors with metadata through zovur. The C++ side is
bench/python/query_call.cpp, compiled against the shared library of
ZEL_BUILD_DIR (default build/release) and loaded into this process with
ctypes: it opens its own copy of the database and times each query_vector
call in C++. The Python side times the same calls through the installed
zovur. Both run in one process, so they share the scheduler, the allocator
and the caches; they take turns in blocks of ten queries, in an order that
turns from block to block, and each side runs each block twice and only the
second pass is timed (caches warm). Default options on both sides (k = 10,
metadata attached). C++ is compared with Python given a float32 array
(passed without a copy); then, within Python, inputs that the binding
converts once per call (a list, a float64 array) are compared with it.

Prints, per side, the median time per call over all calls and the median
over queries of each query's fastest call (robust against other processes on
a shared machine), the ratio Python / C++ and the differences in
microseconds. The module and ZEL_BUILD_DIR must be built from the same
sources (./dev bench does so).
"""
import argparse
import ctypes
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
K = 10  # the default of QueryOptions, used on both sides


def build_database(path, n, dim, seed):
    """Builds the database unless the cached one matches; returns the build time or None."""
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


class CppSide:
    """query_call.cpp, compiled and loaded into this process."""

    def __init__(self, db_path):
        build = pathlib.Path(os.environ.get("ZEL_BUILD_DIR", ROOT / "build" / "release"))
        if not (build / "build.ninja").exists():
            sys.exit(f"no build in {build}: run ./dev bench, or set ZEL_BUILD_DIR to a configured build directory")
        subprocess.run([str(ROOT / ".venv" / "bin" / "ninja"), "-C", str(build), "zel"], check=True,
                       capture_output=True)
        lib = build / "bench" / "python_query_call.so"
        lib.parent.mkdir(exist_ok=True)
        # The library's own release flags: -O3, AVX2 with FMA, no contraction.
        subprocess.run(["g++", "-std=c++23", "-O3", "-DNDEBUG", "-mavx2", "-mfma", "-ffp-contract=off", "-shared",
                        "-fPIC", f"-I{ROOT / 'include'}", str(ROOT / "bench" / "python" / "query_call.cpp"),
                        "-o", str(lib), f"-L{build}", "-lzel", f"-Wl,-rpath,{build}"], check=True)
        self.lib = ctypes.CDLL(str(lib))
        self.lib.query_call_open.restype = ctypes.c_void_p
        self.lib.query_call_open.argtypes = [ctypes.c_char_p]
        self.lib.query_call_close.argtypes = [ctypes.c_void_p]
        self.lib.query_call_run.restype = ctypes.c_int
        self.lib.query_call_run.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32,
                                            ctypes.c_void_p, ctypes.c_void_p]
        self.db = self.lib.query_call_open(os.fsencode(db_path))
        if not self.db:
            sys.exit(f"query_call could not open {db_path}")

    def run(self, queries):
        times = np.empty(len(queries), np.float64)
        ids = np.zeros(K, np.uint64)
        found = self.lib.query_call_run(self.db, queries.ctypes.data, len(queries), queries.shape[1],
                                        times.ctypes.data, ids.ctypes.data)
        assert found >= 0, "a C++ query failed"
        return times.tolist(), ids[:found].tolist()

    def close(self):
        self.lib.query_call_close(self.db)


def run_python(db, inputs):
    query = db.query_vector
    times = []
    for q in inputs:
        start = time.perf_counter_ns()
        query(q)
        times.append((time.perf_counter_ns() - start) / 1e3)
    return times, [r.id for r in query(inputs[0])]


def summary(times):
    """Median over all calls, and median over queries of each query's fastest call."""
    per_query = np.array(times)  # rounds x queries
    return statistics.median(per_query.ravel()), float(np.median(per_query.min(axis=0)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=512)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--data", type=pathlib.Path, default=ROOT / "bench" / "data" / "python_bench")
    args = ap.parse_args()

    db_path, cpp_db_path = args.data / "db", args.data / "db_cpp"
    args.data.mkdir(parents=True, exist_ok=True)
    build = build_database(db_path, args.n, args.dim, seed=1)
    if build is not None:
        print(f"built {args.n} x {args.dim} through zovur.add_vector in {build:.1f} s "
              f"({args.n / build:.0f} adds/s)")
    if build is not None or not cpp_db_path.exists():
        # Each side opens its own copy: two database objects never share a directory.
        shutil.rmtree(cpp_db_path, ignore_errors=True)
        shutil.copytree(db_path, cpp_db_path)
    queries = np.random.default_rng(2).normal(size=(args.queries, args.dim)).astype(np.float32)

    cpp_side = CppSide(cpp_db_path)
    db = zovur.open_database(db_path)
    forms = {"float32 array": list(queries), "list": [q.tolist() for q in queries],
             "float64 array": [q.astype(np.float64) for q in queries]}

    def call(side, first, end):
        if side == "C++":
            return cpp_side.run(queries[first:end])
        return run_python(db, forms[side][first:end])

    def alternate(sides):
        """Times per side (rounds x queries); short blocks, turning order, second pass timed."""
        times = {side: [] for side in sides}
        for round_ in range(args.rounds):
            for side in sides:
                times[side].append([])
            for b, first in enumerate(range(0, len(queries), 10)):
                end = min(first + 10, len(queries))
                turn = (round_ + b) % len(sides)
                answers = {}
                for side in sides[turn:] + sides[:turn]:
                    call(side, first, end)
                    t, answers[side] = call(side, first, end)
                    times[side][-1] += t
                assert len({tuple(a) for a in answers.values()}) == 1, "the sides answered differently"
        return times

    # C++ against Python with the array that needs no conversion; then, within
    # Python (one database object, so the caches serve all alike), the inputs
    # that are converted once per call.
    versus = alternate(["C++", "float32 array"])
    within = alternate(list(forms))
    cpp_side.close()

    c, c_min = summary(versus["C++"])
    p, p_min = summary(versus["float32 array"])
    print(f"query_vector, k={K}, {args.n} x {args.dim}, {args.queries} queries x {args.rounds} rounds, "
          f"time per call in microseconds: median of all calls / median of each query's fastest call")
    print(f"  C++                    {c:8.1f} / {c_min:8.1f}")
    print(f"  Python, float32 array  {p:8.1f} / {p_min:8.1f}   ratio {p / c:5.3f} / {p_min / c_min:5.3f}   "
          f"overhead {p - c:+6.1f} / {p_min - c_min:+6.1f}")
    base, base_min = summary(within["float32 array"])
    for form in ["list", "float64 array"]:
        f, f_min = summary(within[form])
        print(f"  Python, {form:14s} {f:8.1f} / {f_min:8.1f}   over the float32 array: {f - base:+6.1f} / "
              f"{f_min - base_min:+6.1f}")
    print("command: .venv/bin/python bench/python_bench.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
