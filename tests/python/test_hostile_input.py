"""Hostile input at each front-end (the archive object, the command line, the
page): every row must be refused or reported by name, never stored wrong,
printed raw to a terminal or answered with a traceback."""
import contextlib
import io
import os
import subprocess

import numpy as np
import pytest

import zovur
from conftest import SAMPLE, copy_sample
from test_cli import zovur_cmd
from zovur import cli

ESC = "\x1b"
TITLE = f"# Gold {ESC}]0;owned\x07 held and {ESC}[2J cleared\n\nBias: Bearish\n\nThe zanzibar desk stayed flat.\n"
JOURNAL = (SAMPLE / "2024-06-03_Journal.md").read_bytes()
BINARY = np.random.default_rng(33).integers(0, 256, 5000, dtype=np.uint8).tobytes()
LOOP, UNREADABLE, PIPE = "a link to itself", "no permission to list", "a named pipe"
ROOT_USER = os.geteuid() == 0  # root lists any folder

# File (or folder) of the archive, what it holds, the report's field that
# names it, and a word of the message it is listed under.
EDGE_FILES = [
    ("2024-06-05_Journal.md", BINARY, "errors", "not a text file"),
    ("2024-02-30_Journal.md", JOURNAL, "errors", "impossible date"),
    ("9999-99-99_Journal.md", JOURNAL, "errors", "impossible date"),
    ("2024-06-12_Journal.md", PIPE, "errors", "not a regular file"),  # a read would wait for ever
    ("Journal.md", JOURNAL, "undated", ""),
    (f"Journal {ESC}]0;owned\x07.md", JOURNAL, "undated", ""),
    ("2024-06-07_Journal.md", TITLE.encode(), "stored", ""),
    ("2024-06-13_Journal.md", b"\xef\xbb\xbf# Opening bell\n\nGold flat.\n", "stored", ""),  # a byte-order mark
    ("2024-06-10_Journal.md", JOURNAL, "vanished", ""),            # removed while it is encoded
    ("2024-06-11_Journal.md", JOURNAL, "changed_while_read", ""),  # written again meanwhile
    ("charts", LOOP, "errors", "cannot list the folder"),
    *([] if ROOT_USER else [("reports", UNREADABLE, "errors", "cannot list the folder")]),
]
HEADINGS = {"undated": "Stored without a date", "vanished": "Left for the next pass",
            "changed_while_read": "Left for the next pass"}


class RacingEncoder:
    """Vectors of the texts' bytes; while it encodes the archive's files,
    one of them is removed and one written again, as a user might."""

    name = "racing"
    dimension = 16

    def __init__(self, root):
        self.gone, self.edited = root / "2024-06-10_Journal.md", root / "2024-06-11_Journal.md"

    def __call__(self, texts):
        if any("zanzibar" in t for t in texts) and self.gone.exists():
            self.gone.unlink()
            self.edited.write_bytes(JOURNAL + b"\nWritten again.\n")
        rows = [np.frombuffer(t.encode()[:16].ljust(16, b"."), np.uint8).astype(np.float32) for t in texts]
        return np.stack(rows) if rows else np.empty((0, 16), np.float32)


def edge_archive(root):
    copy_sample(root, journals=["2024-06-03"])
    for name, content, _, _ in EDGE_FILES:
        path = root / name
        if content == LOOP:
            path.rmdir()
            path.symlink_to(name)
        elif content == PIPE:
            os.mkfifo(path)
        elif content == UNREADABLE:
            path.chmod(0)
        else:
            path.write_bytes(content)
    return root


@pytest.fixture
def edges(tmp_path):
    root = edge_archive(tmp_path / "archive")
    yield root
    (root / "reports").chmod(0o755)


def check_reported(report, root):
    for name, _, field, word in EDGE_FILES:
        path = str(root / name)
        if field == "errors":
            assert [m for m, files in report.errors.items() if path in files and word in m], (name, report.errors)
        elif field != "stored":
            assert path in getattr(report, field), (name, field)


