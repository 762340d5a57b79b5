"""The additions to the module for archive work: parsing, identity, chunking,
keywords, rewriting, projection, the flat index and the extra members."""
import hashlib

import numpy as np
import pytest

import zovur
from conftest import DIM, make_db, metadata

JOURNAL = """# Daily Journal: Monday 3 June 2024

Gold: $2,345.50 | Silver: $29.10 | GSR: 80.6 | DXY: 104.25 | VIX: 13.2 | 10Y: 4.42%
Bias: Bullish

## Summary

Gold held support after the payrolls.

## Charts

![GC 4H](charts/GC_4H_2024-06-03.png)
"""


def test_parse_markdown_carries_every_field():
    doc = zovur.parse_markdown(JOURNAL, "2024-06-03_Journal.md")
    assert (doc.title, doc.date, doc.type, doc.bias) == (
        "Daily Journal: Monday 3 June 2024", "2024-06-03", zovur.Journal, "BULLISH")
    assert doc.content == JOURNAL
    assert doc.summary == "Gold held support after the payrolls."
    # Every figure distinct, so a field bound to its neighbour shows up.
    figures = {"gold_price": 2345.5, "silver_price": 29.1, "gsr": 80.6, "dxy": 104.25, "vix": 13.2,
               "yield_10y": 4.42}
    for name, value in figures.items():
        assert getattr(doc, name) == pytest.approx(value), name
    assert [s.split("\n")[0] for s in doc.sections] == ["## Summary", "## Charts"]
    assert doc.images == ["charts/GC_4H_2024-06-03.png"]
    assert doc.tables == []

    market = zovur.extract_market_data(JOURNAL)
    for name, value in figures.items():
        assert getattr(market, name) == pytest.approx(value), name
    assert market.bias == "BULLISH"
    assert zovur.extract_market_data("nothing here").bias is None


def test_parse_markdown_takes_bytes_and_never_raises_on_returned_text():
    assert zovur.parse_markdown(JOURNAL.encode(), b"2024-06-03_Journal.md").title == \
        zovur.parse_markdown(JOURNAL, "2024-06-03_Journal.md").title
    legacy = "# Caf\u00e9 notes\n\nGold: $2,400\n\n## Summary\nna\u00efve\n".encode("cp1252")
    doc = zovur.parse_markdown(legacy)
    assert doc.title == "Caf\ufffd notes"
    assert doc.summary == "na\ufffdve"
    assert doc.gold_price == 2400
    assert "\ufffd" in doc.content
    assert "ParsedDocument" in repr(doc)


def test_parsed_document_is_writable_for_chunking():
    doc = zovur.ParsedDocument()
    doc.content = "whole"
    doc.sections = ["## A\none", "", b"## B\ntwo"]
    config = zovur.ChunkConfig()
    config.strategy = zovur.BySection
    assert zovur.chunk_document(doc, config) == ["## A\none", "## B\ntwo"]
    config.strategy = zovur.WholeDocument
    assert zovur.chunk_document(doc, config) == ["whole"]


@pytest.mark.parametrize("strategy, size, overlap, text, chunks", [
    (zovur.ByParagraph, 0, 0, "one\n\n two \n\n\nthree", ["one", "two", "three"]),
    (zovur.FixedSize, 4, 0, "abcdefghij", ["abcd", "efgh", "ij"]),
    (zovur.FixedSize, 4, 2, "abcdefgh", ["abcd", "cdef", "efgh", "gh"]),
    (zovur.Passthrough, 1, 0, "", [""]),
    # A window that ends inside a UTF-8 sequence comes back replaced.
    (zovur.FixedSize, 3, 0, "ab\u00e9cd", ["ab\ufffd", "\ufffdcd"]),
])
def test_chunk_text(strategy, size, overlap, text, chunks):
    config = zovur.ChunkConfig()
    config.strategy, config.chunk_size, config.overlap = strategy, size, overlap
    assert zovur.chunk_text(text, config) == chunks


def test_chunk_config_defaults():
    config = zovur.ChunkConfig()
    assert (config.strategy, config.chunk_size, config.overlap) == (zovur.FixedSize, 512, 50)
    assert int(zovur.ByParagraph) == 2


@pytest.mark.parametrize("name, content, kind", [
    ("2024-06-03_Journal.md", "", zovur.Journal),
    ("Weekly_Rundown.MD", "", zovur.WeeklyRundown),
    ("GC_4H.PNG", "", zovur.Chart),
    ("notes.md", "# Catalyst Watchlist", zovur.CatalystWatchlist),
    (b"3M_Outlook.md", b"", zovur.ThreeMonthReport),
    ("notes.md", "", zovur.Unknown),
])
def test_detect_document_type(name, content, kind):
    assert zovur.detect_document_type(name, content) == kind


