"""Batch calls and Python threads: results equal to one call per row, bad
batches that store nothing, objects shared between threads, and Python
encoders called from calls that run without the GIL."""
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zovur
from conftest import DIM, make_db, metadata

TYPES = [zovur.Journal, zovur.Chart, zovur.WeeklyRundown]


def records(n):
    return [
        metadata(
            type=TYPES[i % 3],
            date=f"2024-06-{1 + i % 20:02d}",
            asset=f"A{i % 4}",
            bias=["BULLISH", "BEARISH", ""][i % 3],
        )
        for i in range(n)
    ]


def rows(n, seed, dim=DIM):
    return np.random.default_rng(seed).random((n, dim), dtype=np.float32)


@pytest.fixture(scope="module")
def stocked(tmp_path_factory):
    db = make_db(tmp_path_factory.mktemp("threads") / "db")
    db.add_vectors(rows(400, 1), records(400))
    yield db
    db.close()


def options(**fields):
    o = zovur.QueryOptions()
    o.k = 8
    for name, value in fields.items():
        setattr(o, name, value)
    return o


FILTERS = {
    "none": {},
    "type": {"type_filter": zovur.Chart},
    "date": {"date_filter": "2024-06-05"},
    "date range": {"date_from": "2024-06-03", "date_to": "2024-06-09"},
    "asset": {"asset_filter": "A2"},
    "bias": {"bias_filter": "BEARISH"},
    "one per date": {"deduplicate_by_date": True},
    "complete type": {"type_filter": zovur.Chart, "complete_filters": True},
    "complete date": {"date_filter": "2024-06-05", "complete_filters": True},
    "ef and k": {"ef_search": 120, "k": 30},
    "no metadata": {"include_metadata": False},
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("name", FILTERS)
def test_batches_equal_one_query_per_row(stocked, name, threads):
    opts = options(**FILTERS[name])
    queries = rows(25, 2)
    expected = [stocked.query_vector(q, opts) for q in queries]

    batch = stocked.query_batch(queries, opts, threads=threads)
    ids, distances = stocked.search_batch(queries, opts, threads=threads)

    assert ids.shape == distances.shape == (25, opts.k)
    assert ids.dtype == np.uint64 and distances.dtype == np.float32
    for want, got, id_row, distance_row in zip(expected, batch, ids, distances):
        pairs = [(r.id, r.distance) for r in want]
        assert [(r.id, r.distance) for r in got] == pairs
        assert [r.metadata.id if r.metadata else None for r in got] == [
            r.metadata.id if r.metadata else None for r in want
        ]
        assert list(zip(id_row[: len(pairs)].tolist(), distance_row[: len(pairs)].tolist())) == pairs
        assert (id_row[len(pairs):] == 0).all() and np.isinf(distance_row[len(pairs):]).all()
    # One query's light path finds the same hits.
    for q, want in zip(queries, expected):
        one_ids, one_distances = stocked.search_vector(q, opts)
        assert one_ids.dtype == np.uint64 and one_distances.dtype == np.float32
        assert list(zip(one_ids.tolist(), one_distances.tolist())) == [(r.id, r.distance) for r in want]


def test_batch_hit_arrays_are_as_wide_as_the_store(db):
    db.add_vectors(rows(3, 3))
    ids, distances = db.search_batch(rows(2, 4), options(k=10))
    assert ids.shape == distances.shape == (2, 3)
    assert db.query_batch(np.empty((0, DIM), np.float32)) == []


def test_flat_index_batch_search():
    index = zovur.FlatIndex(DIM, zovur.L2)
    for i, v in enumerate(rows(50, 5)):
        index.add(i * 7, v)
    queries = rows(9, 6)
    for threads in (1, 2, 0):
        ids, distances = index.search_batch(queries, 5, threads=threads)
        assert ids.shape == (9, 5)
        for q, id_row, distance_row in zip(queries, ids, distances):
            assert list(zip(id_row.tolist(), distance_row.tolist())) == index.search(q, 5)
    assert index.search_batch(queries, 80)[0].shape == (9, 50)
    with pytest.raises(zovur.ZelError, match="Query dimension mismatch"):
        index.search_batch(rows(2, 7, DIM + 1), 3)
    with pytest.raises(zovur.InvalidArgumentError, match="Thread count must not be negative"):
        index.search_batch(queries, 3, threads=-1)


BAD_BATCHES = [
    # (vectors, metadatas, threads, message)
    (rows(4, 8, DIM + 1), None, 1, "Dimension mismatch"),
    (rows(4, 8)[0], None, 1, "Expected 2D array"),
    (rows(4, 8).reshape(2, 2, DIM), None, 1, "Expected 2D array"),
    (rows(4, 8), records(3), 1, "Vectors and metadata arrays must have the same size"),
    (rows(4, 8), None, -1, "Thread count must not be negative"),
    (np.where(np.arange(DIM) == 5, np.nan, rows(4, 8)).astype(np.float32), None, 2, "Failed at index 0"),
]


@pytest.mark.parametrize("vectors, metadatas, threads, message", BAD_BATCHES)
def test_bad_batches_store_nothing(tmp_path, vectors, metadatas, threads, message):
    db = make_db(tmp_path / "db")
    db.add_vector(rows(1, 9)[0], metadata(date="2024-01-01"))
    with pytest.raises(zovur.ZelError, match=message):
        db.add_vectors(vectors, metadatas, threads=threads)
    assert len(db) == 1
    db.close()
    reopened = zovur.open_database(tmp_path / "db", read_only=True)
    assert len(reopened) == 1 and reopened.find_by_date("2024-01-01")[0].id == 1
    with pytest.raises(zovur.ZelError, match="^Database is open read-only$"):
        reopened.add_vectors(rows(2, 9))


BAD_QUERIES = [
    (rows(2, 8, DIM + 1), 1, "Query dimension mismatch"),
    (rows(2, 8)[0], 1, "Expected 2D array"),
    (rows(2, 8), -2, "Thread count must not be negative"),
    (np.where(np.arange(DIM) == 5, np.inf, rows(2, 8)).astype(np.float32), 2, "Failed at index 0"),
]


@pytest.mark.parametrize("queries, threads, message", BAD_QUERIES)
@pytest.mark.parametrize("call", ["query_batch", "search_batch"])
def test_bad_query_batches(stocked, call, queries, threads, message):
    with pytest.raises(zovur.ZelError, match=message):
        getattr(stocked, call)(queries, options(), threads=threads)


def test_one_thread_batch_writes_the_bytes_of_single_adds(tmp_path):
    vectors, recs = rows(150, 10), records(150)
    single = make_db(tmp_path / "single")
    single.add_vector(vectors[0], recs[0])
    for v, r in zip(vectors[1:], recs[1:]):
        single.add_vector(v, r)
    batch = make_db(tmp_path / "batch")
    assert batch.add_vectors(vectors[:1], recs[:1]) == [1]
    assert batch.add_vectors(vectors[1:], recs[1:], threads=1) == list(range(2, 151))
    single.close()
    batch.close()
    names = sorted(p.name for p in (tmp_path / "single").iterdir() if p.is_file())
    assert names == sorted(p.name for p in (tmp_path / "batch").iterdir() if p.is_file())
    for name in names:
        assert (tmp_path / "single" / name).read_bytes() == (tmp_path / "batch" / name).read_bytes(), name


def test_parallel_adds_while_python_threads_search(tmp_path):
    db = make_db(tmp_path / "db")
    vectors = rows(600, 11)
    db.add_vectors(vectors[:100])
    stop = threading.Event()

    def search():
        count = 0
        while count == 0 or not stop.is_set():
            assert len(db.query_vector(vectors[count % 100], options(k=1))) == 1
            count += 1
        return count

    with ThreadPoolExecutor(2) as pool:
        searchers = [pool.submit(search) for _ in range(2)]
        ids = db.add_vectors(vectors[100:], records(500), threads=2)
        stop.set()
        assert all(s.result() > 0 for s in searchers)
    assert ids == list(range(101, 601))
    found = db.search_batch(vectors, options(k=1, ef_search=100), threads=2)[0][:, 0]
    assert np.mean(found == np.arange(1, 601)) >= 0.99
    assert db.get_metadata(350).asset == records(500)[249].asset
    db.close()
    assert len(zovur.open_database(tmp_path / "db", read_only=True)) == 600


def run_together(tasks, timeout=120):
    """Runs each task on its own thread; fails on an error or a thread that hangs."""
    errors = []

    def guard(task):
        try:
            task()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(t,), daemon=True) for t in tasks]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "threads still running: deadlock?"
    if errors:
        raise errors[0]