def test_archive_reports_edge_files_and_stores_the_rest(edges, tmp_path):
    with zovur.Archive(tmp_path / "db", create=True, encoder=RacingEncoder(edges)) as a:
        report = a.ingest(edges)
        check_reported(report, edges)
        stored = {d.path.name: d for d in a.documents()}
        assert set(stored) == {"2024-06-03_Journal.md", "Journal.md", f"Journal {ESC}]0;owned\x07.md",
                               "2024-06-07_Journal.md", "2024-06-13_Journal.md"}
        bom = stored["2024-06-13_Journal.md"]
        assert bom.title == "Opening bell" and a.file(bom.id).startswith(b"\xef\xbb\xbf")  # served as written
        assert stored["Journal.md"].record.date == "" and stored["2024-06-03_Journal.md"].record.date == "2024-06-03"
        assert report.changed() and a.ingest(edges).added["journal"] == 1  # what was left, stored next pass
        du = int(subprocess.run(["du", "-s", "-B1", str(tmp_path / "db")], capture_output=True, text=True,
                                check=True).stdout.split()[0])
        assert 0 < a.stats().bytes_on_disk <= du  # blocks used, not the files' reserved sizes


ARGUMENTS = [
    # a call on a reader of the edge archive's database (and a scratch directory), what it raises, a word of it
    (lambda a, tmp: a.search(f"gold {chr(0xd800)}"), ValueError, "lone surrogate"),
    (lambda a, tmp: a.search("gold", one_per_date="no"), TypeError, "one_per_date"),
    (lambda a, tmp: a.search("gold", date_from="2024-02-30"), zovur.FilterError, "date_from"),
    (lambda a, tmp: a.search("gold", bias=3), zovur.FilterError, "bias"),
    (lambda a, tmp: a.document("1"), TypeError, "'1'"),
    (lambda a, tmp: a.similar("9999-99-99"), ValueError, "9999-99-99"),
    (lambda a, tmp: a.similar("2024-06-20"), zovur.NotInArchive, "no journal dated 2024-06-20"),
    (lambda a, tmp: a.export("/nope/x.jsonl"), zovur.ArchiveError, "/nope/x.jsonl"),
    (lambda a, tmp: zovur.Archive(tmp / "no" / "parent" / "db", create=True), zovur.ArchiveError, "no/parent"),
    (lambda a, tmp: zovur.Archive(tmp / "loop"), zovur.ArchiveError, "loop"),
    (lambda a, tmp: ingest_into(tmp / "w", workers=10**6), ValueError, "at most"),
    (lambda a, tmp: zovur.PassageSettings(max_bytes="250"), TypeError, "max_bytes"),
]


def ingest_into(db, **options):
    with zovur.Archive(db, create=True, encoder=None) as writer:
        return writer.ingest(SAMPLE, **options)


@pytest.fixture(scope="module")
def edge_db(tmp_path_factory):
    """The edge archive stored by `zovur ingest` (run in this process, with
    the racing encoder), its database and what the command printed."""
    base = tmp_path_factory.mktemp("edges")
    root = edge_archive(base / "archive")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(cli, "encoder_choice", lambda args: RacingEncoder(root))
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = cli.main(["ingest", str(root), "--db", str(base / "db")])
    (root / "reports").chmod(0o755)
    return root, base / "db", code, out.getvalue() + err.getvalue()


@pytest.mark.parametrize("call, raised, word", ARGUMENTS)
def test_archive_refuses_hostile_arguments_by_name(edge_db, tmp_path, call, raised, word):
    (tmp_path / "loop").symlink_to("loop")
    with zovur.Archive(edge_db[1], encoder=None) as a, pytest.raises(raised) as info:
        call(a, tmp_path)
    assert word in str(info.value) and "incompatible function arguments" not in str(info.value)


def section(printed, heading):
    """The lines listed under the first line holding `heading`."""
    lines = printed.splitlines()
    start = next(i for i, line in enumerate(lines) if heading in line)
    return lines[start + 1:lines.index("", start) if "" in lines[start:] else None]


