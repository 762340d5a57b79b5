"""Ingest throughput: parse_markdown on a realistic 100 KB journal and on a
20 MB document whose summary spans nearly all of it, and whole ingest passes
over a 10 000-file archive (the database add fails fast without encoders, so
a pass measures discovery, classification, reading, parsing and hashing).

The peer is the same work in Python in this process: the parser's patterns
with the `re` module and hashlib's SHA-256, on the same files the C++
benchmark executable reads. Medians of several runs; ratio = peer time / our
time (above 1: we are faster).

Run: .venv/bin/python bench/ingest_bench.py [--exe build/release/bench/ingest_bench]
"""
import argparse
import hashlib
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples" / "archive"

TITLE = re.compile(rb"^#\s+(.+)$", re.M)
SECTION = re.compile(rb"##\s+[^\n]+")
IMAGE = re.compile(rb"\!\[.*?\]\((.*?\.png)\)")
SUMMARY = re.compile(rb"##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|\Z)")
FIGURES = [
    (re.compile(rb"gold[:\s]*\$?([\d,]+\.?\d*)", re.I), True),
    (re.compile(rb"silver[:\s]*\$?([\d,]+\.?\d*)", re.I), True),
    (re.compile(rb"DXY[:\s]*([\d.]+)"), False),
    (re.compile(rb"VIX[:\s]*([\d.]+)"), False),
    (re.compile(rb"10Y[:\s]*([\d.]+)%"), False),
    (re.compile(rb"GSR[:\s]*([\d.]+)"), False),
]
BIAS = re.compile(rb"bias[:\s]*(\w+)", re.I)
NUMBER = re.compile(rb"\d*\.?\d*")


def py_parse(text: bytes) -> dict:
    """The parser's steps with Python's re, as the in-process peer."""
    head = text[:1000]
    figures = []
    for pattern, commas in FIGURES:
        m = pattern.search(head)
        value = None
        if m:
            raw = m.group(1).replace(b",", b"") if commas else m.group(1)
            prefix = NUMBER.match(raw).group(0)
            value = float(prefix) if prefix not in (b"", b".") else None
        figures.append(value)
    m = BIAS.search(head)
    bias = m.group(1).upper() if m and m.group(1).upper() in (b"BULLISH", b"BEARISH", b"NEUTRAL") else b""
    m = TITLE.search(text)
    title = m.group(1) if m else b""
    starts = [m.start() for m in SECTION.finditer(text)]
    sections = [text[a:b] for a, b in zip(starts, starts[1:] + [len(text)])]
    images = IMAGE.findall(text)
    m = SUMMARY.search(text)
    summary = m.group(1).strip(b" \t\n\r") if m else b""
    return {"title": title, "sections": sections, "images": images, "summary": summary,
            "figures": figures, "bias": bias}


def median_time(repeats: int, run) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def example_journals() -> list[bytes]:
    return [p.read_bytes() for p in sorted(EXAMPLES.glob("*_Journal.md"))]


def make_journal_100k(journals: list[bytes]) -> bytes:
    parts = [journals[0]]
    size = len(journals[0])
    i = 1
    while size < 100 * 1024:
        body = journals[i % len(journals)].split(b"\n", 1)[1]  # drop its title line
        chunk = b"\n## Session %d\n![chart](charts/GC_4H_%d.png)\n" % (i, i) + body
        parts.append(chunk)
        size += len(chunk)
        i += 1
    return b"".join(parts)


