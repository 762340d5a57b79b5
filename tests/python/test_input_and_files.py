"""Input the library refuses (non-finite vectors) and files it reads back
exactly or refuses (BM25 texts with backslashes, checksummed files)."""
import numpy as np
import pytest

import zovur
from conftest import DIM

NON_FINITE = "has NaN or infinite components, or a norm too large for 32-bit floats"


def vector_with(value):
    v = np.ones(DIM, np.float32)
    v[3] = value
    return v


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf, 1e38])
def test_non_finite_vectors_and_queries_are_refused(db, value):
    with pytest.raises(zovur.InvalidArgumentError, match="^Vector " + NON_FINITE):
        db.add_vector(vector_with(value), zovur.Metadata())
    with pytest.raises(zovur.InvalidArgumentError, match="^Query " + NON_FINITE):
        db.query_vector(vector_with(value))
    assert len(db) == 0
    assert db.add_vector(np.ones(DIM, np.float32), zovur.Metadata()) == 1  # no id was consumed

    index = zovur.FlatIndex(DIM, zovur.L2)
    index.add(1, np.ones(DIM, np.float32))
    with pytest.raises(zovur.InvalidArgumentError, match="^Vector " + NON_FINITE):
        index.add(2, vector_with(value))
    with pytest.raises(zovur.InvalidArgumentError, match="^Query " + NON_FINITE):
        index.search(vector_with(value))
    assert len(index) == 1


def test_bm25_text_with_backslashes_survives_a_file(tmp_path):
    engine = zovur.BM25Engine()
    engine.add_document(1, "C:\\new\\nfp report")
    engine.add_document(2, "plain gold text")
    engine.save(tmp_path / "engine.bm25")
    loaded = zovur.BM25Engine.load(tmp_path / "engine.bm25")
    assert [r.id for r in loaded.search("nfp")] == [1]


@pytest.mark.parametrize("kind", ["flat", "bm25"])
def test_checksummed_files_refuse_a_flipped_byte(tmp_path, kind):
    path = tmp_path / "file"
    if kind == "flat":
        item = zovur.FlatIndex(DIM)
        item.add(7, np.arange(DIM, dtype=np.float32))
        load = zovur.FlatIndex.load
    else:
        item = zovur.BM25Engine()
        item.add_document(7, "gold rallied")
        load = zovur.BM25Engine.load
    item.save(path, checksum=True)
    load(path)
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x04
    path.write_bytes(bytes(data))
    with pytest.raises(zovur.ZelError, match="^Invalid (BM25 engine )?file format"):
        load(path)
