"""zovur against hnswlib, FAISS HNSW, usearch and ScaNN from Python, in one run:
queries per CPU second at equal recall@10, memory, and disk.

    .venv/bin/python bench/peers_bench.py [--data sentences|clustered|both] [--n N] [--queries 1000]
        [--repeat 3] [--skip-memory] [--out bench/results/peers.md]

Data (generated once under bench/data/peers/, kept out of git):
  sentences  sentences of the docstrings of Python's standard library and of
             the packages installed beside it (read with ast from their
             sources), embedded with
             zovur.SentenceEncoder: 384-d, cosine, unit length
  clustered  512-d vectors around 256 Gaussian centres, cosine
The last --queries vectors are held out as queries; exact answers come from a
NumPy scan. Every library indexes the same vectors with m = 16 (ScaNN: a tree
of sqrt(n) leaves with asymmetric hashing and exact re-ranking), built with
every core; the searches run on one thread.

Speed: for each library and each setting of its search knob (ef; ScaNN:
leaves searched), recall@10 and queries per CPU second of the calling thread
(time.thread_time: the machine is shared, and its wall clock also counts the
time other jobs hold the core), in two modes: one call per query (zovur:
search_vector, the light path, and query_vector, which builds result objects
with their records) and all queries in one batch call on one thread. Settings
and libraries are interleaved and the whole sweep repeated --repeat times;
figures are medians. At each recall level the fastest setting that reaches it
is compared.

Memory: each library in its own process (same data, m = 16): resident set
after building, and after loading the saved index in a fresh process and
running the queries. Disk: the blocks each library's saved index takes against
those of the zovur database directory, in its default layout and in
StorageLayout.IndexOnly.
"""
import argparse
import ast
import gc
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data" / "peers"
M = 16
EF_CONSTRUCTION = 200
K = 10
LEVELS = (0.90, 0.95, 0.99)
EFS = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384)
LEAVES = (2, 4, 8, 16, 32, 64, 128)


# ---- data -------------------------------------------------------------------

def stdlib_sentences(limit):
    """Distinct sentences of 6 to 40 words from the docstrings of the standard
    library and of the packages installed beside it."""
    seen, out = set(), []
    roots = [pathlib.Path(sysconfig.get_paths()[key]) for key in ("stdlib", "purelib")]
    for path in (p for root in roots for p in sorted(root.rglob("*.py"))):
        try:
            tree = ast.parse(path.read_text(encoding="utf-8", errors="replace"))
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            doc = ast.get_docstring(node)
            if not doc:
                continue
            for sentence in re.split(r"(?<=[.!?])\s+", " ".join(doc.split())):
                if 6 <= len(sentence.split()) <= 40 and sentence not in seen:
                    seen.add(sentence)
                    out.append(sentence)
                    if len(out) >= limit:
                        return out
    return out


def load_data(kind, n, queries):
    DATA.mkdir(parents=True, exist_ok=True)
    path = DATA / f"{kind}-{n}-{queries}.npy"
    if path.exists():
        return np.load(path)
    total = n + queries
    if kind == "sentences":
        import zovur
        texts = stdlib_sentences(total)
        if len(texts) < total:
            sys.exit(f"only {len(texts)} sentences in the standard library's docstrings; ask for fewer")
        rng = np.random.default_rng(7)
        texts = [texts[i] for i in rng.permutation(len(texts))]
        start = time.perf_counter()
        vectors = zovur.SentenceEncoder().encode(texts)
        print(f"embedded {total} sentences in {time.perf_counter() - start:.0f} s", flush=True)
    else:
        rng = np.random.default_rng(1)
        centres = rng.normal(size=(256, 512)).astype(np.float32)
        vectors = centres[rng.integers(0, 256, total)] + 0.5 * rng.normal(size=(total, 512)).astype(np.float32)
        vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    vectors = np.ascontiguousarray(vectors, dtype=np.float32)
    np.save(path, vectors)
    return vectors


