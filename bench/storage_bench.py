"""Vector store and metadata store timings; metadata load against Python's json.

    .venv/bin/python bench/storage_bench.py [--records 1000000] [--vectors 1000000] [--dim 512] [--repeats 3]

Runs build/release/bench/storage_bench (override with ZEL_BENCH_DIR=<dir with
storage_bench>): it writes a metadata file of --records realistic records,
then times MetadataStore load and sync; this process then reads the same
lines with json.loads. Both sides report wall and CPU time (the machine is
shared, so CPU time is the steadier figure); medians of --repeats runs, and
the ratio Python / Zelbase (higher is better, target >= 5). Then it adds
--vectors vectors to a VectorStore that starts at 10000 slots (so it doubles on
the way) and times random gets; the reference is the same copies into one
pre-sized mapping,
timed before and after the store (mean of the two).
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(exe, *args):
    out = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def python_load(path, repeats):
    walls, cpus = [], []
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        records = {}
        with open(path, "rb") as f:
            for line in f:
                if line.strip():
                    obj = json.loads(line)
                    records[obj.get("id", 0)] = obj
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
        del records
    return statistics.median(walls), statistics.median(cpus)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--vectors", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=512)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    exe = pathlib.Path(os.environ.get("ZEL_BENCH_DIR", ROOT / "build/release/bench")) / "storage_bench"

    with tempfile.TemporaryDirectory() as tmp:
        if args.records:
            meta = pathlib.Path(tmp) / "metadata.jsonl"
            subprocess.run([str(exe), "metadata-write", str(meta), str(args.records)], check=True)
            size_mb = meta.stat().st_size / 1e6
            z = run(exe, "metadata", meta, args.repeats)
            py_wall, py_cpu = python_load(meta, args.repeats)
            print(f"metadata: {int(z['records'])} records, {size_mb:.0f} MB, median of {args.repeats}")
            print(f"  load     Zelbase {z['load_s']:.3f} s wall {z['load_cpu_s']:.3f} s cpu | "
                  f"Python json {py_wall:.3f} s wall {py_cpu:.3f} s cpu")
            print(f"  ratio Python/Zelbase: wall {py_wall / z['load_s']:.1f}x, cpu {py_cpu / z['load_cpu_s']:.1f}x")
            print(f"  sync     Zelbase {z['sync_s']:.3f} s wall (atomic rewrite with fsync)")
            meta.unlink()

        if args.vectors:
            v = run(exe, "vectors", pathlib.Path(tmp) / "vs", args.vectors, args.dim)
            print(f"vectors: {args.vectors} x {args.dim}, from 10000 slots to {int(v['capacity'])}")
            print(f"  add      {v['add_per_s']:.0f} /s (reference: plain copies into one pre-sized mapping {v['raw_copy_per_s']:.0f} /s, "
                  f"ratio {v['raw_copy_per_s'] / v['add_per_s']:.2f}x)")
            print(f"  get      {v['get_ns']:.1f} ns median per random get")
            print(f"  sync     {v['sync_s']:.3f} s")


if __name__ == "__main__":
    main()
