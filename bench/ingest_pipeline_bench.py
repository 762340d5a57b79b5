"""An archive's ingest with the built-in encoder: the code before batching
and pipelining against the code now, in the same run, in turns.

- short: 2 000 short journals of one passage each (so both encode the same
  text): files per second of `zovur ingest`.
- long: the evaluation archive's 24 long documents and the sample archive:
  tokens encoded per second (before, a document's first 256 tokens; now,
  every passage), counted with the encoder's tokenizer.
- utilisation: the share of an ingest's wall time that the encoder works,
  in this process (ingest through zovur.Archive with a timed encoder).
- workers and Ray: the short archive encoded in 2 worker processes, and on a
  local Ray cluster of 2 workers, against this process.

"Before" is a build of the code before (scripts/stage_python.sh in a
checkout of that commit), passed as --baseline DIR/stage; without it only
the code now is measured. Each measurement runs `zovur ingest` in its own
process (start-up included); medians of the rounds.

    .venv/bin/python bench/ingest_pipeline_bench.py --baseline /tmp/zel-base/build-stage/stage [--rounds 3]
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
WORDS = ("gold silver yields dollar rally support resistance breakout payrolls inflation fed ecb curve "
         "desk funds flows hedge short long stop target range volume buyers sellers metals").split()


def short_archive(root: pathlib.Path, count: int) -> None:
    """Journals of one passage each (under 250 bytes), dated one a day."""
    rng = random.Random(7)
    root.mkdir(parents=True)
    day = 0
    for i in range(count):
        date = time.strftime("%Y-%m-%d", time.gmtime(1_400_000_000 + 86_400 * day))
        day += 1
        words = " ".join(rng.choice(WORDS) for _ in range(18))
        (root / f"{date}_Journal.md").write_text(f"# Journal {i}\n\nBias: Bullish\n\n{words}.\n")


def ingest(package: pathlib.Path | None, archive: pathlib.Path, db: pathlib.Path, *extra: str) -> dict:
    """One `zovur ingest` in its own process; its counts and wall time."""
    shutil.rmtree(db, ignore_errors=True)
    env = dict(os.environ)
    if package is not None:
        env["PYTHONPATH"] = str(package)
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "zovur", "ingest", str(archive), "--db", str(db), "--json", *extra],
                          capture_output=True, text=True, env=env, check=True)
    seconds = time.perf_counter() - started
    counts = json.loads(done.stdout.strip().splitlines()[-1])
    return {"seconds": seconds, **counts}


def tokens_before_and_now(archive: pathlib.Path) -> tuple[int, int]:
    """Tokens the encoder reads for the archive's texts: each document's first
    256 (before), every record's (now: the archive's own cutting)."""
    import zovur
    from zovur._ingest import context
    encoder = zovur.SentenceEncoder()
    settings = zovur.PassageSettings()

    def count(texts: list[str]) -> int:
        return sum(len(e.ids) for e in encoder._tokenizer.encode_batch([encoder._shortened(t) for t in texts]))

    before = now = 0
    for path in sorted(archive.rglob("*.md")):
        document = zovur.parse_markdown(path.read_bytes(), path.name)
        before += count([document.content])
        passages = zovur.split_passages(document.content, settings.max_bytes, settings.overlap_bytes)
        texts = [context(document.title, p) for p in passages]
        if len(passages) > 1:
            texts.append(document.content)
        now += count(texts)
    return before, now


def utilisation(archive: pathlib.Path, db: pathlib.Path) -> float:
    """Encoder time over wall time of an ingest in this process."""
    import zovur

    class Timed:
        def __init__(self) -> None:
            self.encoder = zovur.SentenceEncoder()
            self.dimension, self.name, self.busy = self.encoder.dimension, self.encoder.name, 0.0

        def __call__(self, texts):
            started = time.perf_counter()
            try:
                return self.encoder(texts)
            finally:
                self.busy += time.perf_counter() - started

    shutil.rmtree(db, ignore_errors=True)
    timed = Timed()
    with zovur.Archive(db, create=True, encoder=timed) as a:
        started = time.perf_counter()
        a.ingest(archive)
        wall = time.perf_counter() - started
    return timed.busy / wall


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", type=pathlib.Path, help="a staged zovur package of the code before")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--skip-ray", action="store_true")
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="zel_ingest_pipeline_"))
    try:
        short = work / "short"
        short_archive(short, args.files)
        long = work / "long"
        subprocess.run([sys.executable, str(ROOT / "examples" / "make_archive.py"), "--evaluation", str(long)],
                       check=True, capture_output=True)
        tokens_before, tokens_now = tokens_before_and_now(long)
        sides = {"now": None, **({"before": args.baseline} if args.baseline else {})}
        runs: dict[str, list[dict]] = {}
        for _ in range(args.rounds):
            for name, package in sides.items():
                runs.setdefault(f"short {name}", []).append(ingest(package, short, work / "db"))
                runs.setdefault(f"long {name}", []).append(ingest(package, long, work / "db"))
            runs.setdefault("short now, 2 workers", []).append(ingest(None, short, work / "db", "--workers", "2"))
            if not args.skip_ray:
                runs.setdefault("short now, Ray (2 workers)", []).append(
                    ingest(None, short, work / "db", "--ray", "auto", "--workers", "2"))
        use = [utilisation(long, work / "db") for _ in range(args.rounds)]

        def median(name: str) -> float:
            return statistics.median(r["seconds"] for r in runs[name])

        lines = [f"Rounds: {args.rounds}; medians of wall time, `zovur ingest` in its own process each time.", "",
                 "| ingest | files | wall s | files/s | tokens/s |", "|---|---|---|---|---|"]
        for name in runs:
            files = args.files if name.startswith("short") else runs[name][0]["records"]
            tokens = "" if name.startswith("short") else (tokens_now if name.endswith("now") else tokens_before)
            rate = f"{tokens / median(name):,.0f}" if tokens else ""
            lines.append(f"| {name} | {files} | {median(name):.1f} | {files / median(name):.1f} | {rate} |")
        lines.append("")
        if args.baseline:
            lines.append(f"- short, files/s now / before: {median('short before') / median('short now'):.2f}")
            lines.append(f"- long, tokens/s now / before: "
                         f"{(tokens_now / median('long now')) / (tokens_before / median('long before')):.2f}")
        lines.append(f"- short, 2 worker processes / this process, wall: "
                     f"{median('short now, 2 workers') / median('short now'):.2f}")
        if not args.skip_ray:
            lines.append(f"- short, Ray (2 workers) / this process, wall: "
                         f"{median('short now, Ray (2 workers)') / median('short now'):.2f}")
        lines.append(f"- encoder utilisation (long archive, this process): {statistics.median(use):.2f}")
        print("\n".join(lines))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
