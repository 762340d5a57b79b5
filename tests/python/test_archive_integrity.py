"""An archive's integrity: its texts, words, vectors and settings in one
commit, whatever fails and whenever.

Faults are injected through the database's file-system seam
(zovur.FaultInjector): a writer killed at each step of a commit, a reader
opened while a commit crawls, a disk that fills up; damaged files and
hostile paths are made by hand. Every document here carries a word of its
own ("zq..."), so "found by its words" is one search.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zovur
from conftest import SAMPLE

FIXTURE = pathlib.Path(__file__).resolve().parent / "fixtures" / "archive_v1"
MARKERS = {"2024-06-03_Journal.md": "zqalpha", "2024-06-04_Journal.md": "zqbravo",
           "Weekly_Rundown_2024-06-21.md": "zqcharlie", "2024-06-05_Journal.md": "zqdelta",
           "2024-06-06_Journal.md": "zqecho", "2024-06-07_Journal.md": "zqfoxtrot"}


def journal(day, marker, extra=b""):
    return (f"# Daily Journal: {day}\nGold: $2,347.10\nBias: Bullish\n\n## Summary\n"
            f"The {marker} desk saw gold firm into the close.\n").encode() + extra


def make_archive(root):
    """Journals (one not valid UTF-8), a report and a chart."""
    (root / "reports").mkdir(parents=True)
    (root / "charts").mkdir()
    (root / "2024-06-03_Journal.md").write_bytes(journal("3 June 2024", "zqalpha"))
    (root / "2024-06-04_Journal.md").write_bytes(journal("4 June 2024", "zqbravo", b"M\xfcller \xff zqbravo\n"))
    (root / "2024-06-05_Journal.md").write_bytes(journal("5 June 2024", "zqdelta"))
    (root / "2024-06-06_Journal.md").write_bytes(journal("6 June 2024", "zqecho"))
    (root / "reports" / "Weekly_Rundown_2024-06-21.md").write_text(
        "# Weekly Rundown\n\n" + "Silver lagged gold all week. " * 30 + "\n\nThe zqcharlie refinery restarted.\n")
    shutil.copy(SAMPLE / "charts" / "GC_4H_2024-06-03.png", root / "charts")
    return root


def check_every_document(db, *, present):
    """Each document has its text and is found by its own word; `present`:
    the file names whose documents must be there."""
    with zovur.Archive(db, encoder=None) as a:
        names = {d.path.name: d for d in a.documents()}
        assert set(present) <= set(names), sorted(names)
        for name, doc in names.items():
            assert doc.passages and all(isinstance(p, str) for p in doc.passages), name
            if name in MARKERS:
                assert any(MARKERS[name] in p for p in doc.passages), (name, doc.passages)
                hits = a.search(MARKERS[name], k=3, mode="bm25")
                assert hits and hits[0].path.name == name, (name, [h.path.name for h in hits])
        return names


@pytest.fixture
def ingested(tmp_path):
    """An archive ingested once; then 2024-06-05 is deleted (kept with
    remove_missing=False), 2024-06-03 edited and 2024-06-07 added."""
    root = make_archive(tmp_path / "archive")
    db = tmp_path / "db"
    with zovur.Archive(db, create=True, encoder=None) as a:
        a.ingest(root)
    (root / "2024-06-05_Journal.md").unlink()
    with zovur.Archive(db, writable=True, encoder=None) as a:
        a.ingest(root, remove_missing=False)
    (root / "2024-06-03_Journal.md").write_bytes(journal("3 June 2024", "zqalpha", b"Edited: zqgolf.\n"))
    later = time.time_ns() + 10**10  # edited after it was stored
    os.utime(root / "2024-06-03_Journal.md", ns=(later, later))
    (root / "2024-06-07_Journal.md").write_bytes(journal("7 June 2024", "zqfoxtrot"))
    return root, db


WRITER = textwrap.dedent("""
    import sys, zovur
    db, root, keep, exit_at = sys.argv[1], sys.argv[2], sys.argv[3] == "keep", int(sys.argv[4])
    faults = zovur.FaultInjector(exit_at=exit_at)
    with zovur.Archive(db, writable=True, encoder=None, file_system=faults) as a:
        a.ingest(root, remove_missing=not keep)
    print(faults.steps)
