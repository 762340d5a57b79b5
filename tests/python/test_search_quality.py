"""The neighbour selection, complete filters and rebuild_index, as a Python caller meets them."""
import json

import numpy as np
import pytest

import zovur
from conftest import DIM, make_db, metadata


def fill(db, n, seed=3):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, DIM)).astype(np.float32)
    biases = ["BULLISH", "BEARISH", "NEUTRAL"]
    for i, v in enumerate(vectors):
        db.add_vector(v, metadata(date=f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}", bias=biases[i % 7 % 3]))
    return vectors


def test_diverse_selection_is_kept_in_the_config(tmp_path):
    config = zovur.DatabaseConfig()
    assert config.neighbor_selection == zovur.NeighborSelection.Nearest
    config.path = tmp_path / "db"
    config.dimension = DIM
    config.neighbor_selection = zovur.Diverse
    db = zovur.VectorDatabase(config)
    db.init()
    fill(db, 50)
    assert json.loads((tmp_path / "db" / "config.json").read_text())["neighbor_selection"] == "diverse"
    del db
    again = zovur.open_database(tmp_path / "db")
    assert again.config().neighbor_selection == zovur.Diverse
    assert len(again) == 50


def test_complete_filters_return_every_match_they_should(db):
    vectors = fill(db, 300)
    query = vectors[0]
    options = zovur.QueryOptions()
    assert options.complete_filters is False
    options.k, options.bias_filter, options.date_from, options.date_to = 10, "NEUTRAL", "2024-03-01", "2024-04-30"
    options.complete_filters = True
    hits = db.query_vector(query, options)
    matches = [i + 1 for i in range(300)
               if ["BULLISH", "BEARISH", "NEUTRAL"][i % 7 % 3] == "NEUTRAL" and i % 12 in (2, 3)]
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    cosine = unit @ unit[0]  # the database's metric
    truth = sorted(matches, key=lambda id_: (-cosine[id_ - 1], id_))[:10]
    assert [h.id for h in hits] == truth
    assert all(h.metadata.bias == "NEUTRAL" for h in hits)


def test_rebuild_index_moves_a_database_to_diverse(tmp_path):
    db = make_db(tmp_path / "db")
    vectors = fill(db, 200)
    for id_ in range(1, 201, 2):
        db.remove(id_)
    assert "neighbor_selection" not in json.loads((tmp_path / "db" / "config.json").read_text())
    db.config().neighbor_selection = zovur.Diverse
    db.rebuild_index()
    assert json.loads((tmp_path / "db" / "config.json").read_text())["neighbor_selection"] == "diverse"
    assert len(db) == 100
    for id_ in range(2, 201, 10):
        assert db.query_vector(vectors[id_ - 1])[0].id == id_


def test_rebuild_index_moves_a_database_in_and_out_of_quantized_search(tmp_path):
    db = make_db(tmp_path / "db")
    vectors = fill(db, 200)
    assert db.config().quantization == zovur.Quantization.Float
    db.config().quantization = zovur.Quantization.Int8
    db.rebuild_index()
    assert json.loads((tmp_path / "db" / "config.json").read_text())["quantization"] == "int8"
    del db
    again = zovur.open_database(tmp_path / "db")
    assert again.config().quantization == zovur.Quantization.Int8
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    for id_ in range(1, 201, 10):
        hit = again.query_vector(vectors[id_ - 1])[0]
        assert hit.id == id_
        assert abs(hit.score - float(unit[id_ - 1] @ unit[id_ - 1])) < 1e-5  # scored on the floats
    again.config().quantization = zovur.Quantization.Float
    again.rebuild_index()
    assert "quantization" not in json.loads((tmp_path / "db" / "config.json").read_text())


def test_rebuild_index_keeps_the_floats_at_half_precision_or_none(tmp_path):
    db = make_db(tmp_path / "db")
    vectors = fill(db, 200)
    # A vectors file would keep the floats whole: the forms need the index alone.
    with pytest.raises(zovur.InvalidArgumentError):
        db.rebuild_index(quantization=zovur.Quantization.Int8, rerank_floats=zovur.RerankFloats.Float16)
    assert db.config().rerank_floats == zovur.RerankFloats.Float32
    for form, name in ((zovur.RerankFloats.Float16, "float16"), (zovur.RerankFloats.Omitted, "none")):
        db.rebuild_index(quantization=zovur.Quantization.Int8, storage_layout=zovur.StorageLayout.IndexOnly,
                         rerank_floats=form)
        assert json.loads((tmp_path / "db" / "config.json").read_text())["rerank_floats"] == name
        del db
        db = zovur.open_database(tmp_path / "db")
        assert db.config().rerank_floats == form
        for id_ in range(1, 201, 10):
            assert db.query_vector(vectors[id_ - 1])[0].id == id_
    db.rebuild_index(rerank_floats=zovur.RerankFloats.Float32)
    assert "rerank_floats" not in json.loads((tmp_path / "db" / "config.json").read_text())
