"""compute_distance per pair at dims 128, 384, 512, 768 for every metric.

    .venv/bin/python bench/distance_bench.py

Runs the C++ benchmark build/release/bench/distance_bench (override the
directory with ZEL_BENCH_DIR) and passes its table through: median ns per
call, and the cost of Cosine relative to DotProduct.
"""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main():
    exe = pathlib.Path(os.environ.get("ZEL_BENCH_DIR", ROOT / "build/release/bench")) / "distance_bench"
    if not exe.exists():
        sys.exit(f"{exe} not found: build it first (./dev bench builds build/release)")
    return subprocess.call([str(exe)])


if __name__ == "__main__":
    sys.exit(main())
