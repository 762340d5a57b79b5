"""8-bit quantized search against the float graph and against FAISS HNSW over
SQ8 and usearch i8, in one run: queries per CPU second at equal recall@10,
resident memory after reopening and querying, disk, and build time.

    .venv/bin/python bench/quantized_bench.py [--n 100000] [--dim 384] [--queries 1000]
        [--repeat 3] [--reuse] [--forms] [--out bench/results/quantized.md]

--reuse loads the indexes an earlier run of the same size saved (and its
build times) instead of building them again: a 1 000 000-vector build of
the four libraries takes most of an hour on two cores.

Data (generated under /tmp/zel-quantized, kept out of git): unit vectors around 1 024
Gaussian centres with noise tuned to real embeddings' recall curve (see NOISE; cosine), the last --queries held out as queries; exact
answers from a NumPy scan. Every library builds with m = 16 and an
ef_construction of 200 on every core; searches run on one thread, one call
per query. zovur keeps both databases in StorageLayout.IndexOnly (the index
file holds the vectors): float, and quantization = Int8, where the graph is
walked on 8-bit codes and the best 2 x k hits (at least 20, at most ef)
re-ranked on the floats read from the index file. --forms adds the two
other 8-bit forms: the floats kept at half precision (rerank_floats =
Float16) and none kept (Omitted: the codes' own ranking, no re-ranking).

Speed: queries per CPU second of the calling thread (time.thread_time, as in
peers_bench.py: the machine is shared), medians of --repeat interleaved
sweeps over ef. Memory: each library in its own process, the resident-set
growth of loading the saved index and running the queries at the setting
that reached recall 0.95 (the page cache of the mapped file is not counted;
the pages a process touches are).
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import peers_bench as pb  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
# On disk, not in /dev/shm: the floats of a quantized database are meant to
# come from a file's pages.
SCRATCH = pathlib.Path("/tmp/zel-quantized")
LEVELS = (0.90, 0.95, 0.99)
EFS = (10, 16, 24, 28, 32, 40, 48, 64, 96, 128, 160, 192, 256)
# Noise around the centres chosen so that at 20 000 vectors hnswlib's recall
# curve (0.94 at ef 16, 0.97 at 24, 0.996 at 48) is close to that of the
# 384-d sentence embeddings of peers_bench.py at 30 000 (0.95 at 24, 0.99
# at 64): such Gaussian data is no stand-in for real vectors otherwise.
NOISE = 1.5
# Where this run's indexes are saved: one folder per size, so --reuse never
# loads another size's.
RUN = SCRATCH


def clustered(n, dim, queries, seed=3):
    path = SCRATCH / f"clustered-{n}-{dim}-{queries}.npy"
    if path.exists():
        return np.load(path)
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(1024, dim)).astype(np.float32)
    total = n + queries
    vectors = centres[rng.integers(0, len(centres), total)] + NOISE * rng.normal(size=(total, dim)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    vectors = np.ascontiguousarray(vectors, dtype=np.float32)
    SCRATCH.mkdir(parents=True, exist_ok=True)
    np.save(path, vectors)
    return vectors


class ZovurFloat(pb.Zovur):
    name = "zovur float"
    quantization = "Float"
    rerank_floats = "Float32"
    tag = "Float"

    def __init__(self):
        super().__init__()
        self.name = type(self).name

    def build(self, base, directory=None, layout=None):
        import zovur
        self.dir = pathlib.Path(directory or RUN / f"db-{self.tag}")
        shutil.rmtree(self.dir, ignore_errors=True)
        config = zovur.DatabaseConfig()
        config.path = self.dir
        config.dimension = base.shape[1]
        config.hnsw_m = pb.M
        config.hnsw_ef_construction = pb.EF_CONSTRUCTION
        config.neighbor_selection = zovur.Diverse
        config.storage_layout = zovur.StorageLayout.IndexOnly
        config.quantization = getattr(zovur.Quantization, self.quantization)
        config.rerank_floats = getattr(zovur.RerankFloats, self.rerank_floats)
        config.max_elements = len(base)
        self.db = zovur.VectorDatabase(config)
        self.db.init()
        self.db.add_vectors(base, None, threads=0)
        self.db.sync()

    def settings(self):
        return EFS


class ZovurInt8(ZovurFloat):
    name = "zovur int8"
    quantization = "Int8"
    tag = "Int8"


class ZovurInt8Half(ZovurInt8):
    name = "zovur int8-f16"
    rerank_floats = "Float16"
    tag = "Int8-f16"


class ZovurInt8Bare(ZovurInt8):
    name = "zovur int8-bare"
    rerank_floats = "Omitted"
    tag = "Int8-bare"


class FaissSQ8(pb.Faiss):
    name = "faiss HNSW SQ8"

    def build(self, base):
        import faiss
        faiss.omp_set_num_threads(os.cpu_count())
        self.index = faiss.IndexHNSWSQ(base.shape[1], faiss.ScalarQuantizer.QT_8bit, pb.M,
                                       faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = pb.EF_CONSTRUCTION
        self.index.train(base)
        self.index.add(base)
        faiss.omp_set_num_threads(1)

    def settings(self):
        return EFS


class UsearchI8(pb.Usearch):
    name = "usearch i8"

    def build(self, base):
        from usearch.index import Index
        self.index = Index(ndim=base.shape[1], metric="cos", dtype="i8", connectivity=pb.M,
                           expansion_add=pb.EF_CONSTRUCTION)
        self.index.add(np.arange(len(base)), base, threads=os.cpu_count())

    def settings(self):
        return EFS


LIBRARIES = {"zovur float": ZovurFloat, "zovur int8": ZovurInt8, "faiss HNSW SQ8": FaissSQ8,
             "usearch i8": UsearchI8}
FORMS = {"zovur int8-f16": ZovurInt8Half, "zovur int8-bare": ZovurInt8Bare}


def builds_path(base):
    return RUN / "builds.json"


def load_all(base):
    engines = []
    for name, cls in LIBRARIES.items():
        engine = cls()
        engine.load(engine_dir(name), base.shape[1])
        engines.append(engine)
    return engines, json.loads(builds_path(base).read_text())


def build_all(base):
    engines, build_s = [], {}
    for name, cls in LIBRARIES.items():
        engine = cls()
        start = time.perf_counter()
        engine.build(base)
        build_s[name] = time.perf_counter() - start
        print(f"  {name}: built in {build_s[name]:.1f} s", flush=True)
        directory = engine_dir(name)
        if not isinstance(engine, ZovurFloat):
            shutil.rmtree(directory, ignore_errors=True)
            directory.mkdir(parents=True)
            engine.save(directory)
        engines.append(engine)
    builds_path(base).write_text(json.dumps(build_s))
    return engines, build_s


def sweep(engines, queries, truth, repeat):
    rows = {}
    for r in range(repeat):
        for engine in engines:
            for ef in engine.settings():
                found, cpu = pb.timed(lambda: engine.one_call(queries, ef))
                rows.setdefault((engine.name, "one call", ef), []).append(
                    (pb.recall(found, truth), len(queries) / max(cpu, 1e-9)))
        print(f"  pass {r + 1}/{repeat} done", flush=True)
    return {key: (statistics.median(v[0] for v in vals), statistics.median(v[1] for v in vals))
            for key, vals in rows.items()}


def engine_dir(name):
    return RUN / f"db-{LIBRARIES[name].tag}" if name.startswith("zovur") else \
        RUN / f"saved-{name.replace(' ', '-')}"


def memory_child(name, data_path, nq, ef, run):
    """Runs in its own process: resident growth of loading and querying."""
    global RUN
    RUN = pathlib.Path(run)
    queries = np.load(data_path)[-nq:]
    __import__("zovur" if name.startswith("zovur") else {"faiss HNSW SQ8": "faiss", "usearch i8": "usearch.index"}[name])
    engine = LIBRARIES[name]()
    before = pb.rss_bytes()
    engine.load(engine_dir(name), queries.shape[1])
    engine.one_call(queries, ef)
    print(json.dumps({"rss": pb.rss_bytes() - before, "disk": engine.disk()}))


def memory(data_path, nq, efs):
    out = {}
    for name in LIBRARIES:
        extra = ["--forms"] if name in FORMS else []
        proc = subprocess.run([sys.executable, __file__, "--memory-child", name, str(data_path), str(nq),
                               str(efs.get(name) or 64), str(RUN)] + extra, capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"  {name}: memory run failed: {proc.stderr.strip()[-300:]}", flush=True)
            continue
        out[name] = json.loads(proc.stdout.strip().splitlines()[-1])
        print(f"  {name}: {out[name]}", flush=True)
    return out


def report(args, n, dim, build_s, medians, mem, efs):
    names = list(LIBRARIES)
    lines = [f"## {n:,} x {dim} clustered (1 024 centres, noise {NOISE}, unit length, cosine), {args.queries} queries, "
             f"median of {args.repeat}\n",
             "Command: `.venv/bin/python bench/quantized_bench.py " + " ".join(sys.argv[1:]) + "`\n",
             "**Queries per CPU second, one call per query, at the fastest ef reaching the recall (ef in brackets)**\n",
             "| recall@10 at least | " + " | ".join(names) + " | int8 / float | int8 / best peer |"
             + "".join(f" {f.removeprefix('zovur ')} / float |" for f in names if f in FORMS),
             "|---" * (len(names) + 3 + sum(f in FORMS for f in names)) + "|"]
    for level in LEVELS:
        found = {name: pb.at_recall(medians, name, "one call", level) for name in names}
        cells = ["not reached" if found[n_] is None else f"{found[n_][0]:,.0f} ({found[n_][1]})" for n_ in names]
        ours, flt = found["zovur int8"], found["zovur float"]
        peers = [found[p][0] for p in ("faiss HNSW SQ8", "usearch i8") if found[p]]
        r1 = f"{ours[0] / flt[0]:.2f}" if ours and flt else "-"
        r2 = f"{ours[0] / max(peers):.2f}" if ours and peers else "-"
        forms = "".join(f" {found[f][0] / flt[0]:.2f} |" if found[f] and flt else " - |" for f in names if f in FORMS)
        lines.append(f"| {level:.2f} | " + " | ".join(cells) + f" | {r1} | {r2} |" + forms)
    lines += ["", "**Recall@10 by ef (medians)**\n", "| ef | " + " | ".join(names) + " |",
              "|---" * (len(names) + 1) + "|"]
    for ef in EFS:
        lines.append(f"| {ef} | " + " | ".join(f"{medians[(n_, 'one call', ef)][0]:.3f}" for n_ in names) + " |")
    base_rss = mem.get("zovur float", {}).get("rss")
    lines += ["", "**Memory after reopening and running the queries at the ef reaching 0.95 (resident growth), "
              "disk, build (wall, every core)**\n",
              "| library | ef | resident MB | / zovur float | disk MB | build s | / zovur float |",
              "|---|---|---|---|---|---|---|"]
    for name in names:
        m = mem.get(name, {})
        ratio = f"{m['rss'] / base_rss:.2f}" if base_rss and "rss" in m else "-"
        lines.append(f"| {name} | {efs.get(name)} | {m.get('rss', 0) / 1e6:.1f} | {ratio} | "
                     f"{m.get('disk', 0) / 1e6:.1f} | {build_s[name]:.1f} | {build_s[name] / build_s['zovur float']:.2f} |")
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory-child":
        if "--forms" in sys.argv:
            LIBRARIES.update(FORMS)
        memory_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--reuse", action="store_true", help="load the indexes of an earlier run of this size")
    ap.add_argument("--forms", action="store_true", help="also the 8-bit forms with halves and without floats")
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "bench" / "results" / "quantized.md")
    args = ap.parse_args()
    if args.forms:
        LIBRARIES.update(FORMS)
    global RUN
    RUN = SCRATCH / f"{args.n}x{args.dim}"
    RUN.mkdir(parents=True, exist_ok=True)
    data = clustered(args.n, args.dim, args.queries)
    data_path = SCRATCH / f"clustered-{args.n}-{args.dim}-{args.queries}.npy"
    base, queries = data[:-args.queries], data[-args.queries:]
    truth = pb.exact_neighbours(base, queries)
    engines, build_s = load_all(base) if args.reuse else build_all(base)
    medians = sweep(engines, queries, truth, args.repeat)
    efs = {}
    for name in LIBRARIES:
        best = pb.at_recall(medians, name, "one call", 0.95)
        efs[name] = best[1] if best else max(EFS)
    for engine in engines:
        if isinstance(engine, ZovurFloat):
            engine.db.close()
    del engines
    mem = memory(data_path, args.queries, efs)
    text = report(args, args.n, args.dim, build_s, medians, mem, efs)
    print(text)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    with open(args.out, "a") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
