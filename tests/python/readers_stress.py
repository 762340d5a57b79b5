"""One writer committing while reader processes query and refresh, for
test_readers.py (sized for CI) and bench/readers_bench.py (longer).

Commit b adds batch b (BATCH items whose vectors and records both carry b
and the item's number), marks batch b - 1 with bias "b<b>" and removes batch
b - 3. So one whole commit holds batches m - 2 .. m, each complete, all
marked but the newest m; a reader that ever sees anything else has mixed two
commits (or lost one).
"""
import multiprocessing
import os
import signal
import threading
import time

import numpy as np

import zovur

DIM = 16
BATCH = 40


def vector_of(batch, item):
    v = np.random.default_rng(batch * 100_003 + item).standard_normal(DIM).astype(np.float32)
    v[0], v[1] = batch, item
    return v


def record_of(batch, item):
    md = zovur.Metadata()
    md.type = zovur.Journal
    md.date = "2024-03-01"
    md.source_file = f"{batch}/{item}"
    return md


def create(path):
    config = zovur.DatabaseConfig()
    config.path = path
    config.dimension = DIM
    config.metric = zovur.L2
    db = zovur.VectorDatabase(config)
    db.init()
    db.close()


def batches_of(db):
    """{batch: [record, ...]} of every record the database holds."""
    batches = {}
    for md in db.find_by_type(zovur.Journal):
        batches.setdefault(int(md.source_file.split("/")[0]), []).append(md)
    return batches


def whole_commit_problems(db):
    """(newest batch, what is wrong with the commit db holds: [] when whole)."""
    batches = batches_of(db)
    newest = max(batches, default=0)
    problems = []
    for b, records in batches.items():
        if len(records) != BATCH:
            problems.append(f"batch {b} has {len(records)} records")
        if b + 2 < newest:
            problems.append(f"batch {b} outlived its removal at {newest}")
        want = "" if b == newest else f"b{b + 1}"
        if any(md.bias != want for md in records):
            problems.append(f"batch {b} is not marked {want!r}")
    if len(db) != BATCH * len(batches):
        problems.append(f"{len(db)} vectors for {len(batches)} batches")
    return newest, problems


def run_writer(path, syncing, committed, stop_after, stop, kill, seed):
    """Commits batches after the newest one committed, announcing each sync
    in `syncing` and its end in `committed`, until `stop` is set or
    `stop_after` commits (0: no limit) are done; then closes. Once `kill` is
    set, the next sync is cut short: a thread of this process sends it
    SIGKILL 0 to 10 ms into the sync (which runs without the interpreter
    lock)."""
    rng = np.random.default_rng(seed)
    db = zovur.open_database(path, lock_timeout=30)
    ids = {}
    for md in db.find_by_type(zovur.Journal):
        ids.setdefault(int(md.source_file.split("/")[0]), []).append(md.id)
    batch = max(ids, default=0)
    done = 0
    while not stop.is_set() and (stop_after == 0 or done < stop_after):
        batch += 1
        vectors = np.stack([vector_of(batch, i) for i in range(BATCH)])
        ids[batch] = db.add_vectors(vectors, [record_of(batch, i) for i in range(BATCH)])
        for id_ in ids.get(batch - 1, []):
            md = db.get_metadata(id_)
            md.bias = f"b{batch}"
            db.update_metadata(id_, md)
        for id_ in ids.pop(batch - 3, []):
            db.remove(id_)
        syncing.value = batch
        if kill.is_set():
            threading.Timer(float(rng.uniform(0, 0.010)), os.kill, (os.getpid(), signal.SIGKILL)).start()
        db.sync()
        committed.value = batch
        done += 1
    db.close()
def run_reader(path, refresh_every, stop, results):
    """Queries with the vector of an item it expects, checks every hit
    against its record, and refreshes every `refresh_every` seconds, checking
    the whole commit it moved to; puts its counts on `results` at the end."""
    rng = np.random.default_rng(os.getpid())
    out = {"queries": 0, "refreshes": 0, "moves": 0, "errors": [], "newest": 0, "seconds": 0.0}
    db = zovur.open_database(path, read_only=True)
    options = zovur.QueryOptions()
    options.k = 10
    started = time.perf_counter()
    newest, problems = whole_commit_problems(db)
    out["errors"] += problems
    last_refresh = started
    try:
        while not stop.is_set():
            batch = max(1, newest - int(rng.integers(0, 3)))
            for hit in db.query_vector(vector_of(batch, int(rng.integers(0, BATCH))), options):
                if hit.metadata is None:
                    out["errors"].append(f"hit {hit.id} has no record")
                    continue
                b, i = map(int, hit.metadata.source_file.split("/"))
                v = db.get_vector(hit.id)
                if v is None or v[0] != b or v[1] != i:
                    out["errors"].append(f"hit {hit.id} ({b}/{i}) lacks its vector")
            out["queries"] += 1
            if time.perf_counter() - last_refresh >= refresh_every:
                last_refresh = time.perf_counter()
                out["refreshes"] += 1
                if db.refresh():
                    out["moves"] += 1
                    seen, problems = whole_commit_problems(db)
                    out["errors"] += problems
                    if seen < newest:
                        out["errors"].append(f"refresh went back from batch {newest} to {seen}")
                    newest = seen
    except Exception as e:  # every failure counts, whatever raised it
        out["errors"].append(f"{type(e).__name__}: {e}")
    out["seconds"] = time.perf_counter() - started
    # The last word: the newest commit on disk, whole.
    try:
        db.refresh()
        out["newest"], problems = whole_commit_problems(db)
        out["errors"] += problems
    except Exception as e:
        out["errors"].append(f"final refresh: {type(e).__name__}: {e}")
    out["errors"] = out["errors"][:20]
    results.put(out)


class Stress:
    """A directory, `readers` reader processes and writers started on demand."""

    def __init__(self, path, readers=4, refresh_every=0.02):
        self.path = path
        self.ctx = multiprocessing.get_context("spawn")
        self.syncing = self.ctx.Value("q", 0)
        self.committed = self.ctx.Value("q", 0)
        self.results = self.ctx.Queue()
        self.stop_readers = self.ctx.Event()
        self.readers = [
            self.ctx.Process(target=run_reader, args=(path, refresh_every, self.stop_readers, self.results))
            for _ in range(readers)
        ]

    def start_writer(self, stop_after=0, seed=0):
        stop, kill = self.ctx.Event(), self.ctx.Event()
        writer = self.ctx.Process(
            target=run_writer, args=(self.path, self.syncing, self.committed, stop_after, stop, kill, seed)
        )
        writer.start()
        writer.kill_event = kill
        return writer, stop

    def start_readers(self):
        for r in self.readers:
            r.start()

    def kill_inside_sync(self, writer, timeout=60):
        """Has `writer` SIGKILLed inside its next sync; returns the batch of
        that sync and whether the writer died before announcing its end."""
        writer.kill_event.set()
        writer.join(timeout)
        return self.syncing.value, self.committed.value < self.syncing.value

    def finish_readers(self, timeout=60):
        self.stop_readers.set()
        out = [self.results.get(timeout=timeout) for _ in self.readers]
        for r in self.readers:
            r.join(timeout)
        return out
