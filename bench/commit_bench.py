"""What opening and syncing a database of 100 000 x 512 vectors cost (checksums
of every committed file included), optionally against another build.

    .venv/bin/python bench/commit_bench.py [--n 100000] [--dim 512] [--rounds 4]
        [--baseline path/to/other/build/bench/commit_bench] [--data /dev/shm/commit]

Runs build/release/bench/commit_bench (override the directory with
ZEL_BENCH_DIR) on a database built once under bench/data/commit. With
--baseline, the other build runs on its own copy of that database, and the
two alternate round by round on the same machine; the medians of the rounds'
medians and their ratios are printed.
"""
import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(exe, data, args):
    out = subprocess.run([str(exe), str(data), str(args.n), str(args.dim), "5"],
                         capture_output=True, text=True, check=True).stdout
    print(f"  {exe}: {' | '.join(out.strip().splitlines())}", flush=True)
    return {name: float(re.search(name + r"\s+median ([0-9.]+)", out).group(1))
            for name in ("open_database", "sync after add")}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--baseline", type=pathlib.Path)
    ap.add_argument("--data", type=pathlib.Path, default=ROOT / "bench" / "data" / "commit",
                    help="where the database is built (a tmpfs such as /dev/shm/commit leaves the disk out)")
    args = ap.parse_args()
    exe = pathlib.Path(os.environ.get("ZEL_BENCH_DIR", ROOT / "build/release/bench")) / "commit_bench"
    data = args.data
    data.parent.mkdir(parents=True, exist_ok=True)
    sides = {"this build": (exe, data)}
    if args.baseline:
        run(exe, data, args)  # builds the database once
        base_data = data.with_name("commit-baseline")
        shutil.rmtree(base_data, ignore_errors=True)
        shutil.copytree(data, base_data)
        # The baseline may predate the manifest: it opens the files alone.
        for name in ("MANIFEST", "LOCK"):
            (base_data / name).unlink(missing_ok=True)
        sides["baseline"] = (args.baseline, base_data)
    results = {side: [] for side in sides}
    for _ in range(args.rounds):
        for side, (program, directory) in sides.items():
            results[side].append(run(program, directory, args))
    medians = {side: {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}
               for side, rounds in results.items()}
    # Each round's ratio, then their median: both sides of a round ran under
    # the same load.
    if args.baseline:
        for k in ("open_database", "sync after add"):
            per_round = [a[k] / b[k] for a, b in zip(results["this build"], results["baseline"])]
            print(f"median of per-round ratios {k}: {statistics.median(per_round):.3f}")
    for side, m in medians.items():
        print(f"{side:10s}  open {m['open_database']:.3f} s   sync {m['sync after add']:.3f} s")
    if args.baseline:
        for k in ("open_database", "sync after add"):
            print(f"ratio {k}: {medians['this build'][k] / medians['baseline'][k]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
