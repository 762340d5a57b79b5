"""zovur serve: a local page and JSON API over one archive (the "serve"
extra: FastAPI on uvicorn, markdown-it-py). Importing zovur never loads it."""
from .app import create_app
from .listening import allowed_hosts, is_loopback, listen

__all__ = ["allowed_hosts", "create_app", "is_loopback", "listen"]