""")


def run_writer(db, root, keep, exit_at):
    return subprocess.run([sys.executable, "-c", WRITER, str(db), str(root), "keep" if keep else "drop",
                           str(exit_at)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("keep", [True, False], ids=["keep-missing", "remove-missing"])
def test_a_writer_killed_at_any_step_of_an_ingest_loses_no_document_and_no_word(ingested, tmp_path, keep):
    root, db = ingested
    counted = tmp_path / "counted"
    shutil.copytree(db, counted)
    done = run_writer(counted, root, keep, 0)
    assert done.returncode == 0, done.stderr
    steps = int(done.stdout.split()[-1])
    present = [n for n in MARKERS if n != "2024-06-05_Journal.md" or keep]
    for step in range(1, steps + 1):
        copy = tmp_path / f"kill{step}"
        shutil.copytree(db, copy)
        killed = run_writer(copy, root, keep, step)
        assert killed.returncode == 137, (step, killed.stderr)
        # The commit before (2024-06-07 not in it yet) or the new one, whole.
        names = check_every_document(copy, present=[n for n in present if n != "2024-06-07_Journal.md"])
        assert ("2024-06-05_Journal.md" in names) == (keep or "2024-06-07_Journal.md" not in names)
        again = run_writer(copy, root, keep, 0)
        assert again.returncode == 0, (step, again.stderr)
        check_every_document(copy, present=present)
        assert not [p.name for p in copy.iterdir() if p.name.endswith(".pending") or ".tmp." in p.name]
        shutil.rmtree(copy)


def test_readers_opened_while_a_commit_crawls_see_one_whole_commit(ingested):
    root, db = ingested
    slow = zovur.FaultInjector(pause_on="*", pause_seconds=0.02)
    done = threading.Event()
    errors = []

    def write():
        try:
            with zovur.Archive(db, writable=True, encoder=None, file_system=slow) as a:
                a.ingest(root, remove_missing=False)
        except Exception as error:  # reported by the test below
            errors.append(error)
        finally:
            done.set()

    writer = threading.Thread(target=write)
    writer.start()
    seen = set()
    while not done.is_set():
        names = check_every_document(db, present=["2024-06-04_Journal.md", "2024-06-05_Journal.md"])
        seen.add("2024-06-07_Journal.md" in names)
    writer.join()
    assert not errors
    assert False in seen  # readers ran while the commit was under way
    check_every_document(db, present=list(MARKERS))


FILES = ["texts.bin", "metadata.jsonl", "index.hnsw", "config.json", "archive.json", "MANIFEST"]


@pytest.mark.parametrize("name", FILES)
def test_a_flipped_byte_in_any_archive_file_is_an_error_naming_the_file(ingested, name):
    _, db = ingested
    file = db / name
    stat = file.stat()
    data = bytearray(file.read_bytes())
    data[len(data) // 2] ^= 0x01
    file.write_bytes(bytes(data))
    os.utime(file, ns=(stat.st_atime_ns, stat.st_mtime_ns))  # size and time kept
    with pytest.raises((zovur.ArchiveError, zovur.DamagedError)) as raised:
        with zovur.Archive(db, encoder=None) as a:
            a.search("zqalpha", mode="bm25")
    assert name in str(raised.value)
    cli = subprocess.run([sys.executable, "-m", "zovur", "search", str(db), "zqalpha"], capture_output=True,
                         text=True, timeout=120, env={**os.environ, "ZOVUR_NO_ENCODER": "1"})
    assert cli.returncode != 0 and name in cli.stderr and "Traceback" not in cli.stderr


@pytest.mark.parametrize("room", [0, 300, 2_000, 20_000, 40_000])
def test_a_full_disk_fails_the_ingest_clearly_and_the_next_one_completes(ingested, room):
    """Room for no byte, for a record's line, for its text, for the index."""
    root, db = ingested
    disk = zovur.FaultInjector(space=room)
    # Whatever did not fit is reported, as a file that could not be stored
    # or a commit that failed, and said to be for want of space.
    try:
        with zovur.Archive(db, writable=True, encoder=None, file_system=disk) as a:
            report = a.ingest(root, remove_missing=False)
        failed = " ".join(report.errors)
    except (zovur.ArchiveError, zovur.NoSpaceError) as error:
        failed = str(error)
    assert "No space left on device" in failed or room == 40_000, failed
    check_every_document(db, present=["2024-06-04_Journal.md", "2024-06-05_Journal.md"])
    with zovur.Archive(db, writable=True, encoder=None) as a:
        report = a.ingest(root, remove_missing=False)
    assert report.error_count() == 0
    check_every_document(db, present=list(MARKERS))


