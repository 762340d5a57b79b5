"""What an encoder a user brings costs against the built-in MiniLM, in the
same run, rounds interleaved:

1. encoding: milliseconds per text for the texts an ingest of the
   evaluation archive gives the encoder (its passages, each after its
   document's title, and each document's whole text), in calls of 256 texts
   as the ingest makes them;
2. a question: milliseconds to encode one question alone, and for a whole
   hybrid search on the archive that evaluate.py built with that encoder
   (encoding included).

Medians of --rounds. Needs the databases of
`bench/quality/evaluate.py --variants passages` for each encoder (it prints
where they are) and the built encoder (bench/quality/bring_mpnet.py).

    .venv/bin/python bench/brought_encoder_bench.py --encoder-folder bench/data/all-mpnet-base-v2.zovur \\
        --db bench/data/quality_db_eval_passages_all-mpnet-base-v2.zovur
"""
from __future__ import annotations

import argparse
import json
import pathlib
import random
import statistics
import sys
import time

import zovur
from zovur._ingest import context

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "bench" / "data"
QUESTIONS = ROOT / "bench" / "quality" / "questions.json"
CALL = 256  # texts per encoder call in an ingest (BATCH_TEXTS)


def ingest_texts(archive: pathlib.Path, sample: int) -> list[str]:
    """A sample of what an ingest of `archive` encodes with the default settings."""
    settings = zovur.PassageSettings()
    texts = []
    for path in sorted([*archive.glob("*Journal*.md"), *(archive / "reports").glob("*.md")]):
        document = zovur.parse_markdown(path.read_bytes(), path.name)
        passages = zovur.split_passages(document.content, settings.max_bytes, settings.overlap_bytes)
        if len(passages) > 1 and settings.whole:
            texts.append(document.content)
        texts += [context(document.title, p) for p in passages]
    random.Random(7).shuffle(texts)
    return texts[:sample]


def timed(call) -> float:
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--encoder-folder", type=pathlib.Path, required=True)
    parser.add_argument("--db", type=pathlib.Path, required=True, help="the archive evaluate.py built with it")
    parser.add_argument("--minilm-db", type=pathlib.Path, default=DATA / "quality_db_eval_passages")
    parser.add_argument("--archive", type=pathlib.Path, default=DATA / "quality_archive")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--texts", type=int, default=CALL)
    parser.add_argument("--questions", type=int, default=40)
    args = parser.parse_args()

    encoders = {"all-MiniLM-L6-v2 (built-in, int8)": (zovur.SentenceEncoder(), args.minilm_db)}
    brought = zovur.SentenceEncoder.from_folder(args.encoder_folder)
    encoders[f"{brought.name} (brought, float32)"] = (brought, args.db)
    texts = ingest_texts(args.archive, args.texts)
    questions = [q["question"] for q in json.loads(QUESTIONS.read_text())][:args.questions]
    archives = {name: zovur.Archive(db, encoder=encoder) for name, (encoder, db) in encoders.items()}

    per_text: dict[str, list[float]] = {name: [] for name in encoders}
    per_question: dict[str, list[float]] = {name: [] for name in encoders}
    per_search: dict[str, list[float]] = {name: [] for name in encoders}
    for name, (encoder, _) in encoders.items():
        encoder(texts[:8])  # warm
        archives[name].search(questions[0], k=10)
    for round in range(args.rounds):
        for name, (encoder, _) in encoders.items():
            per_text[name].append(timed(lambda: encoder(texts)) / len(texts))
            per_question[name] += [timed(lambda: encoder([q])) for q in questions]
            per_search[name] += [timed(lambda: archives[name].search(q, k=10)) for q in questions]
            print(f"  round {round + 1} {name}: {per_text[name][-1] * 1000:.1f} ms/text", file=sys.stderr)

    base = next(iter(encoders))
    lines = [f"{len(texts)} texts of an ingest of {args.archive.name} (passages after their title, and whole "
             f"documents), encoded in one call; {len(questions)} questions of {QUESTIONS.name}, one at a time; "
             f"medians of {args.rounds} rounds, the encoders interleaved.", "",
             "| encoder | dimension | tokens read | ms / text (ingest) | ratio | ms / question (encoding) | ratio "
             "| ms / hybrid search (encoding included) | ratio |",
             "|---|---|---|---|---|---|---|---|---|"]
    medians = {name: (statistics.median(per_text[name]), statistics.median(per_question[name]),
                      statistics.median(per_search[name])) for name in encoders}
    for name, (encoder, _) in encoders.items():
        t, q, s = medians[name]
        bt, bq, bs = medians[base]
        lines.append(f"| {name} | {encoder.dimension} | {encoder.max_tokens} | {t * 1000:.1f} | {t / bt:.2f} "
                     f"| {q * 1000:.1f} | {q / bq:.2f} | {s * 1000:.1f} | {s / bs:.2f} |")
    for a in archives.values():
        a.close()
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
