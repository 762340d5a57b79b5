"""python -m zovur: the zovur command."""
import sys

from .cli import main

sys.exit(main())
