"""The module object, its enumerations and its plain records."""
import math
import pathlib
import pickle

import numpy as np
import pytest

import zovur
from conftest import DIM, metadata

REGISTRATION_ORDER = [
    "__version__", "DistanceMetric", "DocumentType", "Metadata", "QueryOptions", "QueryResult",
    "DatabaseConfig", "IndexStats", "VectorDatabase", "IngestStats", "IngestConfig", "BellwetherIngest",
    "create_bellwether_db", "open_database", "has_llm_support", "BM25Config", "BM25Result", "BM25Engine",
    "FusionMethod", "HybridSearchConfig", "HybridResult", "HybridSearchEngine",
]


def f32(x):
    return float(np.float32(x))


def test_module_identity():
    assert zovur.__version__ == "1.0.0"
    assert zovur.__doc__ == "Zelbase - High-performance vector database for Bellwether"
    names = list(vars(zovur._zovur))
    positions = [names.index(n) for n in REGISTRATION_ORDER]
    assert positions == sorted(positions)
    # Users see these objects as zovur.X; pickle and tracebacks rely on it.
    for name in REGISTRATION_ORDER[1:]:
        assert getattr(zovur, name).__module__ == "zovur", name


ENUMS = {
    zovur.DistanceMetric: {"Cosine": 0, "L2": 1, "DotProduct": 2},
    zovur.DocumentType: {
        "Journal": 0, "Chart": 1, "CatalystWatchlist": 2, "InstitutionalMatrix": 3, "EconomicCalendar": 4,
        "WeeklyRundown": 5, "ThreeMonthReport": 6, "OneYearReport": 7, "MonthlyReport": 8, "PreMarket": 10,
        "Unknown": 11,
    },
    zovur.FusionMethod: {"WeightedSum": 0, "RRF": 1, "CombSUM": 2, "CombMNZ": 3, "Borda": 4},
}


@pytest.mark.parametrize("enum", ENUMS, ids=lambda e: e.__name__)
def test_enumerations(enum):
    members = ENUMS[enum]
    assert {n: int(m) for n, m in enum.__members__.items()} == members
    for name, value in members.items():
        member = getattr(enum, name)
        assert getattr(zovur, name) is member
        assert (member.name, member.value, int(member)) == (name, value, value)
        assert enum(value) == member and hash(enum(value)) == hash(member)
        restored = pickle.loads(pickle.dumps(member))
        assert restored == member and type(restored) is enum
    assert enum(0) != enum(1)


def test_enumeration_details():
    assert not hasattr(zovur, "L2Squared") and not hasattr(zovur, "YearlyReport")
    docs = {
        "WeightedSum": "Weighted combination of scores", "RRF": "Reciprocal Rank Fusion",
        "CombSUM": "Sum of normalized scores", "CombMNZ": "CombSUM * number of matching systems",
        "Borda": "Borda count voting",
    }
    for name, doc in docs.items():  # member docs are listed in the class docstring
        assert f"{name} : {doc}" in zovur.FusionMethod.__doc__


RECORD_DEFAULTS = {
    zovur.Metadata: dict(
        id=0, type=zovur.Unknown, date="", source_file="", asset="", bias="", gold_price=None,
        silver_price=None, gsr=None, dxy=None, vix=None, yield_10y=None,
    ),
    zovur.QueryOptions: dict(
        k=10, ef_search=0, type_filter=None, date_filter=None, date_from=None, date_to=None,
        asset_filter=None, asset_match=zovur.AssetMatch.Exact, bias_filter=None, include_metadata=True,
        deduplicate_by_date=False,
    ),
    zovur.DatabaseConfig: dict(
        path=pathlib.Path(), dimension=512, metric=zovur.Cosine, hnsw_m=16, hnsw_ef_construction=200,
        hnsw_ef_search=50, max_elements=1000000, text_model_path="", image_model_path="", vocab_path="",
        num_threads=0, memory_only=False, auto_sync=True,
    ),
    zovur.IngestConfig: dict(
        bellwether_output=pathlib.Path(), include_journals=True, include_charts=True, include_reports=True,
        overwrite_existing=False, incremental=True, since_date=None,
    ),
    zovur.BM25Config: dict(k1=f32(1.2), b=0.75, min_term_length=2, use_stemming=True, case_sensitive=False,
                           analyzer=zovur.Analyzer.Ascii),
    zovur.BM25Result: dict(id=0, score=0.0, matched_terms=[]),
    zovur.HybridSearchConfig: dict(
        vector_weight=f32(0.7), lexical_weight=f32(0.3), fusion=zovur.RRF, rrf_k=60, rerank=True
    ),
    zovur.HybridResult: dict(id=0, combined_score=0.0, vector_score=0.0, lexical_score=0.0, matched_keywords=[]),
}


@pytest.mark.parametrize("record", RECORD_DEFAULTS, ids=lambda r: r.__name__)
def test_record_defaults_and_access(record):
    defaults = RECORD_DEFAULTS[record]
    obj = record()
    assert {name: getattr(obj, name) for name in defaults} == defaults
    assert set(defaults) <= {n for n in dir(obj) if not n.startswith("_")}
    read_only = record in (zovur.BM25Result, zovur.HybridResult)
    for name, value in defaults.items():
        if read_only:
            with pytest.raises(AttributeError):
                setattr(obj, name, value)
        else:
            setattr(obj, name, value)  # every attribute takes back what it gave
    if record is zovur.BM25Config:  # BM25 attributes carry their own docs
        assert record.k1.__doc__ == "Term frequency saturation parameter (default: 1.2)"


