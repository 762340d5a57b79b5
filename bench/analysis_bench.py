"""Indexing speed of ASCII text by the words engine: the default (ASCII)
analysis and the Unicode analysis, against the same engine of another build.

Corpus: the ASCII paragraphs of the .py files of the Python standard library,
one document per paragraph, or (--texts DIR) of the .md files under DIR, taken
again in turn until there are enough (the evaluation archive's prose:
bench/data/quality_archive). Each run indexes them into a new BM25Engine and
times it; builds and analyses take turns in fresh processes, and the report
gives medians and ratios to the other build's default.

    .venv/bin/python bench/analysis_bench.py --before SITE_DIR [--docs N] [--turns T] [--texts DIR]

SITE_DIR holds zovur as built from the code to compare with (pip install
--target SITE_DIR); without it only this build is timed.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import time


def corpus(limit: int, texts: str | None) -> list[str]:
    docs: list[str] = []
    if texts:
        paragraphs = [p for path in sorted(pathlib.Path(texts).rglob("*.md"))
                      for p in path.read_bytes().decode("utf-8", "replace").split("\n\n") if p.strip() and p.isascii()]
        return [paragraphs[i % len(paragraphs)] for i in range(limit)]
    for path in sorted(pathlib.Path(sysconfig.get_paths()["stdlib"]).rglob("*.py")):
        try:
            text = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        for paragraph in text.split("\n\n"):
            if paragraph.strip() and paragraph.isascii():
                docs.append(paragraph)
                if len(docs) == limit:
                    return docs
    return docs


def worker(analyzer: str, docs: int, source: str | None) -> None:
    import zovur
    texts = corpus(docs, source)
    config = zovur.BM25Config()
    if analyzer != "default":
        config.analyzer = getattr(zovur.Analyzer, analyzer)
    engine = zovur.BM25Engine(config)
    started = time.perf_counter()
    for i, text in enumerate(texts):
        try:
            engine.add_document(i, text)
        except RuntimeError:
            pass  # no terms
    print(time.perf_counter() - started, engine.term_count())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", type=pathlib.Path, help="site directory of the other build")
    parser.add_argument("--docs", type=int, default=60_000)
    parser.add_argument("--turns", type=int, default=5)
    parser.add_argument("--texts", help="a directory of .md files to take the paragraphs from")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.docs, args.texts)
        return 0
    runs = [("now", "default", None), ("now", "Unicode", None)]
    if args.before:
        runs.insert(0, ("before", "default", str(args.before.resolve())))
    seconds: dict[tuple[str, str], list[float]] = {(b, a): [] for b, a, _ in runs}
    terms: dict[tuple[str, str], int] = {}
    for _ in range(args.turns):
        for build, analyzer, site in runs:
            env = dict(os.environ)
            if site:
                env["PYTHONPATH"] = site
            extra = ["--texts", str(pathlib.Path(args.texts).resolve())] if args.texts else []
            out = subprocess.run([sys.executable, __file__, "--worker", analyzer, "--docs", str(args.docs), *extra],
                                 env=env, capture_output=True, text=True, check=True).stdout.split()
            seconds[(build, analyzer)].append(float(out[0]))
            terms[(build, analyzer)] = int(out[1])
    base = statistics.median(seconds[runs[0][:2]])
    source = f"the .md files under {args.texts}" if args.texts else "the standard library's .py files"
    print(f"{args.docs} ASCII paragraphs of {source}, {args.turns} turns, medians\n")
    print("| build | analysis | seconds | documents / s | ratio to the first row | distinct terms |")
    print("|---|---|---|---|---|---|")
    for build, analyzer, _ in runs:
        median = statistics.median(seconds[(build, analyzer)])
        print(f"| {build} | {analyzer} | {median:.3f} | {args.docs / median:,.0f} | {median / base:.3f} | "
              f"{terms[(build, analyzer)]:,} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