def test_dates_and_hashes(tmp_path):
    assert zovur.extract_date_from_filename("/a/2024-06-03/x_2024-06-04.png") == "2024-06-03"
    assert zovur.extract_date_from_filename("notes_2024-6-3.md") is None
    for text in ["", "caf\u00e9", "x" * 1000]:
        assert zovur.content_hash(text) == hashlib.sha256(text.encode()).hexdigest()
    raw = bytes(range(256))
    assert zovur.content_hash(raw) == hashlib.sha256(raw).hexdigest()
    (tmp_path / "f.bin").write_bytes(raw)
    assert zovur.file_hash(tmp_path / "f.bin") == zovur.file_hash(str(tmp_path / "f.bin")) == \
        hashlib.sha256(raw).hexdigest()
    with pytest.raises(zovur.ZelError, match="^Failed to open file$"):
        zovur.file_hash(tmp_path / "missing")


def test_keyword_extractor_trains_saves_and_loads(tmp_path):
    config = zovur.KeywordConfig()
    assert (config.max_keywords, config.min_score, config.use_tfidf, config.use_position_weight) == \
        (10, pytest.approx(0.1), True, True)
    extractor = zovur.KeywordExtractor()
    [keyword] = extractor.extract("Rally rally")
    assert (keyword.term, keyword.frequency, keyword.positions, keyword.score) == ("rally", 2, [0, 1], 4.0)

    extractor.train(["gold rally", "silver dip", b"dollar dip"])
    trained = extractor.extract("rally")
    assert trained[0].score == pytest.approx(3.386, abs=1e-3)
    extractor.save(tmp_path / "kw.txt")
    loaded = zovur.KeywordExtractor.load(tmp_path / "kw.txt")
    assert [(k.term, k.score) for k in loaded.extract("rally dip")] == \
        [(k.term, k.score) for k in extractor.extract("rally dip")]
    with pytest.raises(zovur.ZelError, match="^Failed to open file for reading: "):
        zovur.KeywordExtractor.load(tmp_path / "missing.txt")
    (tmp_path / "bad.txt").write_text("not a keyword file\n")
    with pytest.raises(zovur.ZelError, match="^Invalid keyword extractor file format$"):
        zovur.KeywordExtractor.load(tmp_path / "bad.txt")
    (tmp_path / "bad_number.txt").write_text("KEYWORD_EXTRACTOR_V1\nmax_keywords=many\n")
    with pytest.raises(ValueError):
        zovur.KeywordExtractor.load(tmp_path / "bad_number.txt")


def test_query_rewriter(tmp_path):
    config = zovur.RewriteConfig()
    config.expand_synonyms, config.expand_stems, config.max_synonyms = False, True, 3
    assert zovur.QueryRewriter(config).rewrite("Rallying stocks!") == "Rallying rally stocks stock"

    config.expand_synonyms, config.expand_stems, config.max_synonyms = True, False, 2
    rewriter = zovur.QueryRewriter(config)
    (tmp_path / "syn.txt").write_text("#market vocabulary\nbullish positive uptrend rally\n")
    rewriter.load_synonyms(tmp_path / "syn.txt")
    assert rewriter.rewrite("Bullish momentum") == "Bullish positive uptrend momentum"
    rewriter.add_synonym("Fed", ["FOMC"])
    assert rewriter.rewrite("fed") == "fed FOMC"
    assert rewriter.rewrite("  !! ") == "  !! "
    with pytest.raises(zovur.ZelError, match="^Failed to open synonym file: "):
        rewriter.load_synonyms(tmp_path / "missing.txt")


def test_projection_matrix():
    a, b = zovur.ProjectionMatrix(64, 8), zovur.ProjectionMatrix(64, 8)
    assert (a.input_dim, a.output_dim) == (64, 8)
    v = np.random.default_rng(1).standard_normal(64).astype(np.float32)
    out = a.project(v)
    assert out.dtype == np.float32 and out.shape == (8,)
    np.testing.assert_array_equal(out, b.project(v.tolist()))  # seed 42 both times
    np.testing.assert_allclose(a.project(2 * v), 2 * out, rtol=1e-5)
    b.init_random_orthogonal(7)
    assert not np.array_equal(b.project(v), out)
    b.init_random_orthogonal(42)
    np.testing.assert_array_equal(b.project(v), out)
    with pytest.raises(zovur.ZelError, match="^Dimension mismatch$"):
        a.project(np.zeros(63, np.float32))
    with pytest.raises(zovur.InvalidArgumentError, match="^Expected 1D array$"):
        a.project(np.zeros((2, 64), np.float32))