def test_files_are_read_only_inside_the_archive_and_as_they_were_stored(tmp_path):
    root = make_archive(tmp_path / "archive")
    outside = tmp_path / "secret.md"
    outside.write_text("# Daily Journal\nzqsecret password\n")
    (root / "2024-06-10_Journal.md").symlink_to(outside)
    (root / "2024-06-11_Journal.md").symlink_to(root / "2024-06-11_Journal.md")  # a loop
    (root / "2024-06-12_Journal.md").symlink_to(root / "2024-06-06_Journal.md")  # inside: fine
    db = tmp_path / "db"
    with zovur.Archive(db, create=True, encoder=None) as a:
        report = a.ingest(root)
    errors = {f for files in report.errors.values() for f in files}
    assert errors == {str(root / "2024-06-10_Journal.md"), str(root / "2024-06-11_Journal.md")}
    with zovur.Archive(db, encoder=None) as a:
        assert not a.search("zqsecret", mode="bm25")
        ids = {d.path.name: d.id for d in a.documents()}
        assert a.file(ids["2024-06-12_Journal.md"]) == (root / "2024-06-06_Journal.md").read_bytes()
        chart = ids["GC_4H_2024-06-03.png"]
        assert a.file(chart) == (root / "charts" / "GC_4H_2024-06-03.png").read_bytes()
        # Swapped after ingest: for a link out of the archive, for other bytes.
        (root / "2024-06-03_Journal.md").unlink()
        (root / "2024-06-03_Journal.md").symlink_to(outside)
        (root / "charts" / "GC_4H_2024-06-03.png").write_bytes(b"not the chart")
        (root / "2024-06-06_Journal.md").write_text("# Daily Journal\nrewritten\n")
        for name, why in [("2024-06-03_Journal.md", "leads out of the archive"),
                          ("GC_4H_2024-06-03.png", "has changed"), ("2024-06-06_Journal.md", "has changed")]:
            with pytest.raises(zovur.ArchiveError, match=why):
                a.file(ids[name])
        # The text is the one stored, never the file's new bytes.
        assert "zqalpha" in a.text(ids["2024-06-03_Journal.md"]) and "zqsecret" not in a.text(
            ids["2024-06-03_Journal.md"])
        assert "zqecho" in a.text(ids["2024-06-06_Journal.md"])


