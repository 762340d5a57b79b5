"""Arrow and Parquet interop of VectorDatabase (to_arrow, add_arrow, add_parquet).

pyarrow is the optional "arrow" extra: it is imported here, when one of these
is called, so importing zovur never needs it.
"""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _zovur

if TYPE_CHECKING:
    import pyarrow as pa

# The metadata columns by kind ("id", "type", "text", "market", "time"), from
# the library's one description of the record.
FIELDS: dict[str, str] = dict(_zovur._metadata_fields())


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError as error:
        raise ImportError("Arrow and Parquet support needs pyarrow: pip install 'zovur[arrow]'") from error
    return pyarrow


def to_arrow(db: _zovur.VectorDatabase) -> pa.Table:
    pa = _pyarrow()
    columns = db._export_columns()
    vectors = columns.pop("vector")
    n, dim = vectors.shape
    names = ["id", "vector"]
    arrays = [pa.array(columns.pop("id"), pa.uint64()),
              pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1), pa.float32()), dim)]
    for key, column in columns.items():
        if isinstance(column, tuple):  # a market value: (values, present)
            values, present = column
            arrays.append(pa.array(values, pa.float32(), mask=~present))
        elif isinstance(column, list):
            arrays.append(pa.array(column, pa.string()))
        else:
            arrays.append(pa.array(column))
        names.append(key)
    assert all(len(a) == n for a in arrays)
    return pa.Table.from_arrays(arrays, names=names)


def _check_schema(pa: Any, table: Any, dimension: int) -> None:
    """Raises ValueError naming the first column that does not fit."""
    types = pa.types
    # pandas writes its index as "__index_level_0__"; such columns are not ours.
    unknown = [name for name in table.column_names if name not in FIELDS and name != "vector"
               and not name.startswith("__")]
    if unknown:
        raise ValueError(f"unknown column {unknown[0]!r}; the columns are vector, " + ", ".join(FIELDS))
    if "vector" not in table.column_names:
        raise ValueError("the table has no 'vector' column")
    schema = table.schema
    vector = schema.field("vector").type
    if not (types.is_fixed_size_list(vector) and types.is_floating(vector.value_type)):
        raise ValueError(f"column 'vector' must be a fixed-size list of floats, not {vector}")
    if vector.list_size != dimension:
        raise ValueError(f"column 'vector' holds {vector.list_size} values per row; the database's dimension "
                         f"is {dimension}")
    rules = {"id": (types.is_integer, "integers"), "type": (types.is_integer, "integers"),
             "time": (types.is_integer, "integers"), "market": (types.is_floating, "floats"),
             "text": (lambda t: types.is_string(t) or types.is_large_string(t), "strings")}
    for name, kind in FIELDS.items():
        accepts, what = rules[kind]
        if name in table.column_names and not accepts(schema.field(name).type):
            raise ValueError(f"column {name!r} must hold {what}, not {schema.field(name).type}")


def _rows_of(table: Any, dimension: int) -> tuple[np.ndarray, list[_zovur.Metadata]]:
    """The vectors as one (n, dimension) float32 array and a record per row.
    A null field reads as the record's default; a null vector is an error."""
    vector = table.column("vector").combine_chunks()
    if vector.null_count:
        row = vector.is_null().to_numpy(zero_copy_only=False).argmax()
        raise ValueError(f"column 'vector' is null in row {row}")
    flat = vector.flatten()
    if flat.null_count:
        raise ValueError("column 'vector' holds a null value inside a vector")
    values = flat.to_numpy(zero_copy_only=False)
    vectors = np.ascontiguousarray(values, dtype=np.float32).reshape(len(table), dimension)
    columns = {name: table.column(name).to_pylist() for name in table.column_names
               if name not in ("id", "vector") and not name.startswith("__")}
    records = []
    for i in range(len(table)):
        md = _zovur.Metadata()
        for name, column in columns.items():
            value = column[i]
            if value is None:
                continue
            if name == "type":
                md.type = _zovur.DocumentType(value)
            else:
                setattr(md, name, value)
        records.append(md)
    return vectors, records


def _add_rows(db: _zovur.VectorDatabase, vectors: np.ndarray, records: list[_zovur.Metadata]) -> list[int]:
    # One batch on one thread: the rows keep their order, and a bad row stores none of them.
    return db.add_vectors(vectors, records, threads=1)


def add_arrow(db: _zovur.VectorDatabase, table: pa.Table) -> list[int]:
    pa = _pyarrow()
    if not isinstance(table, pa.Table):
        raise TypeError(f"add_arrow takes a pyarrow.Table, not {type(table).__name__}")
    dimension = db.config().dimension
    _check_schema(pa, table, dimension)
    vectors, records = _rows_of(table, dimension)
    return _add_rows(db, vectors, records)


def add_parquet(db: _zovur.VectorDatabase, path: str | os.PathLike[str]) -> list[int]:
    _pyarrow()
    import pyarrow.parquet as pq

    return add_arrow(db, pq.read_table(path))
