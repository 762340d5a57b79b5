"""A failed library call raises zovur.ZelError, a RuntimeError carrying the
library's ErrorCode, as the subclass for the kinds of failure a caller
handles on its own."""
import subprocess
import sys

import numpy as np
import pytest

import zovur
from conftest import DIM, make_db, metadata


def locked(tmp_path):
    path = tmp_path / "db"
    make_db(path).close()
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, zovur; db = zovur.open_database(sys.argv[1]); print('open', flush=True); "
         "sys.stdin.read()", str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        zovur.open_database(path)
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


def not_found(tmp_path):
    make_db(tmp_path / "db").remove(7)


def damaged(tmp_path):
    with make_db(tmp_path / "db") as db:
        db.add_vector(np.ones(DIM, np.float32), metadata())
    index = tmp_path / "db" / "index.hnsw"
    data = bytearray(index.read_bytes())
    data[len(data) // 2] ^= 0x01
    index.write_bytes(bytes(data))
    zovur.open_database(tmp_path / "db")


def no_space(tmp_path):
    config = zovur.DatabaseConfig()
    config.path = tmp_path / "db"
    config.dimension = DIM
    config.file_system = zovur.FaultInjector(space=0)
    db = zovur.VectorDatabase(config)
    db.init()
    db.add_vector(np.ones(DIM, np.float32), metadata())
    db.sync()


def invalid_argument(tmp_path):
    make_db(tmp_path / "db").add_vector(np.full(DIM, np.nan, np.float32), metadata())


def not_a_database(tmp_path):
    zovur.open_database(tmp_path / "nothing here")


@pytest.mark.parametrize("case, raised, code", [
    (locked, zovur.LockedError, zovur.ErrorCode.Locked),
    (not_found, zovur.NotFoundError, zovur.ErrorCode.NotFound),
    (damaged, zovur.DamagedError, zovur.ErrorCode.InvalidFormat),
    (no_space, zovur.NoSpaceError, zovur.ErrorCode.NoSpace),
    (invalid_argument, zovur.InvalidArgumentError, zovur.ErrorCode.InvalidArgument),
    (not_a_database, zovur.ZelError, zovur.ErrorCode.IoError),
], ids=lambda x: getattr(x, "__name__", None))
def test_each_error_is_raised_where_it_belongs(tmp_path, case, raised, code):
    with pytest.raises(RuntimeError) as info:
        case(tmp_path)
    assert type(info.value) is raised and isinstance(info.value, zovur.ZelError), repr(info.value)
    assert info.value.code == code
    assert str(info.value) and str(info.value) == info.value.args[0]