def test_records_produced_by_the_library(filled_db, tmp_path):
    result = filled_db.query_vector(np.zeros(DIM, np.float32) + 0.5)[0]
    stats = filled_db.stats()
    ingest_stats = zovur.BellwetherIngest(filled_db).ingest(zovur.IngestConfig())
    produced = {
        zovur.QueryResult: (result, ["id", "distance", "score", "metadata"]),
        zovur.IndexStats: (stats, ["total_vectors", "dimension", "memory_usage_bytes", "index_size_bytes",
                                   "index_type"]),
        zovur.IngestStats: (ingest_stats, ["journals_added", "charts_added", "reports_added", "skipped",
                                           "errors", "error_messages"]),
    }
    for record, (obj, attrs) in produced.items():
        with pytest.raises(TypeError):
            record()
        assert set(attrs) <= {n for n in dir(obj) if not n.startswith("_")}
        for name in attrs:
            with pytest.raises(AttributeError):
                setattr(obj, name, getattr(obj, name))
    assert math.isclose(result.score, 1 - result.distance, abs_tol=1e-6)
    assert (stats.total_vectors, stats.dimension, stats.index_type) == (3, DIM, "HNSW")
    assert ingest_stats.error_messages is not ingest_stats.error_messages


def test_optional_and_numeric_fields():
    md = zovur.Metadata()
    md.gold_price = 2345
    assert md.gold_price == 2345.0 and isinstance(md.gold_price, float)
    md.silver_price = 25.3
    assert md.silver_price == f32(25.3)  # single precision in the library
    md.gold_price = None
    assert md.gold_price is None
    options = zovur.QueryOptions()
    options.type_filter = zovur.Chart
    options.date_from = "2024-01-01"
    assert (options.type_filter, options.date_from) == (zovur.Chart, "2024-01-01")
    options.type_filter = None
    assert options.type_filter is None


@pytest.mark.parametrize(
    "record, attr, value",
    [
        (zovur.Metadata, "type", 3),
        (zovur.Metadata, "type", zovur.RRF),
        (zovur.Metadata, "id", -1),
        (zovur.Metadata, "id", 2**64),
        (zovur.Metadata, "date", None),
        (zovur.Metadata, "gold_price", "1.5"),
        (zovur.QueryOptions, "k", "10"),
        (zovur.QueryOptions, "type_filter", "journal"),
        (zovur.DatabaseConfig, "metric", 1),
        (zovur.DatabaseConfig, "path", 3),
        (zovur.DatabaseConfig, "dimension", 2**32),
        (zovur.HybridSearchConfig, "fusion", None),
    ],
)
def test_wrong_attribute_types(record, attr, value):
    obj = record()
    before = getattr(obj, attr)
    with pytest.raises(TypeError):
        setattr(obj, attr, value)
    assert getattr(obj, attr) == before


@pytest.mark.parametrize(
    "record, attr, value, message",
    [
        (zovur.QueryOptions, "k", -1, "QueryOptions.k must be an integer from 0 to 18446744073709551615, got -1"),
        (zovur.QueryOptions, "k", 1.5, "QueryOptions.k must be an integer from 0 to 18446744073709551615, got float"),
        (zovur.DatabaseConfig, "dimension", 2**32,
         "DatabaseConfig.dimension must be an integer from 0 to 4294967295, got 4294967296"),
        (zovur.DatabaseConfig, "num_threads", 2**31,
         "DatabaseConfig.num_threads must be an integer from -2147483648 to 2147483647, got 2147483648"),
        (zovur.Metadata, "created_at", "now",
         "Metadata.created_at must be an integer from -9223372036854775808 to 9223372036854775807, got str"),
        (zovur.BM25Config, "min_term_length", -2,
         "BM25Config.min_term_length must be an integer from 0 to 18446744073709551615, got -2"),
    ],
)
def test_integer_attributes_name_themselves_and_their_range(record, attr, value, message):
    obj = record()
    with pytest.raises(TypeError) as caught:
        setattr(obj, attr, value)
    assert str(caught.value) == message
    setattr(obj, attr, np.uint8(7))  # anything with __index__ in range still fits
    assert getattr(obj, attr) == 7


@pytest.mark.parametrize("record, attr", [(zovur.DatabaseConfig, "path"), (zovur.IngestConfig, "bellwether_output")])
def test_path_attributes(record, attr, tmp_path):
    obj = record()
    for given in (str(tmp_path / "a"), tmp_path / "a"):
        setattr(obj, attr, given)
        assert getattr(obj, attr) == tmp_path / "a"
        assert isinstance(getattr(obj, attr), pathlib.Path)


def test_repr(filled_db):
    cases = [
        (zovur.Metadata(), "<Metadata id=0 type=unknown date=''>"),
        (metadata(id=7, type=zovur.ThreeMonthReport, date="2024-06-03"),
         "<Metadata id=7 type=3m_report date='2024-06-03'>"),
        (metadata(id=1, type=zovur.PreMarket), "<Metadata id=1 type=premarket date=''>"),
        (zovur.BellwetherIngest(filled_db).last_stats(), "<IngestStats journals=0 charts=0 reports=0 errors=0>"),
    ]
    for obj, text in cases:
        assert repr(obj) == text
    stats = filled_db.stats()
    assert repr(stats) == f"<IndexStats vectors=3 dim={DIM} memory=0MB>"
    result = filled_db.query_vector(np.ones(DIM, np.float32))[0]
    assert repr(result) == f"<QueryResult id={result.id} score={result.score:.6f}>"


def test_package_namespace_order():
    # The package lists the version before the classes, as the compiled module does.
    names = list(vars(zovur))
    assert names.index("__version__") < names.index("DistanceMetric")
