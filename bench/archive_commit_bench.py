"""What one commit of everything costs an archive: the commit after an
ingest, a reader's open and the disk, against the code before (whose words
index and settings were saved beside the database, outside its commit).

Both sides ingest the same synthetic archive (N journals and N/20 reports of
the sample's kind, no encoder, so that the database and the words are what is
measured), then an incremental pass (5 % of the journals edited, 2 % added,
1 % deleted). Measured, each side in its own process, in alternating rounds:

- the commit that ends each pass (IngestPass.commit: for the code before, its
  words files and the database; now the database alone);
- Archive(db) for a reader: the database, the words and the catalogue;
- the database directory's bytes: apparent size and blocks, without
  vectors.bin (written in place, sparse, the same on both sides).

    .venv/bin/python bench/archive_commit_bench.py --before /tmp/zovur-before [--n 2000] [--rounds 5]

`--before` is a directory holding the code before, installed with
`pip install --no-build-isolation --no-deps --target /tmp/zovur-before <checkout of c2f5600>`.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "examples" / "archive"

# Runs in each side's own process: PYTHONPATH picks the code.
SIDE = r"""
import json, os, pathlib, shutil, sys, time
import zovur, zovur._ingest as ingest
archive, db = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
commits = []
original = ingest.IngestPass.commit
def timed(self):
    started = time.perf_counter()
    original(self)
    commits.append(time.perf_counter() - started)
ingest.IngestPass.commit = timed
with zovur.Archive(db, create=True, encoder=None) as a:
    a.ingest(archive)
changes = json.loads(pathlib.Path(sys.argv[3]).read_text())
for name, text in changes["write"].items():
    (archive / name).write_text(text)
    os.utime(archive / name, ns=(time.time_ns() + 10**10,) * 2)
for name in changes["delete"]:
    (archive / name).unlink()
with zovur.Archive(db, writable=True, encoder=None) as a:
    a.ingest(archive)
opens = []
for _ in range(5):
    started = time.perf_counter()
    with zovur.Archive(db, encoder=None) as reader:
        opens.append(time.perf_counter() - started)
        assert reader.search("gold", k=3, mode="bm25")
files = [f for f in db.rglob("*") if f.is_file() and f.name not in ("vectors.bin", "zelbase.log")]
texts = sum(f.stat().st_size for f in files if f.name in ("texts.bin", "texts.bm25"))
print(json.dumps({"first_commit": commits[0], "incremental_commit": commits[1], "open": sorted(opens)[2],
                  "bytes": sum(f.stat().st_size for f in files), "blocks": sum(f.stat().st_blocks * 512 for f in files),
                  "texts": texts, "files": sorted(f.name for f in files)}))
"""


def make_archive(root: pathlib.Path, n: int, rng: random.Random) -> None:
    journals = sorted(SAMPLE.glob("*_Journal.md"))
    reports = sorted((SAMPLE / "reports").glob("*.md"))
    (root / "reports").mkdir(parents=True)
    for i in range(n):
        source = journals[i % len(journals)].read_bytes()
        day = f"{2000 + i // 365:04d}-{1 + (i // 28) % 12:02d}-{1 + i % 28:02d}"
        (root / f"{day}_{i}_Journal.md").write_bytes(source + f"\nNote {i}: desk {rng.randrange(10**6)}.\n".encode())
    for i in range(max(1, n // 20)):
        (root / "reports" / f"{i}_{reports[i % len(reports)].name}").write_bytes(reports[i % len(reports)].read_bytes())


def changes_for(root: pathlib.Path, rng: random.Random) -> dict[str, object]:
    names = sorted(p.name for p in root.glob("*_Journal.md"))
    picked = rng.sample(names, len(names) * 8 // 100)
    edited, deleted = picked[:len(names) * 5 // 100], picked[len(names) * 5 // 100:]
    write = {name: (root / name).read_text(errors="replace") + "\nEdited: gold slipped late.\n" for name in edited}
    first = (root / names[0]).read_text(errors="replace")
    for i in range(len(names) * 2 // 100):
        write[f"2099-01-{1 + i % 28:02d}_{i}_Journal.md"] = first + f"\nAdded {i}.\n"
    return {"write": write, "delete": deleted}


def run_side(pythonpath: str | None, archive: pathlib.Path, work: pathlib.Path, changes: dict[str, object]) -> dict:
    copy = work / "archive"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(archive, copy)
    db = work / "db"
    shutil.rmtree(db, ignore_errors=True)
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    (work / "changes.json").write_text(json.dumps(changes))
    done = subprocess.run([sys.executable, "-c", SIDE, str(copy), str(db), str(work / "changes.json")], env=env,
                          capture_output=True, text=True, cwd=work, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="a directory holding the code before (see above)")
    parser.add_argument("--n", type=int, default=2000, help="journals in the archive")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.before is None:
        print("archive_commit_bench: skipped; it needs --before, the code to compare with (see its docstring)")
        return 0
    rng = random.Random(7)
    work = pathlib.Path(tempfile.mkdtemp(prefix="zel_archive_commit_"))
    try:
        archive = work / "archive"
        make_archive(archive, args.n, rng)
        changes = changes_for(archive, rng)
        results: dict[str, list[dict]] = {"before": [], "now": []}
        for round in range(args.rounds):
            for side in (("before", "now") if round % 2 == 0 else ("now", "before")):
                place = work / side
                place.mkdir(exist_ok=True)
                results[side].append(run_side(args.before if side == "before" else None, archive, place, changes))
                print(side, json.dumps({k: v for k, v in results[side][-1].items() if k != "files"}), flush=True)
        print(f"\n{args.n} journals and {max(1, args.n // 20)} reports, {args.rounds} rounds, medians")
        print(f"files before: {results['before'][0]['files']}\nfiles now:    {results['now'][0]['files']}")
        for key, what in [("first_commit", "commit ending the first ingest (s)"),
                          ("incremental_commit", "commit ending the incremental ingest (s)"),
                          ("open", "reader open, Archive(db) (s)"), ("bytes", "database bytes, apparent"),
                          ("blocks", "database bytes, blocks"), ("texts", "bytes of the stored texts")]:
            before = statistics.median(r[key] for r in results["before"])
            now = statistics.median(r[key] for r in results["now"])
            print(f"{what:45s} before {before:12.4f}   now {now:12.4f}   ratio {now / before:.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
