"""The errors of the product layer, raised by the archive and its front-ends
(re-exported by zovur)."""
from __future__ import annotations

from collections.abc import Callable


class ArchiveError(Exception):
    """A failure the user can mend; the message names the path or argument."""


class ArchiveBusy(ArchiveError):
    """Another process holds the database for writing."""


class FilterError(ValueError):
    """A search filter that cannot hold.

    field: the argument at fault, as Filters names it ("date_from",
    "date_to", "type", "bias", "asset"); problem: what is wrong with it;
    against: the other argument it was measured against and its value, when
    the fault lies between two. worded() says it all in a front-end's own
    names for the arguments (the command line's "--from", say).
    """

    def __init__(self, field: str, problem: str, against: tuple[str, str] | None = None) -> None:
        self.field = field
        self.problem = problem
        self.against = against
        super().__init__(self.worded())

    def worded(self, name: Callable[[str], str] = str) -> str:
        other = f" {name(self.against[0])} {self.against[1]}" if self.against else ""
        return f"{name(self.field)}: {self.problem}{other}"


class NotInArchive(ArchiveError):
    """Something the archive does not hold: a journal of the date asked for,
    or a file it will not read (gone, or leading out of it). `short` is the
    message without the path it is about, for a caller that names it."""

    def __init__(self, message: str, short: str) -> None:
        super().__init__(message)
        self.short = short
