"""A database's whole life from Python: fill, query with every filter, remove, sync,
reopen, query again, export, and fuse with BM25."""
import gc
import json

import numpy as np
import pytest

import zovur

DIM = 32
COUNT = 3000
TYPES = [zovur.Journal, zovur.Chart, zovur.WeeklyRundown]
ASSETS = ["XAUUSD", "XAGUSD", "DXY"]
BIASES = ["BULLISH", "BEARISH", "NEUTRAL"]
DATES = [f"2024-{m:02d}-{d:02d}" for m in (4, 5, 6) for d in range(1, 11)]
WORDS = {"XAUUSD": "gold bullion", "XAGUSD": "silver ratio", "DXY": "dollar index"}


def record(i):
    md = zovur.Metadata()
    md.type = TYPES[i % 3]
    md.date = DATES[i % len(DATES)]
    md.asset = ASSETS[(i // 3) % 3]
    md.bias = BIASES[(i // 7) % 3]
    md.source_file = f"doc_{i}.md"
    if i % 2:
        md.gold_price = 2000 + i
    return md


def cosine_distances(vectors, query):
    norms = np.linalg.norm(vectors, axis=1) * np.linalg.norm(query)
    return 1 - (vectors @ query) / norms


def check_results(results, expected, options, vectors_by_id, query):
    """Each hit obeys every filter, carries the right distance and score, nearest first."""
    distances = [r.distance for r in results]
    assert distances == sorted(distances) and len(results) <= options.k
    for r in results:
        assert r.score == pytest.approx(1 - r.distance, abs=1e-6)
        assert r.distance == pytest.approx(cosine_distances(vectors_by_id[r.id][None, :], query)[0], abs=1e-5)
        if not options.include_metadata:
            assert r.metadata is None
            continue
        md = r.metadata
        assert md.id == r.id and (md.date, md.asset, md.bias, md.type) == (
            expected[r.id].date, expected[r.id].asset, expected[r.id].bias, expected[r.id].type)
        assert options.type_filter is None or md.type == options.type_filter
        assert options.date_filter is None or md.date == options.date_filter
        assert options.asset_filter is None or md.asset == options.asset_filter
        assert options.bias_filter is None or md.bias == options.bias_filter
        assert options.date_from is None or md.date >= options.date_from
        assert options.date_to is None or md.date <= options.date_to
    if options.deduplicate_by_date:
        dates = [r.metadata.date for r in results]
        assert len(dates) == len(set(dates))


def option_sets():
    def opts(**fields):
        o = zovur.QueryOptions()
        o.ef_search = 200
        for name, value in fields.items():
            setattr(o, name, value)
        return o

    return {
        "plain": opts(),
        "type": opts(type_filter=zovur.Chart),
        "date": opts(date_filter="2024-05-03"),
        "range": opts(date_from="2024-05-01", date_to="2024-05-10", k=5),
        "asset": opts(asset_filter="XAGUSD"),
        "bias": opts(bias_filter="BEARISH"),
        "one per date": opts(deduplicate_by_date=True, k=20),
        "no metadata": opts(include_metadata=False, bias_filter="BEARISH"),
        "all": opts(type_filter=zovur.Journal, asset_filter="DXY", date_from="2024-04-05", bias_filter="NEUTRAL",
                    deduplicate_by_date=True),
    }


def answers(db, queries, options):
    return {name: [[(r.id, r.distance) for r in db.query_vector(q, o)] for q in queries]
            for name, o in options.items()}


def test_database_life(tmp_path):
    rng = np.random.default_rng(11)
    centers = rng.normal(size=(20, DIM)).astype(np.float32)
    vectors = (centers[rng.integers(0, 20, COUNT)] + 0.3 * rng.normal(size=(COUNT, DIM))).astype(np.float32)
    queries = (centers[:8] + 0.3 * rng.normal(size=(8, DIM))).astype(np.float32)

    config = zovur.DatabaseConfig()
    config.path = tmp_path / "db"
    config.dimension = DIM
    db = zovur.VectorDatabase(config)
    db.init()
    expected = {}
    for i, v in enumerate(vectors):
        # Alternate the input forms: the stored floats must not depend on them.
        id_ = db.add_vector(v if i % 2 else v.astype(np.float64).tolist(), record(i))
        assert id_ == i + 1
        expected[id_] = record(i)
    vectors_by_id = {i + 1: v for i, v in enumerate(vectors)}
    assert len(db) == COUNT and db.count_by_type(zovur.Chart) == COUNT // 3
    assert db.all_dates() == DATES

    # Recall of the plain query against brute force.
    options = option_sets()
    found = 0
    for q in queries:
        truth = np.argsort(cosine_distances(vectors, q))[:10] + 1
        found += len(set(truth) & {r.id for r in db.query_vector(q, options["plain"])})
    assert found / (10 * len(queries)) >= 0.9

    for name, o in options.items():
        total = 0
        for q in queries:
            results = db.query_vector(q, o)
            check_results(results, expected, o, vectors_by_id, q)
            total += len(results)
        assert total > 0, name

    # Removals, by id and by date.
    removed = set(range(1, 301, 3))
    for id_ in removed:
        db.remove(id_)
    dated = {id_ for id_, md in expected.items() if md.date == "2024-06-10" and id_ not in removed}
    assert db.remove_by_date("2024-06-10") == len(dated)
    removed |= dated
    for id_ in removed:
        del expected[id_], vectors_by_id[id_]
    assert len(db) == COUNT - len(removed) and "2024-06-10" not in db.all_dates()
    assert db.get_vector(next(iter(removed))) is None
    for q in queries:
        assert not {r.id for r in db.query_vector(q, options["plain"])} & removed

    db.sync()
    before = answers(db, queries, options)
    del db
    gc.collect()

    db = zovur.open_database(str(tmp_path / "db"))
    assert db.config().dimension == DIM and len(db) == len(expected)
    assert answers(db, queries, options) == before
    for id_ in (5, 2998, 2999):
        np.testing.assert_array_equal(db.get_vector(id_), vectors_by_id[id_])
        assert repr(db.get_metadata(id_)) == repr(expected[id_]).replace("id=0", f"id={id_}")
    # After removals the record count no longer tells the next id: the add must still succeed.
    new_id = db.add_vector(vectors[0], record(0))
    assert new_id > max(expected)
    db.remove(new_id)

    db.export_training_data(tmp_path / "train.jsonl")
    lines = [json.loads(line) for line in (tmp_path / "train.jsonl").read_text().splitlines()]
    assert sorted(line["id"] for line in lines) == sorted(expected)
    for line in lines[:50]:
        md = expected[line["id"]]
        assert (line["date"], line["asset"], line["bias"], line["source"]) == (md.date, md.asset, md.bias,
                                                                             md.source_file)
        assert line.get("gold_price") == md.gold_price

    # BM25 over texts stored under the database's ids, fused with a vector query.
    bm25 = zovur.BM25Engine()
    for id_, md in expected.items():
        bm25.add_document(id_, f"{WORDS[md.asset]} {md.bias.lower()} outlook {md.date}")
    vector_hits = db.query_vector(queries[0], options["plain"])
    lexical_hits = bm25.search("silver bearish", k=20)
    assert lexical_hits and all(expected[h.id].asset == "XAGUSD" or expected[h.id].bias == "BEARISH"
                                for h in lexical_hits)
    vector_score = {r.id: r.score for r in vector_hits}
    lexical_score = {h.id: h.score for h in lexical_hits}
    for method in zovur.FusionMethod.__members__.values():
        config = zovur.HybridSearchConfig()
        config.fusion = method
        fused = zovur.HybridSearchEngine(config).combine(vector_hits, lexical_hits, k=15)
        assert len(fused) == 15, method
        scores = [f.combined_score for f in fused]
        assert scores == sorted(scores, reverse=True), method
        for f in fused:
            assert f.id in vector_score or f.id in lexical_score
            assert f.vector_score == vector_score.get(f.id, 0.0)
            assert f.lexical_score == lexical_score.get(f.id, 0.0)
