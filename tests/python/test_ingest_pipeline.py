"""An archive's ingest with its encoder elsewhere: in worker processes, or on
a local Ray cluster; a worker that dies mid-batch, files that change or
vanish while they are encoded. The result must be the database a run in one
process gives: the same ids, records and words, vectors within float noise."""
import functools
import importlib.util
import os
import pathlib

import numpy as np
import pytest

import zovur
from conftest import copy_sample
from test_archive import FACTS, WordEncoder, long_report

DAYS = ["2024-06-03", "2024-06-04", "2024-06-05", "2024-06-12", "2024-06-17"]


class Copyable(WordEncoder):
    """A word-hashing encoder that other processes can build again; it kills
    its own worker process when it meets `die_on`, and only there."""

    def __init__(self, die_on: str | None = None, worker: bool = False) -> None:
        super().__init__()
        self.die_on = die_on
        self.worker = worker

    def factory(self, threads):
        return functools.partial(Copyable, self.die_on, True)

    def __call__(self, texts):
        if self.worker and self.die_on and any(self.die_on in t for t in texts):
            os._exit(3)  # the worker dies mid-batch
        return super().__call__(texts)


def sample(root: pathlib.Path, extra: str | None = None) -> pathlib.Path:
    copy_sample(root, journals=DAYS, reports=["Weekly_Rundown_2024-06-21.md"], charts=["GC_4H_2024-06-03.png"])
    (root / "reports" / "Monthly_Yearly_Review_2024-07-31.md").write_text(long_report())
    if extra:
        (root / "reports" / "Desk_Notes_2024-07-18.md").write_text(long_report([extra]))
    return root


def snapshot(path: pathlib.Path):
    """Each record with its vector and words, by id."""
    with zovur.Archive(path, encoder=WordEncoder()) as a:
        out = {}
        for doc in a.documents():
            for id in doc.record_ids:
                meta = a.db.get_metadata(id)
                out[id] = (meta.source_file, meta.date, meta.type, a.db.text(id), a.db.get_vector(id))
        return out


def same_database(a, b):
    assert a.keys() == b.keys()
    for id in a:
        assert a[id][:4] == b[id][:4], id
        np.testing.assert_allclose(a[id][4], b[id][4], atol=1e-5)


def test_worker_processes_give_the_database_of_one_process(tmp_path):
    root = sample(tmp_path / "archive")
    with zovur.Archive(tmp_path / "here", create=True, encoder=Copyable()) as a:
        here = a.ingest(root)
    with zovur.Archive(tmp_path / "workers", create=True, encoder=Copyable()) as a:
        there = a.ingest(root, workers=2)
    assert here.error_count() == there.error_count() == 0 and here.passages == there.passages
    same_database(snapshot(tmp_path / "here"), snapshot(tmp_path / "workers"))


def test_a_dying_worker_costs_only_its_files(tmp_path):
    root = sample(tmp_path / "archive", extra="The DIEHERE marker takes its worker down.")
    with zovur.Archive(tmp_path / "db", create=True, encoder=Copyable(die_on="DIEHERE")) as a:
        report = a.ingest(root, workers=2)
        failed = [f for files in report.errors.values() for f in files]
        assert failed == [str(root / "reports" / "Desk_Notes_2024-07-18.md")]
        stored = {d.path.name for d in a.documents()}
        assert len(stored) == len(DAYS) + 3 and "Desk_Notes_2024-07-18.md" not in stored
        # Nothing half-stored: every record belongs to a stored document.
        ids = [i for d in a.documents() for i in d.record_ids]
        assert all(a.db.has_text(i) for i in ids) and a.db.words_stats().texts == len(ids)


class Meddling(WordEncoder):
    """Changes one file and deletes another while their texts are encoded."""

    def __init__(self, change: pathlib.Path, delete: pathlib.Path) -> None:
        super().__init__()
        self.change, self.delete = change, delete

    def __call__(self, texts):
        if self.delete.exists():
            self.delete.unlink()
            self.change.write_text(self.change.read_text() + "\nA late line.\n")
        return super().__call__(texts)


def test_files_that_change_or_vanish_while_encoded_wait_for_the_next_pass(tmp_path):
    root = sample(tmp_path / "archive")
    changed, gone = root / "2024-06-04_Journal.md", root / "2024-06-05_Journal.md"
    with zovur.Archive(tmp_path / "db", create=True, encoder=Meddling(changed, gone)) as a:
        report = a.ingest(root)
        assert report.changed_while_read == [str(changed)] and report.vanished == [str(gone)]
        assert report.error_count() == 0 and changed.name not in {d.path.name for d in a.documents()}
        again = a.ingest(root)
        assert again.added["journal"] == 1 and "late line" in a.search("late line", k=1)[0].passage.text


@pytest.mark.skipif(importlib.util.find_spec("ray") is None, reason="Ray is not installed (the ray extra)")
def test_a_local_ray_cluster_gives_the_database_of_one_process(tmp_path):
    import ray
    root = sample(tmp_path / "archive")
    with zovur.Archive(tmp_path / "here", create=True, encoder=Copyable()) as a:
        a.ingest(root)
    try:
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
                 runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join([str(pathlib.Path(__file__).parent),
                                                                           os.environ.get("PYTHONPATH", "")])}})
    except Exception as error:  # a sandbox without the ports or shared memory Ray needs
        pytest.skip(f"Ray cannot start here: {error}")
    try:
        with zovur.Archive(tmp_path / "ray", create=True, encoder=Copyable()) as a:
            report = a.ingest(root, ray="auto")
        assert report.error_count() == 0
        same_database(snapshot(tmp_path / "here"), snapshot(tmp_path / "ray"))
    finally:
        ray.shutdown()


class Interrupting:
    """Progress that presses Ctrl-C once the first file is stored."""

    def start(self, total, what): pass
    def note(self, message): pass
    def passages(self, n): pass

    def step(self, n):
        raise KeyboardInterrupt


def test_ctrl_c_commits_what_is_stored_and_stops_every_worker(tmp_path):
    import multiprocessing
    root = sample(tmp_path / "archive")
    with zovur.Archive(tmp_path / "db", create=True, encoder=Copyable()) as a:
        with pytest.raises(KeyboardInterrupt):
            a.ingest(root, workers=2, progress=Interrupting())
        assert multiprocessing.active_children() == []
    with zovur.Archive(tmp_path / "db", encoder=WordEncoder()) as a:
        stored = a.documents()
        assert 1 <= len(stored) < len(DAYS) + 3
        ids = [i for d in stored for i in d.record_ids]
        assert all(a.db.has_text(i) for i in ids) and a.db.words_stats().texts == len(ids)
    with zovur.Archive(tmp_path / "db", writable=True, encoder=Copyable()) as a:
        assert a.ingest(root).error_count() == 0  # the next pass stores the rest
        assert len(a.documents()) == len(DAYS) + 3