def test_a_database_gone_or_replaced_under_a_follower_raises_and_keeps_its_commit(ingested, tmp_path):
    root, db = ingested
    with zovur.Archive(db, encoder=None, follow=True) as follower:
        before = [h.id for h in follower.search("zqbravo", mode="bm25")]
        moved = tmp_path / "moved"
        db.rename(moved)
        with pytest.raises(zovur.ZelError, match="removed or replaced"):
            follower.search("zqbravo", mode="bm25")
        # Another database made in its place is not a newer commit of this one.
        with zovur.Archive(db, create=True, encoder=None) as other:
            other.ingest(make_archive(tmp_path / "other"))
        with pytest.raises(zovur.ZelError, match="removed or replaced"):
            follower.refresh()
        follower.follow = False
        assert [h.id for h in follower.search("zqbravo", mode="bm25")] == before


def test_a_creation_cut_short_is_completed_by_the_next_ingest(tmp_path):
    root = make_archive(tmp_path / "archive")
    db = tmp_path / "db"
    (db / "models").mkdir(parents=True)
    (db / "LOCK").write_text("")
    (db / "config.json.tmp.999999.0").write_text("{")
    with zovur.Archive(db, create=True, encoder=None) as a:
        a.ingest(root)
    assert not (db / "config.json.tmp.999999.0").exists()
    check_every_document(db, present=["2024-06-03_Journal.md"])
    (tmp_path / "foreign").mkdir()
    (tmp_path / "foreign" / "notes.txt").write_text("mine")
    with pytest.raises(zovur.ArchiveError, match="not empty and not a Zelbase database"):
        zovur.Archive(tmp_path / "foreign", create=True, encoder=None)


def test_an_archive_of_the_older_layout_answers_as_before_and_moves_at_its_next_commit(tmp_path):
    """archive_v1 was made by the code before (fixtures/make_archive_v1.py)."""
    expected = json.loads((FIXTURE / "expected.json").read_text())
    db = tmp_path / "db"
    shutil.copytree(FIXTURE / "db", db)
    with zovur.Archive(db, encoder=None) as a:
        for question, hits in expected.items():
            if question != "documents":
                got = [[h.id, h.title, round(h.score, 5), h.passage.text] for h in a.search(question, k=5)]
                assert got == hits, question
        assert [[d.id, d.title, list(d.passages)] for d in a.documents()] == expected["documents"]
    # Its next commit: the archive's files moved, and the texts of the
    # non-UTF-8 journal and of the document kept without its file come along.
    root = tmp_path / "archive"
    shutil.copytree(FIXTURE / "archive", root)
    with zovur.Archive(db, writable=True, encoder=None) as a:
        report = a.ingest(root, remove_missing=False)
    assert report.error_count() == 0
    assert not (db / "texts.bm25").exists() and not (db / "texts.json").exists()
    manifest = (db / "MANIFEST").read_text()
    assert "file texts.bin " in manifest and "file archive.json " in manifest
    check_every_document(db, present=["2024-06-03_Journal.md", "2024-06-04_Journal.md", "2024-06-05_Journal.md",
                                      "Weekly_Rundown_2024-06-21.md"])


def test_a_real_small_disk_gives_errors_never_a_signal(tmp_path):
    """The command on tmpfs mounts of growing sizes, where mounting is allowed."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)], capture_output=True).returncode:
        pytest.skip("mounting a tmpfs is not permitted here")
    subprocess.run(["umount", str(mount)], check=True)
    env = {**os.environ, "ZOVUR_NO_ENCODER": "1"}
    outcomes = set()
    for kb in (128, 256, 384, 768, 1536, 2048, 3072, 4096):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kb}k", "tmpfs", str(mount)], check=True)
        try:
            run = subprocess.run([sys.executable, "-m", "zovur", "ingest", str(SAMPLE), "--db", str(mount / "db")],
                                 capture_output=True, text=True, env=env, timeout=300)
            assert run.returncode in (0, 1), (kb, run.returncode, run.stderr[-500:])
            if run.returncode == 1:
                assert "No space left on device" in run.stderr and str(mount) in run.stderr, run.stderr[-500:]
            outcomes.add(run.returncode)
        finally:
            subprocess.run(["umount", str(mount)], check=True)
    assert outcomes == {0, 1}
