"""Files and paths: which files of an archive may be read (those whose real
path lies inside the archive, and, once stored, only while they hold what
was stored), the paths a user names, and the one way a file is written.

An archive keeps its journals at its top level and its charts and reports in
"charts/" and "reports/", so a stored file's archive is its directory, or
that directory's parent for a file in charts/ or reports/. A link inside the
archive is followed; one that leads out of it (to /etc/passwd, say) is not.
"""
from __future__ import annotations

import errno
import hashlib
import os
import pathlib
import stat
import tempfile
from collections.abc import Callable

from ._errors import ArchiveError, NotInArchive
from ._zovur import Chart, Metadata, ParsedDocument, content_hash, parse_markdown

# The subdirectories whose files belong to the archive above them.
SUBDIRECTORIES = ("charts", "reports")
NOT_A_FILE = "not a regular file (a named pipe, a device or a socket)"
# What some editors write before a text's first character.
UTF8_BOM = b"\xef\xbb\xbf"


def reason(error: BaseException) -> str:
    """What went wrong, without the path (the message names it itself)."""
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def resolved(path: str | os.PathLike[str]) -> pathlib.Path:
    """`path` made absolute with its links followed; ArchiveError naming it
    when that cannot be done (a link that loops)."""
    try:
        return pathlib.Path(path).expanduser().resolve()
    except (OSError, RuntimeError) as error:  # a loop is a RuntimeError before Python 3.13
        raise ArchiveError(f"cannot follow the path {os.fsdecode(path)}: {reason(error)}") from None


def archive_root(path: str | os.PathLike[str]) -> pathlib.Path:
    """The root directory of an archive to ingest; ArchiveError when there is none."""
    root = resolved(path)
    if not root.exists():
        raise ArchiveError(f"archive not found: {root}")
    if not root.is_dir():
        raise ArchiveError(f"archive is not a directory: {root}")
    return root


def write_atomically(out: pathlib.Path, write: Callable[[pathlib.Path], None]) -> None:
    """Makes `out` hold what `write` writes, whole or not at all: `write`
    fills a new file beside it, which is synced to disk and renamed over
    `out`, and the directory is synced after; the new file is removed when
    anything fails. ArchiveError naming `out` when its directory is missing."""
    if not out.parent.is_dir():
        raise ArchiveError(f"cannot write {out}: no directory {out.parent}")
    fd, name = tempfile.mkstemp(prefix=f".{out.name}.", suffix=".tmp", dir=out.parent)
    os.close(fd)
    temp = pathlib.Path(name)
    try:
        write(temp)
        with temp.open("rb+") as written:
            os.fsync(written.fileno())
        temp.chmod(0o644)  # mkstemp's file is its owner's alone; a written file is not
        os.replace(temp, out)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise
    directory = os.open(out.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def file_sha256(path: pathlib.Path) -> str:
    """The SHA-256 of a file's bytes, as 64 hex digits, read in blocks."""
    digest = hashlib.sha256()
    with path.open("rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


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
        raise NotInArchive(f"cannot read {path}: {reason(error)}", reason(error)) from error
    if not real.is_relative_to(real_root):
        outside = f"leads out of the archive {root} (to {real})"
        raise NotInArchive(f"{path} {outside}", outside)
    return real


def digest_of(record: Metadata, raw: bytes) -> str:
    """The content hash a record holds for a file's bytes: of the parsed
    text for a journal or report, of the bytes for a chart."""
    if record.type == Chart:
        return content_hash(raw)
    return content_hash(parse_file(raw, record.source_file).content)


def parse_file(raw: bytes, path: str | os.PathLike[str]) -> ParsedDocument:
    """A journal's or report's bytes parsed, as they are stored: without a
    byte-order mark, which would hide the title on the first line."""
    return parse_markdown(raw.removeprefix(UTF8_BOM), pathlib.Path(path).name)


def read_file(path: pathlib.Path, *, follow_links: bool = True) -> bytes:
    """The bytes of a regular file; OSError for anything else, refused
    without waiting on it (a named pipe without a writer would block a read
    for ever, and opening it does not block here)."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow_links else os.O_NOFOLLOW)
    fd = os.open(path, flags)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, NOT_A_FILE, str(path))
        with os.fdopen(fd, "rb", closefd=False) as file:
            return file.read()
    finally:
        os.close(fd)


def read_stored_file(record: Metadata, id: int) -> bytes:
    """The bytes of the file `record` was stored from, while it lies inside
    its archive and holds what was stored. ArchiveError otherwise."""
    path = pathlib.Path(record.source_file)
    try:
        real = inside(path, archive_of(path))
    except NotInArchive as error:
        raise NotInArchive(f"the file of document {id} ({path}): {error.short}", error.short) from error
    try:
        # No link is followed past the check: one swapped in since fails here.
        raw = read_file(real, follow_links=False)
    except OSError as error:
        raise ArchiveError(f"cannot read the file of document {id}: {error.strerror or error}") from error
    if not record.content_hash or digest_of(record, raw) != record.content_hash:
        raise ArchiveError(f"the file of document {id} ({path}) has changed since it was stored; "
                           "an ingest stores it again")
    return raw
