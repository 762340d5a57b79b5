"""Encoders attached from Python: what they receive, what is stored, and each
way a misbehaving encoder is refused without storing anything."""
import gc
import os
import pathlib
import threading
import weakref

import numpy as np
import pytest

import zovur
from conftest import DIM, make_db, metadata


def bytes_vector(data: bytes, dim: int) -> np.ndarray:
    rng = np.random.default_rng(list(data) or [0])
    return rng.standard_normal(dim).astype(np.float32)


class WordEncoder:
    """Texts: a vector per text from its bytes. Records every batch."""

    def __init__(self, dimension=DIM, name="words"):
        self.dimension = dimension
        self.name = name
        self.batches = []

    def __call__(self, texts):
        self.batches.append(list(texts))
        return np.stack([bytes_vector(t.encode(), self.dimension) for t in texts]) if texts else \
            np.empty((0, self.dimension), np.float32)


class FileEncoder(WordEncoder):
    """Images: the vector of the file's bytes."""

    def __call__(self, paths):
        self.batches.append(list(paths))
        return np.stack([bytes_vector(pathlib.Path(p).read_bytes(), self.dimension) for p in paths])


def test_texts_and_images_go_through_the_attached_encoders(db, tmp_path):
    text_encoder, image_encoder = WordEncoder(), FileEncoder()
    db.set_text_encoder(text_encoder)
    db.set_image_encoder(image_encoder)
    assert db.text_encoder() is text_encoder and db.image_encoder() is image_encoder

    first = db.add_text("gold rallied", metadata(date="2024-06-03"))
    ids = db.add_texts(["silver slipped", b"dollar \xff firm"], [metadata(date="2024-06-04")] * 2)
    assert [first, *ids] == [1, 2, 3]
    assert text_encoder.batches[1] == ["silver slipped", "dollar \ufffd firm"]  # bytes decoded, bad ones replaced
    np.testing.assert_array_equal(db.get_vector(2), bytes_vector(b"silver slipped", DIM))
    assert db.query_text("silver slipped")[0].id == 2
    assert [h.id for h in db.search("gold rallied", k=1)] == [1]
    assert db.add_text("vix", zovur.Journal, "2024-06-05") == 4

    chart = tmp_path / "GC_4H_\udcff.png"  # a name that is not UTF-8 reaches the encoder as os.fsdecode gives it
    chart.write_bytes(b"png bytes")
    chart_id = db.add_image(chart, metadata(asset="GC_4H"))  # its own name would not fit a record
    assert image_encoder.batches[0] == [os.fsdecode(os.fsencode(chart))]
    assert db.add_images([chart], [metadata(date="2024-06-06")]) == [chart_id + 1]
    assert db.query_image(str(chart))[0].id in (chart_id, chart_id + 1)
    assert db.add_texts([], []) == []

    db.set_text_encoder(None)
    db.set_image_encoder(None)
    assert db.text_encoder() is None and db.image_encoder() is None
    with pytest.raises(zovur.ZelError, match=r"^Text query requires ONNX Runtime \(ZEL_USE_ONNX_RUNTIME\)$"):
        db.query_text("gold")
    with pytest.raises(zovur.ZelError, match="^Failed at index 0: Image encoding requires ONNX Runtime"):
        db.add_images([chart], [zovur.Metadata()])


def returning(value):
    class Fixed:
        dimension = DIM

        def __call__(self, texts):
            return value(len(texts)) if callable(value) else value
    return Fixed()


def raising(exc):
    class Raising:
        dimension = DIM

        def __call__(self, texts):
            raise exc
    return Raising()


BAD_ENCODERS = {
    "raises": (raising(ValueError("boom")), r"^Text encoder raised ValueError: boom$"),
    "1-D": (returning(lambda n: np.zeros(DIM)), r"^Text encoder must return a 2-D float array, got shape \(16,\)$"),
    "3-D": (returning(lambda n: np.zeros((n, 1, DIM))), r"got shape \(3, 1, 16\)$"),
    "not numbers": (returning([["a"]]), r"^Text encoder must return a 2-D float array, got list$"),
    "None": (returning(None), r"got shape \(\)$"),
    "too few rows": (returning(lambda n: np.zeros((n - 1, DIM))), r"^Text encoder returned 2 vectors for 3 inputs$"),
    "wrong width": (returning(lambda n: np.zeros((n, DIM + 1))),
                    r"^Text encoder returned a vector of dimension 17, expected 16$"),
    "NaN": (returning(lambda n: np.full((n, DIM), np.nan)), r"^Text encoder returned a value that is not finite$"),
    "inf": (returning(lambda n: np.full((n, DIM), np.inf)), r"not finite$"),
}