def test_flat_index_is_exact_and_survives_a_file(tmp_path):
    rng = np.random.default_rng(3)
    data = rng.standard_normal((200, DIM)).astype(np.float32)
    index = zovur.FlatIndex(DIM, zovur.L2)
    for i, v in enumerate(data):
        index.add(1000 + i, v)
    query = rng.standard_normal(DIM).astype(np.float32)
    expected = np.argsort(np.linalg.norm(data - query, axis=1))[:5]
    hits = index.search(query, k=5)
    assert [h[0] for h in hits] == [1000 + int(i) for i in expected]
    assert hits[0][1] == pytest.approx(float(np.linalg.norm(data[expected[0]] - query)), rel=1e-5)
    assert len(index) == 200 and index.contains(1000) and not index.contains(1)
    np.testing.assert_array_equal(index.get_vector(1007), data[7])
    assert index.get_vector(1) is None

    index.save(tmp_path / "flat.bin")
    loaded = zovur.FlatIndex.load(tmp_path / "flat.bin")
    assert (loaded.dimension, loaded.metric, len(loaded)) == (DIM, zovur.L2, 200)
    assert loaded.search(query, k=5) == hits
    assert zovur.FlatIndex(4).metric == zovur.Cosine


@pytest.mark.parametrize("call, code, message", [
    (lambda ix, tmp: ix.add(1, np.zeros(DIM, np.float32)), "DuplicateId", "^ID already exists$"),
    (lambda ix, tmp: ix.add(2, np.zeros(DIM + 1, np.float32)), "DimensionMismatch", "^Dimension mismatch$"),
    (lambda ix, tmp: ix.search(np.zeros(DIM - 1, np.float32)), "DimensionMismatch", "^Query dimension mismatch$"),
    (lambda ix, tmp: ix.search(np.zeros((1, DIM), np.float32)), "InvalidArgument", "^Expected 1D array$"),
    (lambda ix, tmp: zovur.FlatIndex.load(tmp / "missing"), "IoError", "^Failed to open file for reading$"),
    (lambda ix, tmp: zovur.FlatIndex.load(tmp / "garbage"), "InvalidFormat", "^Invalid file format$"),
])
def test_flat_index_errors(tmp_path, call, code, message):
    (tmp_path / "garbage").write_bytes(b"not an index at all, not at all")
    index = zovur.FlatIndex(DIM)
    index.add(1, np.ones(DIM, np.float32))
    with pytest.raises(zovur.ZelError, match=message) as raised:
        call(index, tmp_path)
    assert raised.value.code == zovur.ErrorCode.__members__[code]
    assert len(index) == 1


def test_metadata_bookkeeping_fields_and_update_survive_reopening(tmp_path):
    db = make_db(tmp_path / "db")
    md = metadata(date="2024-06-03", content_hash="ab" * 32, created_at=1717400000000, updated_at=-1)
    first = db.add_vector(np.ones(DIM, np.float32), md)
    other = db.add_vector(np.arange(DIM, dtype=np.float32), metadata(date="2024-06-04"))
    changed = db.get_metadata(first)
    changed.bias, changed.updated_at = "BEARISH", 1717500000000
    db.update_metadata(first, changed)
    with pytest.raises(zovur.NotFoundError):
        db.update_metadata(999, changed)
    db.sync()
    del db
    reopened = zovur.open_database(tmp_path / "db")
    got = reopened.get_metadata(first)
    assert (got.bias, got.content_hash, got.created_at, got.updated_at) == \
        ("BEARISH", "ab" * 32, 1717400000000, 1717500000000)
    assert reopened.get_metadata(other).date == "2024-06-04"
    assert zovur.Metadata().content_hash == "" and zovur.Metadata().created_at == 0


def test_bm25_engine_load_gives_the_same_answers(tmp_path):
    engine = zovur.BM25Engine()
    for i, text in enumerate(["gold rallied on the Fed", "silver fell hard", "gold and silver ratio"]):
        engine.add_document(10 + i, text)
    engine.save(tmp_path / "engine.bm25")
    loaded = zovur.BM25Engine.load(tmp_path / "engine.bm25")
    assert loaded.document_count() == 3
    assert [(r.id, r.score, r.matched_terms) for r in loaded.search("gold silver")] == \
        [(r.id, r.score, r.matched_terms) for r in engine.search("gold silver")]
    with pytest.raises(zovur.ZelError, match="^Failed to open file for reading: "):
        zovur.BM25Engine.load(tmp_path / "missing.bm25")
    (tmp_path / "bad.bm25").write_text("something else\n")
    with pytest.raises(zovur.ZelError, match="^Invalid BM25 engine file format$"):
        zovur.BM25Engine.load(tmp_path / "bad.bm25")


@pytest.mark.parametrize("call", [
    lambda: zovur.parse_markdown(None),
    lambda: zovur.parse_markdown(JOURNAL, 3),
    lambda: zovur.chunk_text("text", None),
    lambda: zovur.chunk_document(None, zovur.ChunkConfig()),
    lambda: zovur.KeywordExtractor().train("not a list"),
    lambda: zovur.FlatIndex(DIM).add("id", np.zeros(DIM, np.float32)),
    lambda: zovur.ProjectionMatrix(-1, 4),
    lambda: zovur.content_hash("\ud800"),
])
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises((TypeError, UnicodeEncodeError)):
        call()
