"""What an archive's ingest costs in the encoder: CPU time per 1 000 tokens
encoded, whole documents (one record each, cut at 256 tokens, as before
passages) against passages (every token of every document), in turns.

Tokens are counted with the encoder's own tokenizer on the texts it is given,
cut at its limit, [CLS] and [SEP] included. CPU time is the process's (ONNX
Runtime's threads included) during encoder calls. Rounds alternate between
the two ways; medians.

    .venv/bin/python bench/archive_ingest_bench.py [--rounds 3] [--archive DIR]
"""
from __future__ import annotations

import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import zovur

ROOT = pathlib.Path(__file__).resolve().parents[1]
WAYS = {
    "whole documents": zovur.PassageSettings(max_bytes=1 << 40, overlap_bytes=0),
    "passages": zovur.PassageSettings(),
}


class Counting:
    """The built-in encoder, counting the tokens and CPU time of its calls."""

    def __init__(self) -> None:
        self.encoder = zovur.SentenceEncoder()
        self.dimension = self.encoder.dimension
        self.name = self.encoder.name
        self.tokens = 0
        self.seconds = 0.0

    def __call__(self, texts):
        tokenizer = self.encoder._tokenizer
        self.tokens += sum(len(e.ids) for e in tokenizer.encode_batch([self.encoder._shortened(t) for t in texts]))
        started = time.process_time()
        try:
            return self.encoder(texts)
        finally:
            self.seconds += time.process_time() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--archive", type=pathlib.Path)
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="zel_archive_ingest_"))
    try:
        archive = args.archive
        if archive is None:
            archive = work / "archive"
            subprocess.run([sys.executable, str(ROOT / "examples" / "make_archive.py"), "--evaluation",
                            str(archive)], check=True)
        rates: dict[str, list[float]] = {way: [] for way in WAYS}
        counts: dict[str, tuple[int, int, int]] = {}
        for _ in range(args.rounds):
            for way, settings in WAYS.items():
                encoder = Counting()
                db = work / "db"
                shutil.rmtree(db, ignore_errors=True)
                with zovur.Archive(db, create=True, encoder=encoder, passages=settings) as a:
                    report = a.ingest(archive)
                rates[way].append(1000 * encoder.seconds / encoder.tokens)
                counts[way] = (report.documents, report.passages, encoder.tokens)
        print("| ingest | documents | records | tokens encoded | encoder CPU s per 1 000 tokens (median) |")
        print("|---|---|---|---|---|")
        for way in WAYS:
            documents, records, tokens = counts[way]
            print(f"| {way} | {documents} | {records} | {tokens:,} | {statistics.median(rates[way]):.3f} |")
        ratio = statistics.median(rates["passages"]) / statistics.median(rates["whole documents"])
        print(f"\npassages / whole documents, CPU per 1 000 tokens: {ratio:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
