"""Readers beside a writer, and what opening and closing an unchanged database
writes.

    .venv/bin/python bench/readers_bench.py [--seconds 30] [--readers 4]
        [--n 100000] [--dim 512] [--rounds 5] [--baseline DIR] [--out FILE]

1. Stress: `--readers` reader processes query (k = 10, every hit checked
   against its record and vector) and refresh every 20 ms, first with no
   writer for `--seconds`, then beside a writer committing for `--seconds`
   (each commit adds a batch, marks the one before and removes an older one),
   which is then killed with SIGKILL 0-10 ms into a sync; a new writer recovers and
   commits 3 more times, and every reader must end on its last commit. The
   harness is tests/python/readers_stress.py, which the CI test runs for a
   few seconds. Reported: commits, queries, errors (goal 0), reader
   throughput with and without the writer.
2. Open and close of an unchanged `--n` x `--dim` database, as a writer and
   read-only, `--rounds` times each in fresh processes: bytes the process
   wrote (/proc/self/io write_bytes), whether any file's size or time stamp
   changed, and the time. With
   --baseline DIR (a staged zovur package, see scripts/stage_python.sh, for
   instance of the code before this change) the two builds alternate round by
   round, each on its own copy of the database; medians and ratios.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import readers_stress  # noqa: E402
import zovur  # noqa: E402


def stress(seconds, readers):
    with tempfile.TemporaryDirectory(prefix="readers_bench_") as tmp:
        path = pathlib.Path(tmp) / "db"
        readers_stress.create(path)
        # Three committed batches, then the readers alone.
        alone = readers_stress.Stress(path, readers)
        writer, _ = alone.start_writer(stop_after=3)
        writer.join()
        alone.start_readers()
        time.sleep(seconds)
        without = alone.finish_readers()

        beside = readers_stress.Stress(path, readers)
        beside.committed.value = beside.syncing.value = 3
        beside.start_readers()
        time.sleep(2)  # the readers are up before the writer starts
        writer, _ = beside.start_writer()
        time.sleep(seconds)
        commits = beside.committed.value - 3
        killed_in, inside = beside.kill_inside_sync(writer)
        time.sleep(1)
        recovered, _ = beside.start_writer(stop_after=3, seed=1)
        recovered.join()
        final = beside.committed.value
        with_writer = beside.finish_readers()
        with zovur.open_database(path, read_only=True) as db:
            whole = readers_stress.whole_commit_problems(db)
    return {
        "commits": commits, "killed_in": killed_in, "inside": inside, "killed_exit": writer.exitcode,
        "final": final, "recovered_ok": whole == (final, []),
        "without": without, "with": with_writer, "recovered_exit": recovered.exitcode,
    }


OPEN_CLOSE = r"""
import json, pathlib, sys, time
import zovur
path, read_only = pathlib.Path(sys.argv[1]), sys.argv[2] == "reader"
def io():
    return dict(l.split(": ") for l in open("/proc/self/io").read().splitlines())
def files():
    return {p.name: (p.stat().st_size, p.stat().st_mtime_ns) for p in path.iterdir()}
before_files, before = files(), io()
start = time.perf_counter()
db = zovur.open_database(path, read_only=read_only)
n = len(db)
db.close()
seconds = time.perf_counter() - start
after = io()
print(json.dumps({"seconds": seconds, "n": n, "write_bytes": int(after["write_bytes"]) - int(before["write_bytes"]),
                  "wchar": int(after["wchar"]) - int(before["wchar"]), "files_changed": files() != before_files}))
