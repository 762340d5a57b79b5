"""VectorDatabase, BellwetherIngest and the module functions, as a Python caller meets them."""
import gc
import json
import os
import pathlib
import weakref

import numpy as np
import pytest

import zovur
from conftest import DIM, make_db, metadata

TEXT_ENCODING = "Text encoding requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)"
TEXT_QUERY = "Text query requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)"
IMAGE_ENCODING = "Image encoding requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)"
IMAGE_QUERY = "Image query requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)"

BASE = np.arange(DIM, dtype=np.float32) / DIM


def test_fresh_bellwether_db(tmp_path):
    db = zovur.create_bellwether_db(tmp_path / "db")
    assert db.is_ready() and len(db) == db.size() == 0
    assert db.add_vector(np.zeros(512, np.float32), zovur.Metadata()) == 1
    assert db.add_vector([0.5] * 512, zovur.Metadata()) == 2
    assert len(db) == db.size() == 2
    assert zovur.has_llm_support() is False
    config = json.loads((tmp_path / "db" / "config.json").read_text())
    assert config == {"dimension": 512, "hnsw_m": 16, "metric": 0, "version": 1}


# Every accepted form of a vector argument stores the same floats.
VECTOR_FORMS = {
    "float32": lambda: BASE.copy(),
    "float64": lambda: BASE.astype(np.float64),
    "int": lambda: np.arange(DIM),
    "list": lambda: BASE.tolist(),
    "tuple": lambda: tuple(BASE.tolist()),
    "reversed view": lambda: BASE[::-1].copy()[::-1],
    "strided view": lambda: np.repeat(BASE, 2)[::2],
    "big-endian": lambda: BASE.astype(">f4"),
    "read-only": lambda: np.frombuffer(BASE.tobytes(), np.float32),
}


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_vector_forms(db, form):
    given = VECTOR_FORMS[form]()
    id_ = db.add_vector(given, zovur.Metadata())
    stored = db.get_vector(id_)
    assert stored.dtype == np.float32 and stored.shape == (DIM,)
    np.testing.assert_array_equal(stored, np.asarray(given, dtype=np.float32))
    hit = db.query_vector(given)[0]
    assert hit.id == id_


def test_get_vector_is_a_copy(db):
    source = BASE.copy()
    id_ = db.add_vector(source, zovur.Metadata())
    source[:] = 9  # the database took its own copy
    first = db.get_vector(id_)
    first[:] = 7
    np.testing.assert_array_equal(db.get_vector(id_), BASE)
    assert db.get_vector(id_) is not db.get_vector(id_)


BAD_VECTORS = [
    (np.zeros((2, DIM), np.float32), zovur.InvalidArgumentError, "Expected 1D array"),
    (np.zeros((1, 1, DIM)), zovur.InvalidArgumentError, "Expected 1D array"),
    (np.float32(1.0), zovur.InvalidArgumentError, "Expected 1D array"),
    (None, zovur.InvalidArgumentError, "Expected 1D array"),  # NumPy makes a 0-d array of it
    (np.zeros(DIM + 1, np.float32), zovur.ZelError, "Dimension mismatch"),
    (np.zeros(0, np.float32), zovur.ZelError, "Dimension mismatch"),
    ("abc", TypeError, "incompatible function arguments"),
    (["a"] * DIM, TypeError, "incompatible function arguments"),
    ({"x": 1}, TypeError, "incompatible function arguments"),
]


