"""VectorDatabase.to_arrow, add_arrow and add_parquet; pyarrow is optional."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import zovur
from conftest import DIM, make_db, metadata

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


@pytest.fixture
def filled(tmp_path):
    db = make_db(tmp_path / "src")
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((5, DIM)).astype(np.float32)
    records = [
        metadata(type=zovur.Journal, date="2024-06-03", source_file="a.md", asset="XAUUSD", bias="BULLISH",
                 gold_price=2345.5, vix=13.25),
        metadata(type=zovur.Chart, date="2024-06-04", source_file="b.png"),
        metadata(type=zovur.WeeklyRundown, date="2024-06-05", bias="NEUTRAL", yield_10y=4.42, dxy=104.5),
        metadata(type=zovur.Journal, date="2024-06-06", asset="Gold \u2013 spot", gsr=80.25, silver_price=29.1),
        metadata(type=zovur.Unknown, date="", content_hash="ab" * 32, created_at=-5, updated_at=2**40),
    ]
    ids = [db.add_vector(v, md) for v, md in zip(vectors, records)]
    db.remove(ids[1])  # a removed record is not exported
    return db, vectors, ids


def fields(md):
    return {name: getattr(md, name) for name in
            ("type", "date", "source_file", "asset", "bias", "gold_price", "silver_price", "gsr", "dxy", "vix",
             "yield_10y", "content_hash", "created_at", "updated_at")}


def test_export_columns_and_round_trip(filled, tmp_path):
    db, vectors, ids = filled
    table = db.to_arrow()
    assert table.column_names[:2] == ["id", "vector"]
    assert set(table.column_names) == {"id", "vector", "type", "date", "source_file", "asset", "bias", "gold_price",
                                       "silver_price", "gsr", "dxy", "vix", "yield_10y", "content_hash",
                                       "created_at", "updated_at"}
    schema = table.schema
    assert schema.field("vector").type == pa.list_(pa.float32(), DIM)
    assert schema.field("id").type == pa.uint64() and schema.field("type").type == pa.uint8()
    assert schema.field("gold_price").type == pa.float32() and schema.field("date").type == pa.string()
    assert schema.field("created_at").type == pa.int64()
    assert table.column("id").to_pylist() == [ids[0], ids[2], ids[3], ids[4]]
    np.testing.assert_array_equal(np.stack(table.column("vector").to_numpy(zero_copy_only=False)),
                                  vectors[[0, 2, 3, 4]])
    assert table.column("gold_price").to_pylist() == [2345.5, None, None, None]
    assert table.column("asset").to_pylist()[2] == "Gold \u2013 spot"

    # Through a Parquet file into another database: new ids, the same records and vectors.
    path = tmp_path / "records.parquet"
    pq.write_table(table, path)
    other = make_db(tmp_path / "dst")
    new_ids = other.add_parquet(path)
    assert new_ids == [1, 2, 3, 4]
    for old, new in zip([ids[0], ids[2], ids[3], ids[4]], new_ids):
        assert fields(other.get_metadata(new)) == fields(db.get_metadata(old))
        np.testing.assert_array_equal(other.get_vector(new), db.get_vector(old))


def test_empty_database_exports_an_empty_table(tmp_path):
    table = make_db(tmp_path / "db").to_arrow()
    assert table.num_rows == 0 and table.schema.field("vector").type == pa.list_(pa.float32(), DIM)


def vectors_column(n, dim=DIM, value_type=pa.float32()):
    return pa.FixedSizeListArray.from_arrays(pa.array(np.ones(n * dim), value_type), dim)


@pytest.mark.parametrize("columns, message", [
    ({"date": pa.array(["2024-01-01"])}, "the table has no 'vector' column"),
    ({"vector": pa.array([[1.0] * DIM])}, "column 'vector' must be a fixed-size list of floats"),
    ({"vector": vectors_column(1, DIM + 1)}, f"column 'vector' holds {DIM + 1} values per row; the database's "
                                             f"dimension is {DIM}"),
    ({"vector": vectors_column(1), "gold": pa.array([1.0])}, "unknown column 'gold'"),
    ({"vector": vectors_column(1), "date": pa.array([20240101])}, "column 'date' must hold strings, not int64"),
    ({"vector": vectors_column(1), "vix": pa.array(["13"])}, "column 'vix' must hold floats, not string"),
    ({"vector": vectors_column(1), "type": pa.array([1.0])}, "column 'type' must hold integers, not double"),
    ({"vector": pa.FixedSizeListArray.from_arrays(pa.array([1.0] * (DIM - 1) + [None], pa.float32()), DIM)},
     "column 'vector' holds a null value inside a vector"),
])
def test_import_checks_the_schema_first(tmp_path, columns, message):
    db = make_db(tmp_path / "db")
    with pytest.raises(ValueError) as caught:
        db.add_arrow(pa.table(columns))
    assert str(caught.value).startswith(message)
    assert len(db) == 0


def test_import_reads_nulls_as_defaults_and_widens_types(tmp_path):
    db = make_db(tmp_path / "db")
    table = pa.table({
        "vector": vectors_column(2, value_type=pa.float64()),
        "type": pa.array([2, None], pa.int32()),
        "date": pa.array(["2024-01-02", None], pa.large_string()),
        "gold_price": pa.array([None, 1.5], pa.float64()),
        "__index_level_0__": pa.array([7, 8]),
    })
    ids = db.add_arrow(table)
    first, second = (db.get_metadata(i) for i in ids)
    assert (first.type, first.date, first.gold_price) == (zovur.CatalystWatchlist, "2024-01-02", None)
    assert (second.type, second.date, second.gold_price) == (zovur.Unknown, "", 1.5)
    assert math.isclose(float(db.get_vector(ids[1]).sum()), DIM)
    with pytest.raises(TypeError, match="add_arrow takes a pyarrow.Table, not dict"):
        db.add_arrow({"vector": []})


def test_a_row_that_cannot_be_stored_stores_none(tmp_path):
    db = make_db(tmp_path / "db")
    values = np.ones((3, DIM), np.float32)
    values[2, 0] = np.nan
    table = pa.table({"vector": pa.FixedSizeListArray.from_arrays(pa.array(values.ravel()), DIM)})
    with pytest.raises(zovur.ZelError, match="Failed at index 2"):
        db.add_arrow(table)
    assert len(db) == 0 and db.all_dates() == []


def test_zovur_needs_no_pyarrow_until_called(tmp_path):
    # pyarrow hidden: importing zovur works, the calls name the extra.
    code = f"""
import sys
sys.modules["pyarrow"] = None
import zovur
config = zovur.DatabaseConfig()
config.path = {str(tmp_path / "db")!r}
config.dimension = 4
db = zovur.VectorDatabase(config)
db.init()
for call in (db.to_arrow, lambda: db.add_parquet("x.parquet")):
    try:
        call()
    except ImportError as error:
        print(error)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["Arrow and Parquet support needs pyarrow: pip install 'zovur[arrow]'"] * 2


def test_command_line_export_writes_the_same_table(filled, tmp_path):
    db, _, _ = filled
    expected = db.to_arrow()
    db.close()
    out = tmp_path / "out.parquet"
    done = subprocess.run([sys.executable, "-m", "zovur", "export", str(tmp_path / "src"), str(out)],
                          capture_output=True, text=True, timeout=120, env={**os.environ, "ZOVUR_NO_ENCODER": "1"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"exported 4 documents to {out}"
    assert pq.read_table(out).equals(expected)
