"""Writing an archive's documents out as training data: which formats, where
a file may be written, and the writing itself (whole or not at all)."""
from __future__ import annotations

import json
import pathlib

from ._errors import ArchiveError
from ._files import write_atomically
from ._zovur import VectorDatabase

JSON_SUFFIXES = (".jsonl", ".json", ".ndjson")
ARROW_SUFFIXES = (".parquet", ".arrow", ".feather", ".ipc")


def check_target(out: pathlib.Path, database: pathlib.Path) -> str:
    """The format `out` is written in (its suffix, lower-cased). ValueError
    for a suffix of no format; ArchiveError naming `out` when it may not be
    written there (a missing directory is write_atomically's to refuse);
    ImportError when its format needs pyarrow and there is none."""
    suffix = out.suffix.lower()
    if suffix not in JSON_SUFFIXES + ARROW_SUFFIXES:
        raise ValueError(f"unknown format {out.suffix or '(no suffix)'!r}; use .jsonl for JSON lines, "
                         ".parquet, or .arrow/.feather")
    if out.is_relative_to(database):
        raise ArchiveError(f"{out} is inside the database directory {database}; write the export elsewhere")
    if out.is_dir():
        raise ArchiveError(f"{out} is a directory; name the file to write")
    if suffix in ARROW_SUFFIXES:
        try:
            import pyarrow  # noqa: F401
        except ImportError as error:
            raise ImportError(f"writing {suffix} needs pyarrow: pip install pyarrow") from error
    return suffix


def export(db: VectorDatabase, firsts: set[int], out: pathlib.Path, database: pathlib.Path) -> int:
    """Writes the records whose ids are in `firsts` (one per document) to
    `out`, as check_target allows; returns how many."""
    suffix = check_target(out, database)

    def write_json_lines(temp: pathlib.Path) -> None:
        everything = temp.with_name(temp.name + ".all")
        try:
            db.export_training_data(everything)
            with everything.open(encoding="utf-8") as lines, temp.open("w", encoding="utf-8", newline="\n") as kept:
                for line in lines:
                    if json.loads(line)["id"] in firsts:
                        kept.write(line)
        finally:
            everything.unlink(missing_ok=True)

    def write_table(temp: pathlib.Path) -> None:
        import pyarrow as pa
        table = db.to_arrow()
        table = table.filter(pa.array([id in firsts for id in table.column("id").to_pylist()]))
        if suffix == ".parquet":
            import pyarrow.parquet as pq
            pq.write_table(table, temp)
        else:
            import pyarrow.feather as feather
            feather.write_feather(table, temp)

    try:
        write_atomically(out, write_json_lines if suffix in JSON_SUFFIXES else write_table)
    except (RuntimeError, OSError) as error:
        raise ArchiveError(f"cannot write {out}: {error}") from error
    return len(firsts)
