"""The zovur command's ingest against the library alone doing the same work.

A 10 000-file archive (ingest_bench's: 7 000 journals, 2 000 charts, 1 000
reports) is ingested into a fresh database twice per round, each in its own
process: by `zovur ingest ARCHIVE --db DIR --no-encoder`, and by a script
that calls the library directly (BellwetherIngest.ingest with the same
zero-vector encoders attached, each stored text read again and added to a
BM25 engine, one sync, one BM25 save). Neither runs a sentence encoder: on
this machine it embeds about 3 files per second, so the encoder's hours would
hide everything else; without it the command's own work weighs the most.
Rounds alternate between the two; medians (and minima) of wall time,
process start and imports included.

Run: .venv/bin/python bench/cli_bench.py [--rounds 3]
"""
import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import zovur
from zovur._text import chart_caption

from ingest_bench import example_journals, make_archive

HERE = pathlib.Path(__file__).resolve()


class NoVector:
    """Zero vectors: the records are stored, vector search leaves them out."""

    def __init__(self, dimension: int) -> None:
        self.dimension = dimension

    def __call__(self, items: list[str]) -> np.ndarray:
        return np.zeros((len(items), self.dimension), np.float32)


def all_records(db: zovur.VectorDatabase) -> list[zovur.Metadata]:
    return [m for kind in zovur.DocumentType.__members__.values() for m in db.find_by_type(kind)]


def library_alone(archive: pathlib.Path, db_path: pathlib.Path) -> None:
    """The same work through the library's own calls: one ingest pass, then the texts and their words."""
    db = zovur.create_bellwether_db(db_path)
    db.set_text_encoder(NoVector(db.config().dimension))
    db.set_image_encoder(NoVector(db.config().dimension))
    config = zovur.IngestConfig()
    config.bellwether_output = archive
    stats = zovur.BellwetherIngest(db).ingest(config)
    assert stats.errors == 0, stats.error_messages[:3]
    ids, texts = [], []
    for meta in all_records(db):
        path = pathlib.Path(meta.source_file)
        ids.append(meta.id)
        if meta.type == zovur.Chart:
            texts.append(chart_caption(path))
        else:
            texts.append(zovur.parse_markdown(path.read_bytes(), path.name).content)
    db.set_texts(ids, texts)  # committed with the records
    db.close()


def timed(command: list[str], cwd: pathlib.Path) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--library-alone", nargs=2, type=pathlib.Path, metavar=("ARCHIVE", "DB"),
                        help=argparse.SUPPRESS)  # the peer's own process
    args = parser.parse_args()
    if args.library_alone:
        library_alone(*args.library_alone)
        return 0

    work = pathlib.Path(tempfile.mkdtemp(prefix="zel_cli_bench_"))
    try:
        archive = work / "archive"
        count = make_archive(archive, example_journals())
        commands = {
            "zovur ingest": lambda db: [sys.executable, "-m", "zovur", "ingest", str(archive), "--db", str(db),
                                        "--no-encoder", "--json"],
            "library alone": lambda db: [sys.executable, str(HERE), "--library-alone", str(archive), str(db)],
        }
        times: dict[str, list[float]] = {name: [] for name in commands}
        rerun: list[float] = []
        for round in range(args.rounds):
            for name, command in commands.items():
                db = work / f"db_{round}_{name.replace(' ', '_')}"
                times[name].append(timed(command(db), work))
            rerun.append(timed(commands["zovur ingest"](work / f"db_{round}_zovur_ingest"), work))
        for db in work.glob("db_*"):
            shutil.rmtree(db)
        ours, peer = statistics.median(times["zovur ingest"]), statistics.median(times["library alone"])
        print(f"ingest of {count} files without an encoder (zero vectors), median of {args.rounds} rounds:")
        print(f"  zovur ingest   {ours:6.2f} s  {count / ours:7,.0f} files/s")
        print(f"  library alone  {peer:6.2f} s  {count / peer:7,.0f} files/s")
        print(f"  overhead (zovur / library): {ours / peer:.2f}x of the medians; "
              f"{min(times['zovur ingest']) / min(times['library alone']):.2f}x of the fastest runs")
        paired = [a / b for a, b in zip(times["zovur ingest"], times["library alone"])]
        print("  per round: " + ", ".join(f"{r:.2f}" for r in paired))
        print(f"  a second zovur ingest (nothing new): {statistics.median(rerun):.2f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
