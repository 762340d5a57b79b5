"""Opening an archive's database: telling a database from a free place,
creating one, taking the writer's lock, and the settings and encoder record
the database's commit holds for the archive."""
from __future__ import annotations

import dataclasses
import json
import pathlib
from typing import Any

from ._encoder_record import EncoderIdentity
from ._errors import ArchiveBusy, ArchiveError
from ._models import PassageSettings
from ._zovur import (DatabaseConfig, DirectoryState, FileSystem, LockedError, NeighborSelection, Quantization,
                     RerankFloats, StorageLayout, VectorDatabase, directory_state, open_database)

# The archive's settings: a file of the database, committed with it.
SETTINGS_FILE = "archive.json"
# How a database may hold its vectors (Archive's `quantization`): floats, or
# 8-bit codes with the floats they are re-ranked with kept whole, at half
# precision, or not at all.
VectorForm = tuple[Quantization, RerankFloats]
QUANTIZATIONS: dict[str, VectorForm] = {
    "none": (Quantization.Float, RerankFloats.Float32),
    "int8": (Quantization.Int8, RerankFloats.Float32),
    "int8-f16": (Quantization.Int8, RerankFloats.Float16),
    "int8-bare": (Quantization.Int8, RerankFloats.Omitted),
}


def is_database(path: pathlib.Path, free_will_do: bool = False) -> bool:
    """Whether `path` holds a database; False for a free place (no such
    directory, an empty one, or one left by a creation cut short before its
    first commit) when `free_will_do`, ArchiveError otherwise. A free place
    whose parent directory is missing is refused: nothing but the database's
    own directory is ever created."""
    if path.is_file():
        raise ArchiveError(f"{path} is a file, not a database directory")
    state = directory_state(path)
    if state == DirectoryState.Database:
        return True
    if not free_will_do:
        what = "does not exist" if not path.exists() else "is not a Zelbase database (no config.json)"
        raise ArchiveError(f"{path} {what}")
    if state == DirectoryState.Foreign:
        raise ArchiveError(f"{path} is not empty and not a Zelbase database (no config.json); "
                           "choose a new or empty directory")
    if not path.parent.is_dir():
        raise ArchiveError(f"cannot create a database in {path}: no directory {path.parent} "
                           "(make it first; only the database's own directory is created)")
    return False


def open_or_create(path: pathlib.Path, *, writable: bool, create: bool, wait: float,
                  quantization: VectorForm, file_system: FileSystem | None,
                  dimension: int = 0) -> VectorDatabase:
    """The database in `path` (a new one, holding its vectors as
    `quantization` says, of `dimension` when that is larger than the
    default, when `create` and the place is free); a writer waits up to
    `wait` seconds for another writer."""
    if not is_database(path, free_will_do=create):
        config = DatabaseConfig()
        config.path = path
        # A smaller encoder's vectors are projected whole; a larger one's would not be.
        config.dimension = max(config.dimension, dimension)
        # The diverse rule keeps recall high at a small ef_search.
        config.neighbor_selection = NeighborSelection.Diverse
        config.file_system = file_system
        set_quantization(config, quantization)
        try:
            path.mkdir(exist_ok=True)
            db = VectorDatabase(config)
            db.init()
            return db
        except (RuntimeError, OSError) as error:
            raise ArchiveError(f"cannot create a database in {path}: {error}") from error
    try:
        return open_database(path, read_only=not writable, lock_timeout=wait if writable else 0.0,
                             file_system=file_system)
    except LockedError as error:
        raise ArchiveBusy(f"{path} is being written by another process (a zovur ingest?); "
                          "try again when it is done") from error
    except RuntimeError as error:
        raise ArchiveError(f"cannot open the database {path}: {error}") from error


def vector_settings(form: VectorForm) -> dict[str, Any]:
    """The database settings of `form`: 8-bit codes go with the index-only
    layout, where the index file holds the floats they are re-scored with."""
    settings: dict[str, Any] = {"quantization": form[0], "rerank_floats": form[1]}
    if form[0] == Quantization.Int8:
        settings["storage_layout"] = StorageLayout.IndexOnly
    return settings


def set_quantization(config: DatabaseConfig, form: VectorForm) -> None:
    for name, value in vector_settings(form).items():
        setattr(config, name, value)


def hold_vectors_as(db: VectorDatabase, form: VectorForm) -> None:
    """Rebuilds the index of a writer's database into `form` when it holds
    its vectors otherwise."""
    if (db.config().quantization, db.config().rerank_floats) == form:
        return
    try:
        db.rebuild_index(**vector_settings(form))
    except RuntimeError as error:
        raise ArchiveError(f"cannot rebuild the index of {db.config().path}: {error}") from error


def stored_settings(db: VectorDatabase, path: pathlib.Path) -> dict[str, Any]:
    """The archive's settings as its database's commit holds them (an
    archive of an older layout kept them beside it); {} when there are none."""
    try:
        stored_bytes = db.user_file(SETTINGS_FILE)
        if stored_bytes is None:
            stored_bytes = (path / SETTINGS_FILE).read_bytes()
        stored = json.loads(stored_bytes.decode("utf-8"))
    except (OSError, ValueError):
        return {}
    return stored if isinstance(stored, dict) else {}


def load_settings(db: VectorDatabase, path: pathlib.Path, wanted: PassageSettings | None) -> PassageSettings:
    """The archive's passage settings: those it was ingested with, else
    `wanted`, else the defaults."""
    try:
        passages = stored_settings(db, path)["passages"]
        return PassageSettings(int(passages["max_bytes"]), int(passages["overlap_bytes"]),
                               bool(passages.get("context", True)), bool(passages.get("whole", True)),
                               int(passages.get("max_embedded", PassageSettings.max_embedded)))
    except (OSError, ValueError, KeyError, TypeError):
        return wanted or PassageSettings()


def encoder_record(stored: dict[str, Any]) -> EncoderIdentity | None:
    """The encoder the archive's vectors come from, as its settings record
    it; None when they record none (an archive from before the record, or
    one never ingested with an encoder)."""
    return EncoderIdentity.from_json(stored.get("encoder"))


def save_settings(db: VectorDatabase, settings: PassageSettings, encoder: EncoderIdentity | None) -> None:
    """Keeps the settings in the database, committed with the next commit
    (nothing when they are there already)."""
    content: dict[str, Any] = {"version": 1, "passages": dataclasses.asdict(settings)}
    if encoder is not None:
        content["encoder"] = encoder.as_json()
    text = json.dumps(content, indent=1, sort_keys=True)
    db.set_user_file(SETTINGS_FILE, text.encode("utf-8"))


def choose_encoder(db: VectorDatabase, encoder: Any) -> tuple[Any | None, str]:
    """The encoder to attach, or None and why not."""
    if encoder is None:
        return None, "the archive was opened without a text encoder"
    if not isinstance(encoder, str):
        return encoder, ""
    if encoder != "auto":
        raise ValueError(f"encoder must be 'auto', None or an encoder object, got {encoder!r}")
    from .encoders import SentenceEncoder
    try:
        return SentenceEncoder.for_database(db), ""
    except ImportError as error:
        return None, str(error)