def test_objects_shared_between_python_threads():
    bm25 = zovur.BM25Engine()
    flat = zovur.FlatIndex(DIM)
    keywords = zovur.KeywordExtractor()
    rewriter = zovur.QueryRewriter()
    words = ["gold", "silver", "yield", "dollar", "rally", "breakout", "support"]
    vectors = rows(200, 12)

    def text(i):
        return " ".join(words[(i + j) % 7] for j in range(5))

    def writer(offset):
        def run():
            for i in range(offset, 200, 2):
                bm25.add_document(i, text(i))
                flat.add(i, vectors[i])
                if i % 20 == offset:
                    bm25.remove_document(i)
                    keywords.train([text(i), "gold silver"])
                    rewriter.add_synonym(words[i % 7], [f"s{i}"])
        return run

    def reader():
        for i in range(200):
            for hit in bm25.search("gold rally", k=5):
                assert hit.score > 0
            assert len(flat.search(vectors[i], 3)) <= 3
            keywords.extract("gold gold silver breakout")
            assert rewriter.rewrite("gold yield").startswith("gold")
            bm25.document_count()

    run_together([writer(0), writer(1), reader, reader])
    assert bm25.document_count() == 180 and len(flat) == 200
    kept = {i for i in range(200) if i % 20 > 1 and "rally" in text(i)}
    assert {hit.id for hit in bm25.search("rally", k=200)} == kept


