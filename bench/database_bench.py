"""Database timings: query_vector against a bare HNSW search on the same index,
filtered queries with complete_filters (each filter kind at 0.1, 1, 10 and 50 %
of the records: results returned, recall@10 against the exact filtered top 10,
CPU time against the unfiltered query and against an exact scan of the
matches), opening and sync of a database of 100 000 x 512 vectors built with
the diverse neighbour selection (--selection nearest for the other rule).

    .venv/bin/python bench/database_bench.py [--n 100000] [--dim 512] [--queries 1000] [--repeats 5]
        [--selection diverse|nearest]

Runs build/release/bench/database_bench (override the directory with
ZEL_BENCH_DIR). Both sides of the query comparison run in that one process on
the same index file: the database's own index and a second copy loaded with
HnswIndex::load. The database is built once under bench/data/ (several
minutes on a shared machine) and reused while its "complete" marker exists.
"""
import argparse
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=512)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--selection", choices=("diverse", "nearest"), default="diverse")
    args = ap.parse_args()
    exe = pathlib.Path(os.environ.get("ZEL_BENCH_DIR", ROOT / "build/release/bench")) / "database_bench"
    data = ROOT / "bench" / "data"
    data.mkdir(parents=True, exist_ok=True)
    cmd = [str(exe), str(data), str(args.n), str(args.dim), str(args.queries), str(args.repeats), args.selection]
    print("command:", " ".join(cmd), flush=True)
    return subprocess.call(cmd)


if __name__ == "__main__":
    sys.exit(main())