def exact_neighbours(base, queries):
    out = np.empty((len(queries), K), np.int64)
    for i in range(0, len(queries), 256):
        scores = queries[i:i + 256] @ base.T
        top = np.argpartition(-scores, K, axis=1)[:, :K]
        order = np.argsort(-np.take_along_axis(scores, top, axis=1), axis=1)
        out[i:i + 256] = np.take_along_axis(top, order, axis=1)
    return out


# ---- the libraries, each behind one small interface ---------------------------
# build(base) / save(dir) / load(dir, dim); settings(); one(q, s) -> row
# positions; batch(Q, s) -> (rows, K) positions. Positions are 0-based rows
# of the base.

class Zovur:
    name = "zovur"

    def __init__(self, call="search_vector"):
        self.call = call
        self.name = "zovur" if call == "search_vector" else "zovur query_vector"

    def build(self, base, directory=None, layout=None):
        import zovur
        self.dir = pathlib.Path(directory or DATA / "zovur-db")
        shutil.rmtree(self.dir, ignore_errors=True)
        config = zovur.DatabaseConfig()
        config.path = self.dir
        config.dimension = base.shape[1]
        config.hnsw_m = M
        config.hnsw_ef_construction = EF_CONSTRUCTION
        config.neighbor_selection = zovur.Diverse
        if layout is not None:
            config.storage_layout = layout
        self.db = zovur.VectorDatabase(config)
        self.db.init()
        self.db.add_vectors(base, None, threads=0)

    def save(self, directory):
        self.db.sync()

    def load(self, directory, dim):
        import zovur
        self.dir = pathlib.Path(directory)
        self.db = zovur.open_database(self.dir, read_only=True)

    def settings(self):
        return EFS

    def _options(self, ef):
        import zovur
        o = zovur.QueryOptions()
        o.k, o.ef_search, o.include_metadata = K, ef, False
        return o

    def one_call(self, queries, ef):
        o = self._options(ef)
        if self.call == "query_vector":
            o.include_metadata = True
            query = self.db.query_vector
            return [[r.id - 1 for r in query(q, o)] for q in queries]
        search = self.db.search_vector
        return [search(q, o)[0].astype(np.int64) - 1 for q in queries]

    def batch(self, queries, ef):
        return self.db.search_batch(queries, self._options(ef), threads=1)[0].astype(np.int64) - 1

    def disk(self):
        return dir_bytes(self.dir)


