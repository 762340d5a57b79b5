# The package re-exports the compiled module, docstring and version included;
# the CPU check runs before the extension loads.

def _check_cpu() -> None:
    # The extension is built for AVX2 with FMA and F16C; fail clearly instead of
    # dying on an illegal instruction.
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    missing = {"avx2", "fma", "f16c"} - flags
                    if missing:
                        raise ImportError(
                            "zovur needs a processor with AVX2, FMA and F16C; this one lacks "
                            + ", ".join(sorted(missing))
                        )
                    return
    except OSError:
        pass


_check_cpu()

from ._zovur import __doc__, __version__  # noqa: E402,F401  (first, as in the compiled module)
# Everything else of it, the library's errors among them: ZelError (a
# RuntimeError carrying an ErrorCode) and its subclasses LockedError,
# NotFoundError, DamagedError, NoSpaceError and InvalidArgumentError.
from ._zovur import *  # noqa: E402,F401,F403
# The built-in sentence encoder; its own imports wait until one is made, so
# importing zovur needs nothing of the "embed" extra.
from .encoders import ImageEncoder, SentenceEncoder, TextEncoder, build_encoder  # noqa: E402,F401
# Searching an archive: the product's one object (see zovur.archive), its
# records and its errors.
from ._errors import ArchiveBusy, ArchiveError, FilterError, NotInArchive  # noqa: E402,F401
from ._fusion import Fusion  # noqa: E402,F401
from ._models import (ArchiveStats, Day, Document, Excerpt, Filters, Hit, IngestReport,  # noqa: E402,F401
                      PassageSettings)
from .archive import Archive  # noqa: E402,F401
