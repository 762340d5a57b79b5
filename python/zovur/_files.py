"""Which files of an archive may be read: those whose real path lies inside
the archive, and, once stored, only while they hold what was stored.

An archive keeps its journals at its top level and its charts and reports in
"charts/" and "reports/", so a stored file's archive is its directory, or
that directory's parent for a file in charts/ or reports/. A link inside the
archive is followed; one that leads out of it (to /etc/passwd, say) is not.
"""
from __future__ import annotations

import os
import pathlib

from . import _zovur as z
from ._errors import ArchiveError, NotInArchive

# The subdirectories whose files belong to the archive above them.
SUBDIRECTORIES = ("charts", "reports")


def archive_of(path: pathlib.Path) -> pathlib.Path:
    """The archive a file of it lies in, by the archive's layout."""
    parent = path.parent
    return parent.parent if parent.name in SUBDIRECTORIES else parent


def inside(path: pathlib.Path, root: pathlib.Path) -> pathlib.Path:
    """The real path of `path`, which must lie inside the real path of `root`.
    NotInArchive when it does not, or cannot be resolved (gone, a link loop)."""
    try:
        real = pathlib.Path(os.path.realpath(path, strict=True))
        real_root = pathlib.Path(os.path.realpath(root, strict=True))
    except (OSError, RuntimeError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise NotInArchive(f"cannot read {path}: {reason}", reason) from error
    if not real.is_relative_to(real_root):
        outside = f"leads out of the archive {root} (to {real})"
        raise NotInArchive(f"{path} {outside}", outside)
    return real


def digest_of(record: z.Metadata, raw: bytes) -> str:
    """The content hash a record holds for a file's bytes: of the parsed
    text for a journal or report, of the bytes for a chart."""
    if record.type == z.Chart:
        return z.content_hash(raw)
    return z.content_hash(z.parse_markdown(raw, pathlib.Path(record.source_file).name).content)


def read_stored_file(record: z.Metadata, id: int) -> bytes:
    """The bytes of the file `record` was stored from, while it lies inside
    its archive and holds what was stored. ArchiveError otherwise."""
    path = pathlib.Path(record.source_file)
    try:
        real = inside(path, archive_of(path))
    except NotInArchive as error:
        raise NotInArchive(f"the file of document {id} ({path}): {error.short}", error.short) from error
    try:
        # No link is followed past the check: one swapped in since fails here.
        fd = os.open(real, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as file:
            raw = file.read()
    except OSError as error:
        raise ArchiveError(f"cannot read the file of document {id}: {error.strerror or error}") from error
    if not record.content_hash or digest_of(record, raw) != record.content_hash:
        raise ArchiveError(f"the file of document {id} ({path}) has changed since it was stored; "
                           "an ingest stores it again")
    return raw
