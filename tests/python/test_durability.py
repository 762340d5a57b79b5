"""Closing, context managers, read-only opening, the one-writer lock and
readers beside the writer, as a Python user meets them."""
import gc
import subprocess
import sys
import threading

import numpy as np
import pytest

import zovur
from conftest import DIM, make_db, metadata

def test_with_block_commits_and_releases(tmp_path):
    path = tmp_path / "db"
    with make_db(path) as db:
        first = db.add_vector(np.ones(DIM, np.float32), metadata(date="2024-06-03"))
    assert not db.is_ready()
    with pytest.raises(zovur.ZelError, match="^Database not initialized$"):
        db.add_vector(np.ones(DIM, np.float32), metadata())
    db.close()  # closing again does nothing
    with zovur.open_database(path) as reopened:
        assert len(reopened) == 1 and reopened.get_metadata(first).date == "2024-06-03"
        reopened.close()


def test_read_only_database_answers_and_refuses_every_write(tmp_path):
    path = tmp_path / "db"
    with make_db(path) as db:
        db.add_vector(np.ones(DIM, np.float32), metadata(date="2024-06-03"))
    before = {p.name: p.read_bytes() for p in path.iterdir() if p.is_file()}
    with zovur.open_database(path, read_only=True) as db:
        assert len(db) == 1 and db.all_dates() == ["2024-06-03"]
        assert db.query_vector(np.ones(DIM, np.float32))[0].id == 1
        for write in [
            lambda: db.add_vector(np.ones(DIM, np.float32), metadata()),
            lambda: db.update_metadata(1, metadata()),
            lambda: db.remove(1),
            lambda: db.remove_by_date("2024-06-03"),
            lambda: db.sync(),
            lambda: db.compact(),
        ]:
            with pytest.raises(zovur.ZelError, match="^Database is open read-only$"):
                write()
    assert {p.name: p.read_bytes() for p in path.iterdir() if p.is_file()} == before


def test_one_writer_and_any_readers_in_and_across_processes(tmp_path):
    path = tmp_path / "db"
    writer = make_db(path)
    first = writer.add_vector(np.ones(DIM, np.float32), metadata(date="2024-06-03"))
    writer.sync()
    with pytest.raises(zovur.ZelError, match="^Database is already open for writing in this process$"):
        zovur.open_database(path)
    script = f"import zovur; db = zovur.open_database({str(path)!r}{{}}); print(len(db))"
    run = subprocess.run([sys.executable, "-c", script.format("")], capture_output=True, text=True)
    assert run.returncode != 0 and "Database is locked by another process" in run.stderr
    run = subprocess.run([sys.executable, "-c", script.format(", read_only=True")], capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout == "1\n", run.stderr

    reader = zovur.open_database(path, read_only=True)
    follower = zovur.open_database(path, read_only=True, refresh_before_query=True)
    second = writer.add_vector(np.arange(DIM, dtype=np.float32), metadata(date="2024-06-04"))
    writer.sync()
    assert len(reader) == 1 and reader.get_metadata(second) is None, "a reader keeps its commit"
    assert follower.query_vector(np.arange(DIM, dtype=np.float32))[0].id == second
    assert reader.refresh() is True and len(reader) == 2 and reader.refresh() is False
    assert writer.refresh() is False
    assert reader.get_metadata(first).date == "2024-06-03"

    # A second writer can wait for the first to close.
    closer = threading.Timer(0.2, writer.close)
    closer.start()
    zovur.open_database(path, lock_timeout=30).close()
    closer.join()
    for bad in (-1.0, float("nan"), 1e12):
        with pytest.raises(ValueError, match="^lock_timeout must be from 0 to 4294967 seconds$"):
            zovur.open_database(path, lock_timeout=bad)


def test_failed_close_raises_and_can_be_retried(tmp_path, capfd):
    path = tmp_path / "db"
    db = make_db(path)
    db.add_vector(np.ones(DIM, np.float32), metadata(date="2024-06-03"))
    path.rename(tmp_path / "away")
    with pytest.raises(zovur.ZelError) as failed:
        db.close()
    assert failed.value.code == zovur.ErrorCode.IoError
    assert db.is_ready()
    (tmp_path / "away").rename(path)
    db.close()
    assert len(zovur.open_database(path, read_only=True)) == 1

    # Dropping a database whose sync fails cannot raise: it logs instead.
    db = zovur.open_database(path)
    db.add_vector(np.ones(DIM, np.float32), metadata(date="2024-06-04"))
    path.rename(tmp_path / "away")
    del db
    gc.collect()
    assert "[ERROR]" in capfd.readouterr().err
    assert len(zovur.open_database(tmp_path / "away", read_only=True)) == 1
