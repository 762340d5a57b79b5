"""zovur serve: a local page and JSON API over one archive (the "serve"
extra: FastAPI on uvicorn, markdown-it-py). Importing zovur never loads it."""
from .app import create_app, is_loopback

__all__ = ["create_app", "is_loopback"]