def test_command_line_ingest_lists_every_edge_file_escaped(edge_db):
    root, _, code, printed = edge_db
    assert code == 1 and ESC not in printed and "\x07" not in printed, printed
    for name, _, field, word in EDGE_FILES:
        if field != "stored":
            assert f"  {cli.shown(name)}" in section(printed, HEADINGS.get(field, word)), (name, printed)


COMMANDS = [
    # arguments (given the archive, its database and a scratch directory), exit code, words of the output
    (lambda a, db, tmp: ["search", db, "cleared"], 0, ["\\x1b]0;owned\\x07", "\\x1b[2J"]),
    (lambda a, db, tmp: ["search", db, "cleared", "--json"], 0, ["\\u001b]0;owned\\u0007"]),
    (lambda a, db, tmp: ["search", db, "~2,400 support held"], 0, []),
    (lambda a, db, tmp: ["search", db, "gold", "--to", "2024-02-30"], 2, ["argument --to: not a date"]),
    (lambda a, db, tmp: ["ingest", a, "--db", tmp / "no" / "parent" / "db"], 1, ["no/parent"]),
    (lambda a, db, tmp: ["ingest", a, "--db", tmp / "db", "--workers", 10**6], 2, ["argument --workers", "at most"]),
    (lambda a, db, tmp: ["export", db, "/nope/x.jsonl"], 1, ["/nope/x.jsonl"]),
    (lambda a, db, tmp: ["stats", tmp / "loop"], 2, ["loop"]),
    (lambda a, db, tmp: ["similar", db, "2024-02-30"], 2, ["not a date"]),
]


@pytest.mark.parametrize("args, code, words", COMMANDS)
def test_command_line_refuses_and_escapes(edge_db, tmp_path, args, code, words):
    root, db, _, _ = edge_db
    (tmp_path / "loop").symlink_to("loop")
    done = zovur_cmd(*args(root, db, tmp_path))
    printed = done.stdout + done.stderr
    assert done.returncode == code, printed
    assert "Traceback" not in printed and ESC not in printed and "\x07" not in printed, printed
    for word in words:
        assert word in printed, printed


REQUESTS = [
    # the address, its status, the parameter an error names
    ("/api/search?q=cleared", 200, None),
    ("/api/search?q=~2,400%20support%20held", 200, None),
    ("/api/search?q=/ES%20futures", 200, None),
    ("/api/search?q=../../etc/passwd", 200, None),
    ("/api/timeline?q=~gold", 200, None),
    ("/api/search?q=gold&q=silver", 400, "q"),
    ("/api/search?q=gold&k=3&k=4", 400, "k"),
    ("/api/search?q=gold&date_from=2024-02-30", 400, "date_from"),
    ("/api/timeline?date_to=9999-99-99", 400, "date_to"),
    ("/api/similar?date=2024-02-30", 400, "date"),
    ("/api/search?q=gold&asset=~/notes", 400, "asset"),
    ("/api/search?q=gold&one_per_date=maybe", 400, "one_per_date"),
]


@pytest.mark.parametrize("path, status, parameter", REQUESTS)
def test_page_takes_questions_as_typed_and_refuses_the_rest(edge_db, path, status, parameter):
    pytest.importorskip("fastapi")
    pytest.importorskip("httpx")
    from fastapi.testclient import TestClient

    from zovur.serve import create_app
    with TestClient(create_app(edge_db[1], encoder=None)) as client:
        response = client.get(path)
    assert response.status_code == status, response.text[:300]
    assert ESC.encode() not in response.content  # JSON carries it escaped
    if status == 200:
        hits = response.json()["hits"] if "search" in path else []
        assert "cleared" not in path or f"{ESC}[2J" in hits[0]["title"]  # as it was written, escaped only by JSON
    else:
        error = response.json()["error"]
        assert error["parameter"] == parameter and parameter in error["message"], error