def make_big_summary_doc() -> bytes:
    line = b"Gold traded in a narrow range as NZD and ZAR firmed; ##tags stay inline.\n"
    head = b"# Archive\nGold: $2,400 | DXY 104.2 | Bias: neutral\n## Executive Summary\n\n"
    return head + line * ((20 << 20) // len(line)) + b"## Outlook\nhigher\n"


def make_archive(root: pathlib.Path, journals: list[bytes]) -> int:
    (root / "charts").mkdir(parents=True)
    (root / "reports").mkdir()
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
    count = 0
    for i in range(7000):
        (root / f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}_{i:05d}_Journal.md").write_bytes(journals[i % len(journals)])
        count += 1
    for i in range(2000):
        (root / "charts" / f"GC_4H_2024-{1 + i % 12:02d}-{1 + i % 28:02d}_{i:05d}.png").write_bytes(png)
        count += 1
    for i in range(1000):
        (root / "reports" / f"weekly_2024-{1 + i % 12:02d}-{1 + i % 28:02d}_{i:05d}.md").write_bytes(
            journals[(i * 7) % len(journals)])
        count += 1
    return count


def py_ingest_pass(root: pathlib.Path) -> int:
    """Discovery, classification, reading, parsing and hashing in Python."""
    files = [e.path for e in os.scandir(root) if e.name.endswith(".md") and "Journal" in e.name]
    files += [e.path for e in os.scandir(root / "charts") if e.name.endswith(".png")]
    files += [e.path for e in os.scandir(root / "reports") if e.name.endswith(".md")]
    records = []
    for path in files:
        name = os.path.basename(path).lower()
        if "journal" in name or not name.endswith(".png"):
            with open(path, "rb") as f:
                content = f.read()
            doc = py_parse(content)
            records.append({"source_file": path, "content_hash": hashlib.sha256(content).hexdigest(),
                            "bias": doc["bias"], "created_at": time.time_ns() // 1_000_000})
        else:
            stem = os.path.basename(path).rsplit(".", 1)[0]
            records.append({"source_file": path, "asset": stem, "created_at": time.time_ns() // 1_000_000})
    return len(records)


def run_exe(exe: pathlib.Path, *args) -> dict:
    out = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=str(ROOT / "build" / "release" / "bench" / "ingest_bench"))
    args = parser.parse_args()
    exe = pathlib.Path(args.exe)
    if not exe.exists():
        print(f"missing {exe}: build the release tree first (./dev bench does)", file=sys.stderr)
        return 1
    print("command: .venv/bin/python bench/ingest_bench.py --exe", exe)
    journals = example_journals()
    work = pathlib.Path(tempfile.mkdtemp(prefix="zel_ingest_bench_"))
    try:
        docs = {"journal 100 KB": (make_journal_100k(journals), 50),
                "summary 20 MB": (make_big_summary_doc(), 5)}
        print(f"{'parse_markdown':<16}{'bytes':>10}{'zel MB/s':>11}{'re MB/s':>11}{'ratio':>8}")
        for label, (text, repeats) in docs.items():
            path = work / (label.replace(" ", "_") + ".md")
            path.write_bytes(text)
            ours = run_exe(exe, "parse", path, repeats)["median_s"]
            peer = median_time(repeats, lambda: py_parse(text))
            mb = len(text) / 1e6
            print(f"{label:<16}{len(text):>10}{mb / ours:>11.1f}{mb / peer:>11.1f}{peer / ours:>8.2f}")
        small = work / "journal_100_KB.md"
        std_regex = run_exe(exe, "regex", small, 20)["median_s"]
        ours = run_exe(exe, "parse", small, 50)["median_s"]
        print(f"std::regex (ECMAScript) on the 100 KB journal: {small.stat().st_size / 1e6 / std_regex:.1f} MB/s,"
              f" {std_regex / ours:.1f}x slower than parse_markdown (C++ baseline, same run)")

        archive = work / "archive"
        count = make_archive(archive, journals)
        stats = run_exe(exe, "ingest", archive, 3)
        peer = median_time(3, lambda: py_ingest_pass(archive))
        print(f"ingest over {count} files ({stats['errors']} failed at the database add, as expected without encoders)")
        print(f"  discovery only: {count / stats['discover_median_s']:,.0f} files/s")
        print(f"  whole pass: zel {count / stats['ingest_median_s']:,.0f} files/s,"
              f" Python peer {count / peer:,.0f} files/s, ratio {peer / stats['ingest_median_s']:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
