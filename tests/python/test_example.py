"""The main job (examples/quickstart.py) end to end, and how it meets bad input."""
import pathlib
import subprocess
import sys

import pytest

import zovur

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "quickstart.py"

JOURNAL = """# Daily Journal: {date}

Gold: $2,345.50 | Silver: $29.10 | GSR: 80.6 | DXY: 104.25 | VIX: 13.2 | 10Y: 4.42%
Bias: Bearish

## Summary

Hawkish Fed speakers pushed out rate cuts and gold slipped.
"""


def run(tmp_path, *args):
    done = subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert "Traceback" not in done.stderr, done.stderr
    return done.returncode, done.stdout


def test_sample_archive_end_to_end(tmp_path):
    db_path = tmp_path / "db"
    code, out = run(tmp_path, "--db", db_path)
    assert code == 0, out
    assert "60 journals, 13 reports, 6 charts" in out
    # The built-in encoder, or the labelled fallback when the "embed" extra is missing.
    assert "Text encoder: all-MiniLM-L6-v2 (384 d, ONNX Runtime, projected to 512 d)" in out or "FALLBACK" in out
    assert "Ingest: 60 journals, 13 reports and 6 charts stored in" in out
    assert "Stored 79 documents in" in out
    assert "All 36 questions of questions.json" in out
    assert "answers unchanged" in out
    with zovur.Archive(db_path) as archive:
        assert len(archive) == 79 and archive.stats().by_type["journal"] == 60
        legacy = next(m for m in archive.db.find_by_date("2024-05-20") if m.type == zovur.Journal)
        assert legacy.bias and legacy.gold_price and len(legacy.content_hash) == 64
    assert (db_path / "models" / "projection.bin").is_file() or "FALLBACK" in out

    # A second run finds its own database and rebuilds it.
    small = make_archive(tmp_path / "small", journals=[("2024-06-03_Journal.md", JOURNAL.format(date="3 June").encode())])
    code, out = run(tmp_path, "--archive", small, "--db", db_path)
    assert code == 0 and "already holds a database: replacing it" in out


def make_archive(root, journals=(), reports=(), directories=()):
    (root / "reports").mkdir(parents=True)
    for name, body in journals:
        (root / name).write_bytes(body)
    for name, body in reports:
        (root / "reports" / name).write_bytes(body)
    for name in directories:
        (root / name).mkdir()
    return root


@pytest.mark.parametrize("setup, code, line", [
    (lambda tmp: tmp / "nowhere", 1, "error: archive not found: "),
    (lambda tmp: make_archive(tmp / "empty"), 1, "error: no documents in "),
    (lambda tmp: make_archive(tmp / "a", directories=["2024-06-03_Journal.md"]), 1,
     "error: none of the documents could be read"),
])
def test_unusable_archive_stops_in_one_line(tmp_path, setup, code, line):
    got, out = run(tmp_path, "--archive", setup(tmp_path), "--db", tmp_path / "db")
    assert got == code
    assert any(l.startswith(line) for l in out.splitlines()), out
    assert not (tmp_path / "db" / "config.json").exists()


def test_bad_documents_are_reported_and_the_job_goes_on(tmp_path):
    archive = make_archive(
        tmp_path / "a",
        journals=[("2024-06-03_Journal.md", JOURNAL.format(date="3 June").encode()),
                  ("2024-06-04_Journal.md", b""),
                  ("2024-06-05_Journal.md", JOURNAL.format(date="5 June \u00e9t\u00e9").encode("cp1252")),
                  ("2024-06-07_Journal.md", b"# a . b\n")],
        reports=[("Weekly_Rundown_2024-06-07.md", b"# Weekly\n\nGold rallied, silver followed.\n")],
        directories=["2024-06-06_Journal.md"])
    code, out = run(tmp_path, "--archive", archive, "--db", tmp_path / "db")
    assert code == 0, out
    for line in ["not stored: 2024-06-06_Journal.md: Is a directory",
                 "note: 2024-06-04_Journal.md has no text",
                 "note: 2024-06-05_Journal.md is not UTF-8",
                 "2024-06-07_Journal.md: stored without words to search by"]:
        assert line in out, (line, out)
    assert "Stored 5 documents in" in out and "answers unchanged" in out


def test_fallback_without_the_extra(tmp_path):
    archive = make_archive(tmp_path / "a", journals=[("2024-06-03_Journal.md", JOURNAL.format(date="3 June").encode())],
                           reports=[("Weekly_Rundown_2024-06-07.md", b"# Weekly\n\nGold rallied, silver followed.\n")])
    hide_extra = ("import runpy, sys\n"
                  "sys.modules['onnxruntime'] = None\n"
                  f"sys.argv = ['quickstart.py', '--archive', {str(archive)!r}, '--db', {str(tmp_path / 'db')!r}]\n"
                  f"runpy.run_path({str(SCRIPT)!r}, run_name='__main__')\n")
    done = subprocess.run([sys.executable, "-c", hide_extra], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stdout + done.stderr
    assert 'FALLBACK: SentenceEncoder needs the "embed" extra: pip install "zovur[embed]"' in done.stdout
    assert "Text encoder: stand-in encoder (FALLBACK, hashed keywords)" in done.stdout
    assert "Stored 2 documents in" in done.stdout and "answers unchanged" in done.stdout


@pytest.mark.parametrize("make, target, line", [
    (lambda p: (p.mkdir(), (p / "notes.txt").write_text("mine")), "precious",
     "error: {target} exists and is not a Zelbase database; choose another --db"),
    (lambda p: p.write_text("a file"), "precious",
     "error: {target} exists and is not a Zelbase database; choose another --db"),
    (lambda p: p.write_text("a file"), "precious/db", "error: cannot create {parent}: "),
])
def test_refuses_to_replace_what_is_not_a_database(tmp_path, make, target, line):
    make(tmp_path / "precious")
    target = tmp_path / target
    before = sorted(x.name for x in tmp_path.rglob("*"))
    code, out = run(tmp_path, "--db", target)
    assert code == 1
    assert out.startswith(line.format(target=target, parent=target.parent)) and out.count("\n") == 1, out
    assert sorted(x.name for x in tmp_path.rglob("*")) == before
