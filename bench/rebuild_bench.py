"""rebuild_index after removing half of a database of 100 000 vectors, against
a fresh build of the survivors (time and recall@10).

    .venv/bin/python bench/rebuild_bench.py [--n 100000] [--dim 128] [--queries 500]

Runs build/release/bench/rebuild_bench (override the directory with
ZEL_BENCH_DIR) in a temporary directory.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=500)
    args = ap.parse_args()
    exe = pathlib.Path(os.environ.get("ZEL_BENCH_DIR", ROOT / "build/release/bench")) / "rebuild_bench"
    with tempfile.TemporaryDirectory(prefix="rebuild_bench_") as tmp:
        cmd = [str(exe), tmp, str(args.n), str(args.dim), str(args.queries)]
        print("command:", " ".join(cmd), flush=True)
        return subprocess.call(cmd)


if __name__ == "__main__":
    sys.exit(main())
