"""The errors of the product layer, raised by the archive and its front-ends."""
from __future__ import annotations


class ArchiveError(Exception):
    """A failure the user can mend; the message names the path or argument."""


class ArchiveBusy(ArchiveError):
    """Another process holds the database for writing."""