@pytest.mark.parametrize("vector, error, message", BAD_VECTORS)
def test_bad_vectors(db, vector, error, message):
    with pytest.raises(error, match=message) as add:
        db.add_vector(vector, zovur.Metadata())
    with pytest.raises(error) as query:
        db.query_vector(vector)
    if issubclass(error, zovur.ZelError):
        assert type(add.value) is error and type(query.value) is error
        assert str(add.value) == message
        assert str(query.value) == ("Query dimension mismatch" if message == "Dimension mismatch" else message)
    assert len(db) == 0
    assert db.add_vector(BASE, zovur.Metadata()) == 1  # no id was consumed


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.add_vector(BASE, None),
        lambda db: db.add_vector(BASE, zovur.QueryOptions()),
        lambda db: db.query_vector(BASE, None),
        lambda db: db.query_vector(BASE, k=3),
        lambda db: db.get_vector(-1),
        lambda db: db.get_metadata("1"),
        lambda db: db.find_by_type(0),
        lambda db: db.remove(None),
        lambda db: db.export_training_data(None),
        lambda db: zovur.VectorDatabase(None),
        lambda db: zovur.VectorDatabase(),
        lambda db: zovur.BellwetherIngest(None),
        lambda db: zovur.open_database(),
        lambda db: zovur.open_database(None),
    ],
)
def test_wrong_argument_types(db, call):
    with pytest.raises(TypeError):
        call(db)


def test_text_and_image_operations_need_encoders(db, tmp_path):
    md = zovur.Metadata()
    cases = [
        (lambda: db.add_text("gold rallied", md), TEXT_ENCODING),
        (lambda: db.add_text(text="x", type=zovur.Journal, date="2024-01-02"), TEXT_ENCODING),
        (lambda: db.query_text("gold"), TEXT_QUERY),
        (lambda: db.query_text(query="", options=zovur.QueryOptions()), TEXT_QUERY),
        (lambda: db.search("gold", k=3), TEXT_QUERY),
        (lambda: db.add_image(tmp_path / "a.png", md), IMAGE_ENCODING),
        (lambda: db.add_image(path=str(tmp_path / "a.png")), IMAGE_ENCODING),
        (lambda: db.query_image(tmp_path / "a.png"), IMAGE_QUERY),
    ]
    for call, message in cases:
        with pytest.raises(zovur.ZelError) as info:
            call()
        assert str(info.value) == message
    assert len(db) == 0
    assert db.add_vector(BASE, md) == 1


def test_lookups_and_removal(filled_db):
    assert filled_db.get_vector(99) is None and filled_db.get_metadata(99) is None
    assert sorted(m.id for m in filled_db.find_by_date("2024-06-04")) == [2, 3]
    assert sorted(m.id for m in filled_db.find_by_type(zovur.Journal)) == [1, 3]
    assert [m.id for m in filled_db.find_by_asset("A1")] == [2]
    assert filled_db.count_by_type(type=zovur.Journal) == 2
    assert filled_db.count_by_type(zovur.PreMarket) == 0
    assert filled_db.all_dates() == ["2024-06-03", "2024-06-04"]
    with pytest.raises(zovur.NotFoundError, match="^Vector ID not found$"):
        filled_db.remove(99)
    assert filled_db.remove_by_date(date="2024-06-04") == 2
    assert filled_db.remove_by_date("2024-06-04") == 0
    filled_db.remove(id=1)
    assert len(filled_db) == 0 and filled_db.get_metadata(1) is None


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_paths_as_str_and_pathlike(tmp_path, as_path):
    root = tmp_path / "db"
    db = zovur.create_bellwether_db(as_path(root))
    db.add_vector(np.ones(512, np.float32), metadata(date="2024-01-02", source_file="a.md"))
    db.export_training_data(output_path=as_path(tmp_path / "out.jsonl"))
    assert json.loads((tmp_path / "out.jsonl").read_text())["source"] == "a.md"
    del db
    reopened = zovur.open_database(path=as_path(root))
    assert len(reopened) == 1 and reopened.config().path == root