class CountingEncoder:
    """A Python text encoder that reads the database it is attached to."""

    dimension = DIM

    def __init__(self):
        self.db = None
        self.calls = 0
        self.lock = threading.Lock()

    def __call__(self, texts):
        with self.lock:
            self.calls += 1
        assert len(self.db) >= 0  # back into the database from the callback
        out = np.zeros((len(texts), DIM), np.float32)
        for i, text in enumerate(texts):
            out[i, hash(text) % DIM] = 1.0
            out[i, len(text) % DIM] += 0.5
        return out


def test_python_encoder_called_from_several_threads(tmp_path):
    db = make_db(tmp_path / "db")
    encoder = CountingEncoder()
    encoder.db = db
    db.set_text_encoder(encoder)
    vectors = rows(50, 13)

    def texts(offset):
        def run():
            for i in range(20):
                db.add_text(f"note {offset} {i}", metadata(date="2024-02-02"))
                assert db.query_text(f"note {offset}", options(k=3))
                db.add_texts([f"pair {offset} {i}", "b"], [metadata(), metadata()])
        return run

    def vectors_and_swaps():
        for i in range(20):
            db.add_vectors(vectors[i : i + 2], threads=2)
            db.query_batch(vectors, options(k=2), threads=2)
            db.set_text_encoder(encoder)
            assert db.text_encoder() is encoder

    run_together([texts(0), texts(1), texts(2), vectors_and_swaps])
    assert len(db) == 3 * 60 + 40 and encoder.calls >= 3 * 60
    db.close()