@pytest.mark.parametrize("case", BAD_ENCODERS)
def test_bad_encoder_output_stores_nothing(db, case):
    encoder, message = BAD_ENCODERS[case]
    db.set_text_encoder(encoder)
    with pytest.raises(zovur.ZelError, match=message):
        db.add_texts(["a", "b", "c"], [metadata(date="d")] * 3)
    with pytest.raises(zovur.ZelError):
        db.query_text("a")
    assert len(db) == 0 and db.find_by_date("d") == []


@pytest.mark.parametrize("encoder, error", [
    (object(), TypeError),                                  # not callable, no dimension
    (lambda texts: None, TypeError),                        # no dimension
    (type("Str", (), {"dimension": "384", "__call__": lambda s, t: None})(), TypeError),
    (type("Neg", (), {"dimension": -1, "__call__": lambda s, t: None})(), TypeError),
    (type("Zero", (), {"dimension": 0, "__call__": lambda s, t: None})(), zovur.InvalidArgumentError),
])
def test_attaching_refuses_what_is_not_an_encoder(db, encoder, error):
    db.set_text_encoder(WordEncoder())
    with pytest.raises(error):
        db.set_text_encoder(encoder)
    assert isinstance(db.text_encoder(), WordEncoder)


def test_projection_to_the_database_dimension(tmp_path):
    db = make_db(tmp_path / "db", dimension=24)
    db.set_text_encoder(WordEncoder(dimension=10))
    ids = db.add_texts(["gold", "silver"], [zovur.Metadata()] * 2)
    gold, silver = bytes_vector(b"gold", 10), bytes_vector(b"silver", 10)
    stored = [db.get_vector(i) for i in ids]
    assert stored[0].shape == (24,)
    # Projected up by an orthonormal map: lengths and angles are kept.
    assert np.dot(stored[0], stored[1]) == pytest.approx(float(np.dot(gold, silver)), rel=1e-4)
    assert (tmp_path / "db" / "models" / "projection.bin").is_file()
    db.sync()
    del db
    db = zovur.open_database(tmp_path / "db")
    db.set_text_encoder(WordEncoder(dimension=10))
    np.testing.assert_array_equal(db.get_vector(db.add_text("gold", zovur.Metadata())), stored[0])


def test_ingest_with_encoders(tmp_path):
    archive = tmp_path / "archive"
    (archive / "charts").mkdir(parents=True)
    (archive / "reports").mkdir()
    (archive / "2024-06-03_Journal.md").write_text("# Journal\nBias: Bearish\nHawkish Fed speakers.\n")
    (archive / "reports" / "Weekly_Rundown_2024-06-07.md").write_text("# Weekly\nSilver led.\n")
    (archive / "charts" / "GC_4H_2024-06-04.png").write_bytes(b"\x89PNG")
    db = make_db(tmp_path / "db")
    db.set_text_encoder(WordEncoder())
    db.set_image_encoder(FileEncoder())
    config = zovur.IngestConfig()
    config.bellwether_output = archive
    stats = zovur.BellwetherIngest(db).ingest(config)
    assert (stats.journals_added, stats.reports_added, stats.charts_added, stats.errors) == (1, 1, 1, 0)
    journal = db.find_by_type(zovur.Journal)[0]
    np.testing.assert_array_equal(db.get_vector(journal.id), bytes_vector(
        (archive / "2024-06-03_Journal.md").read_bytes(), DIM))

    db.set_text_encoder(raising(RuntimeError("model offline")))
    config.incremental = False
    stats = zovur.BellwetherIngest(db).ingest(config)
    assert stats.errors == 2 and stats.charts_added == 1
    assert all(m.endswith(": Text encoder raised RuntimeError: model offline") for m in stats.error_messages)


def test_keyboard_interrupt_in_an_encoder_reaches_the_caller(db):
    db.set_text_encoder(raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        db.add_texts(["a", "b"], [zovur.Metadata()] * 2)
    assert len(db) == 0


def test_the_database_lets_its_encoder_go(tmp_path):
    encoder = WordEncoder()
    gone = weakref.ref(encoder)
    db = make_db(tmp_path / "db")
    db.set_text_encoder(encoder)
    del encoder
    assert gone() is not None
    db.set_text_encoder(None)
    gc.collect()
    assert gone() is None

    encoder = WordEncoder()
    gone = weakref.ref(encoder)
    db.set_text_encoder(encoder)
    del encoder, db
    gc.collect()
    assert gone() is None


def test_encoder_called_from_other_threads(db):
    encoder = WordEncoder()
    db.set_text_encoder(encoder)
    errors = []

    def work(n):
        try:
            for i in range(20):
                db.add_text(f"t{n}-{i}", zovur.Metadata())
                db.query_text(f"t{n}-{i}")
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(db) == 60
