"""The errors of the product layer, raised by the archive and its front-ends."""
from __future__ import annotations


class ArchiveError(Exception):
    """A failure the user can mend; the message names the path or argument."""


class ArchiveBusy(ArchiveError):
    """Another process holds the database for writing."""


class NotInArchive(ArchiveError):
    """Something the archive does not hold: a journal of the date asked for,
    or a file it will not read (gone, or leading out of it). `short` is the
    message without the path it is about, for a caller that names it."""

    def __init__(self, message: str, short: str) -> None:
        super().__init__(message)
        self.short = short