class Hnswlib:
    name = "hnswlib"

    def build(self, base):
        import hnswlib
        self.index = hnswlib.Index(space="cosine", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
        self.index.add_items(base, np.arange(len(base)), num_threads=os.cpu_count())
        self.index.set_num_threads(1)

    def save(self, directory):
        self.path = pathlib.Path(directory) / "hnswlib.bin"
        self.index.save_index(str(self.path))

    def load(self, directory, dim):
        import hnswlib
        self.path = pathlib.Path(directory) / "hnswlib.bin"
        self.index = hnswlib.Index(space="cosine", dim=dim)
        self.index.load_index(str(self.path))
        self.index.set_num_threads(1)

    def settings(self):
        return EFS

    def one_call(self, queries, ef):
        self.index.set_ef(ef)
        knn = self.index.knn_query
        return [knn(q, k=K)[0][0] for q in queries]

    def batch(self, queries, ef):
        self.index.set_ef(ef)
        return self.index.knn_query(queries, k=K, num_threads=1)[0].astype(np.int64)

    def disk(self):
        return file_blocks(self.path)


class Faiss:
    name = "faiss HNSW"

    def build(self, base):
        import faiss
        faiss.omp_set_num_threads(os.cpu_count())
        # Inner product of unit vectors: the cosine ranking.
        self.index = faiss.IndexHNSWFlat(base.shape[1], M, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(base)
        faiss.omp_set_num_threads(1)

    def save(self, directory):
        import faiss
        self.path = pathlib.Path(directory) / "faiss.index"
        faiss.write_index(self.index, str(self.path))

    def load(self, directory, dim):
        import faiss
        self.path = pathlib.Path(directory) / "faiss.index"
        self.index = faiss.read_index(str(self.path))
        faiss.omp_set_num_threads(1)

    def settings(self):
        return EFS

    def one_call(self, queries, ef):
        self.index.hnsw.efSearch = ef
        search = self.index.search
        return [search(q[None], K)[1][0] for q in queries]

    def batch(self, queries, ef):
        self.index.hnsw.efSearch = ef
        return self.index.search(queries, K)[1]

    def disk(self):
        return file_blocks(self.path)


class Usearch:
    name = "usearch"

    def build(self, base):
        from usearch.index import Index
        self.index = Index(ndim=base.shape[1], metric="cos", dtype="f32", connectivity=M,
                           expansion_add=EF_CONSTRUCTION)
        self.index.add(np.arange(len(base)), base, threads=os.cpu_count())

    def save(self, directory):
        self.path = pathlib.Path(directory) / "usearch.index"
        self.index.save(str(self.path))

    def load(self, directory, dim):
        from usearch.index import Index
        self.path = pathlib.Path(directory) / "usearch.index"
        self.index = Index.restore(str(self.path))

    def settings(self):
        return EFS

    def one_call(self, queries, ef):
        self.index.expansion_search = ef
        search = self.index.search
        return [search(q, K, threads=1).keys for q in queries]

    def batch(self, queries, ef):
        self.index.expansion_search = ef
        return self.index.search(queries, K, threads=1).keys.astype(np.int64)

    def disk(self):
        return file_blocks(self.path)


class Scann:
    name = "ScaNN"

    def build(self, base):
        import scann
        leaves = max(16, int(np.sqrt(len(base))))
        self.index = (scann.scann_ops_pybind.builder(base, K, "dot_product")
                      .tree(num_leaves=leaves, num_leaves_to_search=16, training_sample_size=len(base))
                      .score_ah(2, anisotropic_quantization_threshold=0.2)
                      .reorder(100).build())

    def save(self, directory):
        self.path = pathlib.Path(directory) / "scann"
        shutil.rmtree(self.path, ignore_errors=True)
        self.path.mkdir(parents=True)
        self.index.serialize(str(self.path))

    def load(self, directory, dim):
        import scann
        self.path = pathlib.Path(directory) / "scann"
        self.index = scann.scann_ops_pybind.load_searcher(str(self.path))

    def settings(self):
        return LEAVES

    def one_call(self, queries, leaves):
        search = self.index.search
        return [search(q, final_num_neighbors=K, pre_reorder_num_neighbors=100, leaves_to_search=leaves)[0]
                for q in queries]

    def batch(self, queries, leaves):
        return self.index.search_batched(queries, final_num_neighbors=K, pre_reorder_num_neighbors=100,
                                         leaves_to_search=leaves)[0].astype(np.int64)

    def disk(self):
        return dir_bytes(self.path)


LIBRARIES = {"zovur": Zovur, "hnswlib": Hnswlib, "faiss": Faiss, "usearch": Usearch, "scann": Scann}


def file_blocks(path):
    """Bytes of disk blocks a file takes (a sparse file's length does not count)."""
    return pathlib.Path(path).stat().st_blocks * 512


def dir_bytes(path):
    return sum(file_blocks(f) for f in pathlib.Path(path).rglob("*") if f.is_file())


def recall(found, truth):
    hits = sum(len(set(np.asarray(row).tolist()) & set(t.tolist())) for row, t in zip(found, truth))
    return hits / (len(truth) * K)


def timed(fn):
    start = time.thread_time()
    result = fn()
    return result, time.thread_time() - start


# ---- speed --------------------------------------------------------------------

def speed(kind, base, queries, truth, repeat):
    engines = []
    for name, cls in LIBRARIES.items():
        try:
            engine = cls()
            start = time.perf_counter()
            engine.build(base)
            print(f"  {engine.name}: built in {time.perf_counter() - start:.0f} s", flush=True)
            engines.append(engine)
        except ImportError as e:
            print(f"  {name}: not installed ({e})", flush=True)
    for engine in engines:
        if isinstance(engine, Zovur):
            slow = Zovur("query_vector")
            slow.db = engine.db
            engines.insert(1, slow)
            break
    rows = {}  # (library, mode, setting) -> [(recall, qps)]
    for r in range(repeat):
        for engine in engines:
            for setting in engine.settings():
                modes = [("one call", engine.one_call)]
                if engine.name != "zovur query_vector":
                    modes.append(("batch", engine.batch))
                for mode, call in modes:
                    found, cpu = timed(lambda: call(queries, setting))
                    rows.setdefault((engine.name, mode, setting), []).append(
                        (recall(found, truth), len(queries) / max(cpu, 1e-9)))
        print(f"  pass {r + 1}/{repeat} done", flush=True)
    medians = {key: (statistics.median(v[0] for v in vals), statistics.median(v[1] for v in vals))
               for key, vals in rows.items()}
    return [e.name for e in engines], medians


def at_recall(medians, library, mode, level):
    """The fastest setting of `library` whose median recall reaches `level`: (qps, setting, recall)."""
    best = None
    for (lib, m, setting), (rec, qps) in medians.items():
        if lib == library and m == mode and rec >= level and (best is None or qps > best[0]):
            best = (qps, setting, rec)
    return best


def speed_tables(kind, names, medians):
    lines = []
    for mode in ("one call", "batch"):
        libs = [n for n in names if mode == "one call" or n != "zovur query_vector"]
        lines.append(f"\n**{kind}, {'one call per query' if mode == 'one call' else 'all queries in one call, one thread'}**"
                     " (queries per CPU second at the fastest setting reaching the recall; setting in brackets)\n")
        lines.append("| recall@10 at least | " + " | ".join(libs) + " | zovur / hnswlib | zovur / best other |")
        lines.append("|---" * (len(libs) + 3) + "|")
        for level in LEVELS:
            cells, found = [], {}
            for lib in libs:
                best = at_recall(medians, lib, mode, level)
                found[lib] = best
                cells.append("not reached" if best is None else f"{best[0]:,.0f} ({best[1]})")
            ours = found.get("zovur")
            others = [found[l][0] for l in libs if l not in ("zovur", "zovur query_vector") and found[l]]
            ratio_h = f"{ours[0] / found['hnswlib'][0]:.2f}" if ours and found.get("hnswlib") else "-"
            ratio_b = f"{ours[0] / max(others):.2f}" if ours and others else "-"
            lines.append(f"| {level:.2f} | " + " | ".join(cells) + f" | {ratio_h} | {ratio_b} |")
    return "\n".join(lines)


# ---- memory and disk ------------------------------------------------------------

def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def memory_child(library, data_path, phase, directory, layout):
    """Runs in its own process; prints one JSON line."""
    base_all = np.load(data_path)
    nq = int(os.environ["PEERS_QUERIES"])
    base, queries = base_all[:-nq], base_all[-nq:]
    engine = LIBRARIES[library]()
    # The module itself (and what it imports) is not the index's memory.
    __import__({"zovur": "zovur", "hnswlib": "hnswlib", "faiss": "faiss", "usearch": "usearch.index",
                "scann": "scann"}[library])
    gc.collect()
    if phase == "build":
        before = rss_bytes()
        if library == "zovur":
            import zovur
            engine.build(base, directory, getattr(zovur.StorageLayout, layout))
        else:
            engine.build(base)
        gc.collect()
        after = rss_bytes()
        engine.save(directory)
        print(json.dumps({"rss": after - before, "disk": engine.disk()}))
    else:
        del base_all, base
        gc.collect()
        before = rss_bytes()
        engine.load(directory, queries.shape[1])
        setting = engine.settings()[3]
        engine.one_call(queries, setting)
        gc.collect()
        print(json.dumps({"rss": rss_bytes() - before}))


def memory(kind, data_path, nq):
    results = {}
    env = dict(os.environ, PEERS_QUERIES=str(nq))
    runs = [(lib, "VectorsFile") for lib in LIBRARIES] + [("zovur", "IndexOnly")]
    for library, layout in runs:
        label = library if library != "zovur" else f"zovur ({layout})"
        directory = DATA / f"mem-{library}-{layout}"
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        out = {}
        for phase in ("build", "load"):
            proc = subprocess.run([sys.executable, __file__, "--memory-child", library, str(data_path), phase,
                                   str(directory), layout], capture_output=True, text=True, env=env)
            if proc.returncode != 0:
                print(f"  {label} {phase}: failed: {proc.stderr.strip()[-300:]}", flush=True)
                break
            out.update({f"{phase} {k}": v for k, v in json.loads(proc.stdout.strip().splitlines()[-1]).items()})
        if out:
            results[label] = out
            print(f"  {label}: {out}", flush=True)
        shutil.rmtree(directory, ignore_errors=True)
    return results


def memory_table(kind, results):
    base = results.get("hnswlib")
    lines = [f"\n**{kind}: memory (resident set growth, MB) and disk (MB)**\n",
             "| library | after build | after reopen and query | saved files | build / hnswlib | reopen / hnswlib | disk / hnswlib |",
             "|---|---|---|---|---|---|---|"]
    for label, r in results.items():
        def ratio(key):
            return f"{r[key] / base[key]:.2f}" if base and key in r and base.get(key) else "-"
        lines.append(f"| {label} | {r.get('build rss', 0) / 1e6:.1f} | {r.get('load rss', 0) / 1e6:.1f} | "
                     f"{r.get('build disk', 0) / 1e6:.1f} | {ratio('build rss')} | {ratio('load rss')} | "
                     f"{ratio('build disk')} |")
    return "\n".join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory-child":
        memory_child(*sys.argv[2:7])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", choices=["sentences", "clustered", "both"], default="both")
    ap.add_argument("--n", type=int, default=0, help="base vectors (default: 30 000 sentences, 50 000 clustered)")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "bench" / "results" / "peers.md")
    args = ap.parse_args()
    kinds = ["sentences", "clustered"] if args.data == "both" else [args.data]
    load = os.getloadavg()
    report = [f"# zovur and its peers from Python\n\n`{' '.join(['.venv/bin/python', 'bench/peers_bench.py'] + sys.argv[1:])}`"
              f" on {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores shared with other jobs, load average "
              f"{load[0]:.1f} at the start"]
    for kind in kinds:
        n = args.n or (30_000 if kind == "sentences" else 50_000)
        vectors = load_data(kind, n, args.queries)
        base, queries = vectors[:-args.queries], vectors[-args.queries:]
        truth = exact_neighbours(base, queries)
        print(f"{kind}: {len(base)} x {base.shape[1]}, {len(queries)} queries", flush=True)
        names, medians = speed(kind, base, queries, truth, args.repeat)
        report.append(speed_tables(f"{kind} ({len(base)} x {base.shape[1]})", names, medians))
        report.append("\nEvery setting (median recall@10 / queries per CPU second):\n")
        report.append("| library | mode | setting | recall@10 | q/s |\n|---|---|---|---|---|")
        for (lib, mode, setting), (rec, qps) in sorted(medians.items(), key=lambda kv: (kv[0][0], kv[0][1], kv[0][2])):
            report.append(f"| {lib} | {mode} | {setting} | {rec:.3f} | {qps:,.0f} |")
        if not args.skip_memory:
            data_path = DATA / f"{kind}-{n}-{args.queries}.npy"
            report.append(memory_table(f"{kind} ({len(base)} x {base.shape[1]})", memory(kind, data_path, args.queries)))
    load = os.getloadavg()
    report.append(f"\nLoad average at the end: {load[0]:.1f}.")
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(report) + "\n")
    print("\n".join(report))


if __name__ == "__main__":
    main()