def test_open_database_failures(tmp_path):
    data_only = tmp_path / "data_only"
    data_only.mkdir()
    (data_only / "metadata.jsonl").write_text("")
    for path in (tmp_path / "missing", data_only):
        with pytest.raises(zovur.ZelError) as info:
            zovur.open_database(path)
        assert str(info.value) == "Database not found at path" and info.value.code == zovur.ErrorCode.IoError
    assert not (tmp_path / "missing").exists() and sorted(p.name for p in data_only.iterdir()) == ["metadata.jsonl"]
    # A broken config.json escapes the library as the JSON parser's exception:
    # a plain RuntimeError (no code to carry), never a crash.
    for text in ["{not json", "[1, 2]", '{"dimension": "big"}']:
        broken = tmp_path / "broken"
        broken.mkdir(exist_ok=True)
        (broken / "config.json").write_text(text)
        with pytest.raises(RuntimeError) as info:
            zovur.open_database(broken)
        assert not isinstance(info.value, zovur.ZelError)


def test_export_failure(db, tmp_path):
    with pytest.raises(zovur.ZelError) as info:
        db.export_training_data(tmp_path / "missing" / "out.jsonl")
    assert str(info.value) == "Failed to create output file"


def test_databases_that_are_not_ready(tmp_path):
    """Never initialised, or init failed: every operation raises or answers empty, never crashes."""
    config = zovur.DatabaseConfig()
    config.path = tmp_path / "db"
    config.dimension = DIM
    fresh = zovur.VectorDatabase(config)
    make_db(tmp_path / "other", dimension=4).add_vector([1, 2, 3, 4], zovur.Metadata())
    config.path = tmp_path / "other"  # its vectors file holds dimension 4
    failed = zovur.VectorDatabase(config)
    with pytest.raises(zovur.ZelError, match="^Dimension mismatch: file has 4"):
        failed.init()
    for db in (fresh, failed):
        assert not db.is_ready()
        for call in [
            lambda: db.add_vector(BASE, zovur.Metadata()),
            lambda: db.query_vector(BASE),
            lambda: db.remove(1),
            lambda: db.remove_by_date("2024-01-01"),
            lambda: db.sync(),
            lambda: db.compact(),
            lambda: db.export_training_data(tmp_path / "out.jsonl"),
        ]:
            with pytest.raises(zovur.ZelError, match="^Database not initialized$"):
                call()
        assert (len(db), db.all_dates(), db.find_by_type(zovur.Journal), db.get_vector(1)) == (0, [], [], None)
        db.optimize()
        zovur.BellwetherIngest(db).ingest(zovur.IngestConfig())


def test_reinitialising_an_object_is_ignored(filled_db, tmp_path):
    other = zovur.DatabaseConfig()
    other.path = tmp_path / "elsewhere"
    filled_db.__init__(other)  # a second __init__ must not replace the live database
    assert filled_db.is_ready() and len(filled_db) == 3


def collect():
    gc.collect()
    gc.collect()


def test_ingest_keeps_its_database_alive(tmp_path):
    db = make_db(tmp_path / "db")
    db.add_vector(BASE, zovur.Metadata())
    alive = weakref.ref(db)
    ingest = zovur.BellwetherIngest(db)
    del db
    collect()
    assert alive() is not None
    with pytest.raises(zovur.ZelError, match="^Failed to open journal file$"):
        ingest.ingest_journal(tmp_path / "missing_Journal.md")
    assert ingest.ingest(zovur.IngestConfig()).errors == 0
    assert len(alive()) == 1
    del ingest
    collect()
    assert alive() is None  # and nothing keeps it beyond that


def test_config_keeps_its_database_alive(tmp_path):
    db = make_db(tmp_path / "db")
    alive = weakref.ref(db)
    config = db.config()
    config.hnsw_ef_search = 77  # refers into the database's own copy
    assert db.config().hnsw_ef_search == 77
    del db
    collect()
    assert alive() is not None and config.dimension == DIM
    del config
    collect()
    assert alive() is None


def test_result_metadata_keeps_its_result_alive(filled_db):
    results = filled_db.query_vector(BASE, zovur.QueryOptions())
    md = results[0].metadata
    expected = filled_db.get_metadata(results[0].id)
    del results
    collect()
    filled_db.remove(expected.id)
    del filled_db
    collect()
    assert (md.id, md.date, md.asset) == (expected.id, expected.date, expected.asset)
    assert md.type == expected.type


