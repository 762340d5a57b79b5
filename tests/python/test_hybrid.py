"""BM25Engine and HybridSearchEngine from Python."""
import math
import pathlib

import numpy as np
import pytest

import zovur
from conftest import DIM, metadata

DOCS = {
    1: "Gold rallied above resistance as the dollar weakened",
    2: "Silver lagged gold; the ratio widened",
    3: "Stocks rallied on the yield drop",
    4: "Volatility spiked and gold sold off",
}


@pytest.fixture
def engine():
    e = zovur.BM25Engine()
    for id_, text in DOCS.items():
        e.add_document(id_, text)
    return e


def test_bm25_engine(engine):
    assert zovur.BM25Engine().search("anything at all") == []
    assert zovur.BM25Engine().search("") == []
    assert (engine.document_count(), engine.average_document_length() > 0) == (4, True)
    hits = engine.search("gold")
    assert sorted(h.id for h in hits) == [1, 2, 4]
    assert all(h.matched_terms == ["gold"] and h.score > 0 for h in hits)
    assert [h.score for h in hits] == sorted((h.score for h in hits), reverse=True)
    assert len(engine.search("gold rallied", k=1)) == 1
    best = engine.search("gold", min_score=hits[0].score)  # the bound is inclusive
    assert best and {h.id for h in best} == {h.id for h in hits if h.score >= hits[0].score}

    with pytest.raises(zovur.ZelError) as info:
        engine.add_document(1, "something else entirely")
    assert str(info.value) == "Document already exists"
    assert engine.search("entirely") == [] and engine.document_count() == 4
    for query in ["the and of", "a b c", "!!!"]:
        with pytest.raises(zovur.InvalidArgumentError, match="^No valid terms in query$"):
            engine.search(query)
    with pytest.raises(zovur.ZelError, match="^No valid terms in document$"):
        engine.add_document(9, "the of a")
    with pytest.raises(zovur.NotFoundError, match="^Document not found: 18446744073709551615$"):
        engine.remove_document(2**64 - 1)

    engine.update_document(id=3, content="copper demand")
    assert [h.id for h in engine.search("copper")] == [3] and engine.search("stocks") == []
    terms = engine.term_count()
    engine.remove_document(id=3)
    assert engine.document_count() == 3 and engine.term_count() < terms


def test_bm25_defaults_cap_results():
    e = zovur.BM25Engine()
    for i in range(25):
        e.add_document(i, f"gold report number {i}")
    hits = e.search("gold")
    assert len(hits) == 10 and all(h.score >= 0.0 for h in hits)


def test_bm25_config_and_known_score():
    config = zovur.BM25Config()
    config.case_sensitive = True
    config.use_stemming = False
    e = zovur.BM25Engine(config)
    config.case_sensitive = False  # the engine took a copy
    e.add_document(0, "Stocks rallied")
    assert e.search("stocks") == []
    hit = e.search("Stocks")[0]
    assert math.isclose(hit.score, math.log(1 + 0.5 / 1.5), rel_tol=1e-6)
    default = zovur.BM25Engine(config=zovur.BM25Config())
    default.add_document(0, "Stocks rallied")
    assert default.search("stock stock")[0].matched_terms == ["stock", "stock"]


def test_the_unicode_analysis_is_recorded_with_the_engine(tmp_path):
    config = zovur.BM25Config()
    config.analyzer = zovur.Analyzer.Unicode
    text = "Zürich: yields at 3.85%, 央行官员"
    assert zovur.analyze(text) == ["rich", "yield", "85"]  # the default reads ASCII, as before
    assert zovur.analyze(text, config) == ["zurich", "yield", "3.85%", "央行", "行官", "官员"]
    assert zovur.term_spans(text, ["zurich", "行官"], config) == [(0, 6), (26, 28)]
    engine = zovur.BM25Engine(config)
    engine.add_document(1, text)
    engine.save(tmp_path / "words.bm25")
    back = zovur.BM25Engine.load(tmp_path / "words.bm25")
    assert back.config.analyzer == zovur.Analyzer.Unicode
    assert back.search("ZURICH 3.85%")[0].matched_terms == ["zurich", "3.85%"]


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_bm25_save(engine, tmp_path, as_path):
    engine.save(as_path(tmp_path / "bm25.txt"))
    assert (tmp_path / "bm25.txt").stat().st_size > 0
    with pytest.raises(zovur.ZelError, match="^Failed to open file for writing"):
        engine.save(path=as_path(tmp_path / "missing" / "bm25.txt"))


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.add_document(-1, "gold"),
        lambda e: e.add_document(1, None),
        lambda e: e.search(None),
        lambda e: e.search("gold", k=-1),
        lambda e: zovur.BM25Engine(zovur.HybridSearchConfig()),
        lambda e: zovur.HybridSearchEngine.reciprocal_rank_fusion(1, 2),
        lambda e: zovur.HybridSearchEngine().combine([1], []),
        lambda e: zovur.HybridSearchEngine().combine([], e.search("gold") + [None]),
        lambda e: zovur.HybridSearchEngine().combine(e.search("gold"), []),
        lambda e: zovur.HybridSearchEngine(None),
    ],
)
def test_wrong_argument_types(engine, call):
    with pytest.raises(TypeError):
        call(engine)


def test_fusion_formulas():
    H = zovur.HybridSearchEngine
    f32 = lambda x: float(np.float32(x))  # noqa: E731
    cases = [
        (H.weighted_sum(0.8, 0.4, 0.5), f32(0.6)),
        (H.weighted_sum(vec_score=1.0, lex_score=0.0, vec_weight=0.7), f32(0.7)),
        (H.reciprocal_rank_fusion(0, 0, 60), f32(2 / 60)),
        (H.reciprocal_rank_fusion(vec_rank=1, lex_rank=2, k=60), f32(f32(1 / 61) + f32(1 / 62))),
        (H.comb_sum(0.25, 0.5), 0.75),
        (H().comb_mnz(0.25, 0.5, num_systems=2), 1.5),
    ]
    for got, expected in cases:
        assert math.isclose(got, expected, rel_tol=1e-6)


def test_combine(engine, db):
    for i in range(1, 5):
        v = np.zeros(DIM, np.float32)
        v[i] = 1
        db.add_vector(v, metadata(date=f"2024-06-0{i}"))
    query = np.zeros(DIM, np.float32)
    query[1:3] = [1.0, 0.5]
    vector_hits = db.query_vector(query, zovur.QueryOptions())
    lexical_hits = engine.search("resistance gold")
    assert lexical_hits[0].id == 1
    assert zovur.HybridSearchEngine().combine([], []) == []
    rrf = zovur.HybridSearchEngine().combine(vector_hits, lexical_hits)
    assert {r.id for r in rrf} == {1, 2, 3, 4}
    assert rrf[0].id == 1 and math.isclose(rrf[0].combined_score, 2 / 61, rel_tol=1e-6)
    assert rrf[0].matched_keywords == lexical_hits[0].matched_terms and rrf[0].vector_score == vector_hits[0].score
    config = zovur.HybridSearchConfig()
    config.fusion = zovur.Borda
    borda = zovur.HybridSearchEngine(config).combine(vector_results=vector_hits, lexical_results=lexical_hits, k=2)
    assert len(borda) == 2 and borda[0].id == 1
    assert borda[0].combined_score == len(vector_hits) + len(lexical_hits)
