"""Arrow export and import of a database against a plain NumPy copy of the same data.

    .venv/bin/python bench/arrow_bench.py [--n 100000] [--dim 512] [--rounds 5] [--ef-construction 40]

Needs pyarrow (the "arrow" extra). In one process, on the same data:
  - build: n random vectors with a record each added through add_vector from
    a float32 array, row by row (the plain way in);
  - export: VectorDatabase.to_arrow() against np.array(copy=True) of the ids
    and the vectors (the least any export costs), medians of --rounds;
  - import: VectorDatabase.add_arrow(table) into a second database against
    the build above; the conversion from the table to the rows add_vector takes
    is also timed alone (median of --rounds), against the same NumPy copy.
The index build dominates both the build and the import, so both use the
same, lower, --ef-construction to keep the run short on a shared machine.
"""
import argparse
import statistics
import sys
import tempfile
import time

import numpy as np

import zovur
from zovur import _arrow


def make_db(path, dim, ef_construction, n):
    config = zovur.DatabaseConfig()
    config.path = path
    config.dimension = dim
    config.hnsw_ef_construction = ef_construction
    config.max_elements = max(n, 1)
    db = zovur.VectorDatabase(config)
    db.init()
    return db


def timed(call, rounds):
    times = []
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--ef-construction", type=int, default=40)
    args = parser.parse_args()
    try:
        import pyarrow as pa
    except ImportError:
        print("arrow_bench: skipped, pyarrow is not installed (the \"arrow\" extra)")
        return 0

    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    types = [zovur.Journal, zovur.Chart, zovur.WeeklyRundown]
    with tempfile.TemporaryDirectory() as tmp:
        source = make_db(f"{tmp}/source", args.dim, args.ef_construction, args.n)
        start = time.perf_counter()
        ids = []
        for i in range(args.n):
            md = zovur.Metadata()
            md.type = types[i % 3]
            md.date = f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}"
            md.source_file = f"file_{i}.md"
            md.bias = "BULLISH"
            if i % 2:
                md.gold_price = 2000.0 + i % 500
            ids.append(source.add_vector(vectors[i], md))
        build = time.perf_counter() - start
        id_array = np.array(ids, dtype=np.uint64)

        copy_time, _ = timed(lambda: (np.array(id_array, copy=True), np.array(vectors, copy=True)), args.rounds)
        export_time, table = timed(source.to_arrow, args.rounds)
        assert table.num_rows == args.n
        convert_time, _ = timed(lambda: _arrow._rows_of(table, args.dim), args.rounds)

        target = make_db(f"{tmp}/target", args.dim, args.ef_construction, args.n)
        start = time.perf_counter()
        new_ids = target.add_arrow(table)
        import_time = time.perf_counter() - start
        assert len(new_ids) == args.n
        source.close()
        target.close()

    mib = vectors.nbytes / 2**20
    print(f"arrow_bench: {args.n} x {args.dim} float32 ({mib:.0f} MiB) with records, pyarrow {pa.__version__}, "
          f"ef_construction {args.ef_construction}, medians of {args.rounds}")
    rows = [
        ("NumPy copy of ids and vectors", copy_time, copy_time),
        ("to_arrow()", export_time, copy_time),
        ("table -> rows for add_vector", convert_time, copy_time),
        ("add_vector loop from NumPy", build, build),
        ("add_arrow(table)", import_time, build),
    ]
    print(f"{'step':<32}{'seconds':>10}{'ratio':>8}")
    for label, seconds, base in rows:
        print(f"{label:<32}{seconds:>10.3f}{seconds / base:>8.2f}")
    print("ratios: export steps against the NumPy copy, import against the add_vector loop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