def test_ingest(tmp_path, db):
    archive = tmp_path / "archive"
    (archive / "charts").mkdir(parents=True)
    (archive / "reports").mkdir()
    (archive / "2024-06-03_Journal.md").write_text("# Journal\nGold $2,345.50 bullish\n")
    (archive / "notes.md").write_text("not a journal")
    (archive / "charts" / "GC_4H_2024-06-04.png").write_bytes(b"\x89PNG")
    (archive / "reports" / "Weekly_Rundown_2024-06-07.md").write_text("# Weekly\n")
    ingest = zovur.BellwetherIngest(db)
    assert repr(ingest.ingest(zovur.IngestConfig())) == "<IngestStats journals=0 charts=0 reports=0 errors=0>"
    config = zovur.IngestConfig()
    config.bellwether_output = archive
    for _ in range(2):  # failed files are never remembered as ingested
        stats = ingest.ingest(config)
        assert (stats.journals_added, stats.charts_added, stats.reports_added, stats.skipped, stats.errors) == (
            0, 0, 0, 0, 3)
        assert stats.error_messages == [  # journals, then charts, then reports
            f"{archive / '2024-06-03_Journal.md'}: {TEXT_ENCODING}",
            f"{archive / 'charts' / 'GC_4H_2024-06-04.png'}: {IMAGE_ENCODING}",
            f"{archive / 'reports' / 'Weekly_Rundown_2024-06-07.md'}: {TEXT_ENCODING}",
        ]
    assert ingest.last_stats().error_messages == stats.error_messages
    config.since_date = "2024-06-05"
    assert ingest.ingest(config).errors == 1
    assert ingest.last_stats().errors == 1
    for call, path, message in [
        (ingest.ingest_journal, archive / "2024-06-03_Journal.md", TEXT_ENCODING),
        (ingest.ingest_report, str(archive / "reports" / "Weekly_Rundown_2024-06-07.md"), TEXT_ENCODING),
        (ingest.ingest_chart, archive / "charts" / "GC_4H_2024-06-04.png", IMAGE_ENCODING),
        (ingest.ingest_report, archive / "missing.md", "Failed to open report file"),
    ]:
        with pytest.raises(zovur.ZelError) as info:
            call(path=path)
        assert str(info.value) == message
    assert len(db) == 0


def test_ingest_of_an_unlistable_root(tmp_path, db):
    config = zovur.IngestConfig()
    config.bellwether_output = tmp_path / "file"
    config.bellwether_output.write_text("")  # exists, but is not a directory
    # The file-system library's error, escaping the listing: a RuntimeError
    # with no code to carry.
    with pytest.raises(RuntimeError) as info:
        zovur.BellwetherIngest(db).ingest(config)
    assert not isinstance(info.value, zovur.ZelError)


def test_non_utf8_paths_come_back_readable(tmp_path, db):
    archive = tmp_path / "archive"
    archive.mkdir()
    name = b"2024-06-03_\xff_Journal.md"
    with open(os.fsencode(archive) + b"/" + name, "w") as f:
        f.write("# J\n")
    config = zovur.IngestConfig()
    config.bellwether_output = archive
    stats = zovur.BellwetherIngest(db).ingest(config)
    assert stats.errors == 1 and "\ufffd_Journal.md: " in stats.error_messages[0]


def test_text_fields_given_bytes(db):
    md = metadata(date=b"2024-\xff", asset=b"XAU")
    assert (md.date, md.asset) == ("2024-\ufffd", "XAU")  # reading never raises
    with pytest.raises(zovur.ZelError, match="^Metadata is not valid UTF-8$"):
        db.add_vector(BASE, md)
    assert len(db) == 0 and db.get_metadata(1) is None
