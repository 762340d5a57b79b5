import pathlib
import shutil

import numpy as np
import pytest

import zovur

DIM = 16
SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "archive"


def copy_sample(root, journals=(), reports=(), charts=()):
    """An archive laid out as the sample one, of some of its files: journals
    by date, reports and charts by file name."""
    (root / "reports").mkdir(parents=True)
    (root / "charts").mkdir()
    for day in journals:
        shutil.copy(SAMPLE / f"{day}_Journal.md", root)
    for name in reports:
        shutil.copy(SAMPLE / "reports" / name, root / "reports")
    for name in charts:
        shutil.copy(SAMPLE / "charts" / name, root / "charts")
    return root


def make_db(path, dimension=DIM):
    config = zovur.DatabaseConfig()
    config.path = path
    config.dimension = dimension
    db = zovur.VectorDatabase(config)
    db.init()
    return db


def metadata(**fields):
    md = zovur.Metadata()
    for name, value in fields.items():
        setattr(md, name, value)
    return md


@pytest.fixture
def db(tmp_path):
    return make_db(tmp_path / "db")


@pytest.fixture
def filled_db(db):
    """Three records: ids 1..3, with one query result, stats and metadata to read."""
    rng = np.random.default_rng(7)
    for i, (kind, date) in enumerate(
        [(zovur.Journal, "2024-06-03"), (zovur.Chart, "2024-06-04"), (zovur.Journal, "2024-06-04")]
    ):
        db.add_vector(rng.random(DIM, dtype=np.float32), metadata(type=kind, date=date, asset=f"A{i}"))
    return db


@pytest.fixture(scope="session")
def sample_db(tmp_path_factory):
    """The sample archive's database, built once: with the built-in encoder
    when the "embed" extra is installed, by words alone otherwise."""
    db = tmp_path_factory.mktemp("sample") / "db"
    with zovur.Archive(db, create=True) as archive:
        report = archive.ingest(SAMPLE)
    assert report.error_count() == 0
    return db


# A journal that tries to put markup and script into the page, and to
# reach files outside the archive.
HOSTILE = """# Daily Journal: Friday 7 June 2024

Gold: $2,301.50 | Silver: $29.40
Bias: Bearish

## Notes

<script>window.pwned = "script"</script>

<img src=x onerror="window.pwned = 'onerror'">

<a href="javascript:window.pwned='anchor'">an anchor</a> and [a link](javascript:window.pwned='link'),
[its entity](JAVASCRIPT&#58;window.pwned='entity'), [data](data:text/html;base64,PHNjcmlwdD4=),
[a file](file:///etc/passwd), <javascript:window.pwned='autolink'> and [safe](https://example.org/notes).

![escape](../../../../etc/passwd) ![absolute](/etc/passwd) ![ours](charts/GC_4H_2024-06-03.png)
"""


@pytest.fixture
def hostile(tmp_path):
    """A words-only archive with a journal that tries every trick."""
    root = copy_sample(tmp_path / "archive", journals=["2024-06-03"], charts=["GC_4H_2024-06-03.png"])
    (root / "2024-06-07_Journal.md").write_text(HOSTILE)
    with zovur.Archive(tmp_path / "db", create=True, encoder=None) as a:
        a.ingest(root)
        ids = {d.path.name: d.id for d in a.documents()}
    return root, tmp_path / "db", ids
