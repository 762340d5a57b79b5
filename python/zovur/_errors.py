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


# The library's refusal of a second writer. Told apart in one place, so
# that the archive never matches another error's text.
LOCKED = "Database is locked by another process"


def is_locked(error: RuntimeError) -> bool:
    """Whether the library refused to open a database for writing because
    another writer holds it."""
    return str(error) == LOCKED