"""


def build_database(path, n, dim):
    config = zovur.DatabaseConfig()
    config.path = path
    config.dimension = dim
    db = zovur.VectorDatabase(config)
    db.init()
    rng = np.random.default_rng(3)
    for start in range(0, n, 10_000):
        rows = min(10_000, n - start)
        records = []
        for i in range(start, start + rows):
            md = zovur.Metadata()
            md.date = f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}"
            md.source_file = f"notes/{i}.md"
            records.append(md)
        db.add_vectors(rng.standard_normal((rows, dim), dtype=np.float32), records, threads=0)
    db.close()


def open_close(stage, path, mode):
    env = dict(os.environ)
    if stage is not None:
        env["PYTHONPATH"] = str(stage)
    done = subprocess.run([sys.executable, "-c", OPEN_CLOSE, str(path), mode], capture_output=True, text=True,
                          env=env, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def open_close_rounds(args):
    data = ROOT / "bench" / "data" / f"readers_{args.n}x{args.dim}"
    if not (data / "MANIFEST").exists():
        shutil.rmtree(data, ignore_errors=True)
        data.parent.mkdir(parents=True, exist_ok=True)
        print(f"building {data} ...", flush=True)
        build_database(data, args.n, args.dim)
    sides = {"this build": (None, data)}
    if args.baseline:
        copy = data.with_name(data.name + "_baseline")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(data, copy)
        sides["baseline"] = (args.baseline, copy)
    rounds = {(side, mode): [] for side in sides for mode in ("writer", "reader")}
    for r in range(args.rounds):
        for (side, mode), outs in rounds.items():
            stage, path = sides[side]
            out = open_close(stage, path, mode)
            outs.append(out)
            print(f"  round {r + 1} {side:10s} {mode}: {out['seconds']:.3f} s, write_bytes {out['write_bytes']}, "
                  f"wchar {out['wchar']}, files changed {out['files_changed']}", flush=True)
    return {key: {"seconds": statistics.median(o["seconds"] for o in outs),
                  "write_bytes": statistics.median(o["write_bytes"] for o in outs),
                  "wchar": statistics.median(o["wchar"] for o in outs),
                  "files_changed": sum(o["files_changed"] for o in outs), "rounds": len(outs),
                  "n": outs[0]["n"]}
            for key, outs in rounds.items()}


def summary(label, results):
    queries = sum(r["queries"] for r in results)
    per_second = [r["queries"] / r["seconds"] for r in results]
    errors = sum(len(r["errors"]) for r in results)
    return (f"| {label} | {len(results)} | {queries} | {statistics.median(per_second):.0f} | "
            f"{sum(per_second):.0f} | {sum(r['moves'] for r in results)} | {errors} |")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--readers", type=int, default=4)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--baseline", type=pathlib.Path)
    ap.add_argument("--out", type=pathlib.Path)
    args = ap.parse_args()

    s = stress(args.seconds, args.readers)
    lines = [
        f"## Readers beside a writer ({args.readers} reader processes, {args.seconds:g} s each phase)",
        "",
        f"Writer: {s['commits']} commits in {args.seconds:g} s, then SIGKILL (exit {s['killed_exit']}) "
        f"{'inside' if s['inside'] else 'just after'} the sync of batch {s['killed_in']}; a new writer "
        f"recovered from batch {s['final'] - 3} and committed up to batch {s['final']} (exit "
        f"{s['recovered_exit']}); every reader's last refresh reached it: "
        f"{all(r['newest'] == s['final'] for r in s['with'])}; the directory then opened whole: "
        f"{s['recovered_ok']}.",
        "",
        "| phase | readers | queries | median queries/s per reader | all readers, queries/s | refreshes that moved | errors |",
        "|---|---|---|---|---|---|---|",
        summary("no writer", s["without"]),
        summary("writer committing", s["with"]),
    ]
    errors = [e for r in s["without"] + s["with"] for e in r["errors"]]
    if errors:
        lines += ["", "Errors (first 10): " + "; ".join(errors[:10])]
    lines.append("")
    print("\n".join(lines), flush=True)

    oc = open_close_rounds(args)
    n = next(iter(oc.values()))["n"]
    lines += [
        f"## Open and close of an unchanged {n} x {args.dim} database ({args.rounds} rounds, medians)",
        "",
        "| build | opened as | seconds | bytes written (write_bytes) | bytes passed to write (wchar) | rounds that changed a file |",
        "|---|---|---|---|---|---|",
    ]
    for (side, mode), m in oc.items():
        lines.append(f"| {side} | {mode} | {m['seconds']:.3f} | {m['write_bytes']:.0f} | {m['wchar']:.0f} | "
                     f"{m['files_changed']} of {m['rounds']} |")
    if args.baseline:
        lines.append("")
        for mode in ("writer", "reader"):
            t, b = oc[("this build", mode)], oc[("baseline", mode)]
            lines.append(f"- {mode}: time ratio this build / baseline {t['seconds'] / b['seconds']:.3f}; bytes "
                         f"written {t['write_bytes']:.0f} against {b['write_bytes']:.0f}.")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        args.out.write_text(text)
    failed = errors or not s["recovered_ok"] or any(r["newest"] != s["final"] for r in s["with"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
