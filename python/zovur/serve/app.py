"""The archive's page and JSON API: an ASGI app over one read-only Archive.

Every answer comes from zovur.Archive; this module parses parameters, turns
errors into JSON and renders Markdown for the page. The archive is opened
read-only with follow=True, so an ingest --watch beside the server is seen
at the next request. An Archive is not safe to share between threads while
it refreshes, so every call to it runs on one worker thread; the event loop
stays free to parse requests and write answers meanwhile.

The API is GET only: a request with a body, another method, an unknown or
repeated parameter, a NUL byte, or a filter that looks like a file path is
refused; a question is taken as typed. Documents and charts are read by the
archive from the path their record holds; a request names a record id,
never a path. Filters are checked by zovur.Filters, whose errors become 400
answers naming their parameter.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import dataclasses
import functools
import os
import pathlib
import re
import urllib.parse
from collections.abc import AsyncIterator, Callable, Sequence
from typing import Annotated, Any, Literal, TypeVar

from fastapi import FastAPI, Path, Query, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse, JSONResponse, Response
from fastapi.staticfiles import StaticFiles
from pydantic import BaseModel, ConfigDict, Field
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from .._errors import ArchiveError, FilterError, NotInArchive
from .._models import Filters, Hit, figures
from .._text import TYPE_NAMES, is_iso_date, type_name
from .._zovur import Chart, Journal, __version__
from ..archive import Archive
from .render import chart_url, render

STATIC = pathlib.Path(__file__).with_name("static")
K_MAX = 100
QUESTION_MAX = 1000
QUERY_STRING_MAX = 4096
NEIGHBOURS = 5
# What every answer carries: the page loads nothing from elsewhere and runs
# no script that it did not ship itself.
SECURITY_HEADERS = [
    (b"content-security-policy", b"default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                 b"connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
]
# A value that names a file: a parent directory, an absolute or home path,
# or a drive. Every parameter but a question is checked for it: a question
# is text ("~2,400 support held", "/ES futures") and never names a file.
_PATH_LIKE = re.compile(r"(^|[\\/])\.\.([\\/]|$)|^[\\/~]|^[a-zA-Z]:[\\/]")
QUESTIONS = ("q",)

T = TypeVar("T")
Id = Annotated[int, Path(ge=1, description="a record id (any passage of the document)")]


class ApiError(Exception):
    """An answer other than 200: its status, a message, and the parameter at fault."""

    def __init__(self, status: int, message: str, parameter: str | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.parameter = parameter


def error_response(status: int, message: str, parameter: str | None = None) -> JSONResponse:
    body: dict[str, Any] = {"status": status, "message": message}
    if parameter is not None:
        body["parameter"] = parameter
    return JSONResponse({"error": body}, status_code=status)


# -- parameters ---------------------------------------------------------------------------


class _Params(BaseModel):
    # An unknown parameter is refused rather than ignored: a misspelt filter
    # would otherwise return unfiltered answers.
    model_config = ConfigDict(extra="forbid")


class Filtered(_Params):
    k: int = Field(10, ge=1, le=K_MAX, description=f"how many documents (1 to {K_MAX})")
    mode: Literal["hybrid", "rrf", "vector", "bm25"] = Field(
        "hybrid", description="hybrid (meaning and words), rrf, vector (meaning) or bm25 (words)")
    date_from: str | None = Field(None, description="dated this day (YYYY-MM-DD) or later")
    date_to: str | None = Field(None, description="dated this day (YYYY-MM-DD) or earlier")
    type: str | None = Field(None, max_length=40, description="one document type: " + ", ".join(TYPE_NAMES.values()))
    bias: str | None = Field(None, max_length=20, description="bullish, bearish or neutral")
    asset: str | None = Field(None, max_length=200, description="one asset, as a chart names it")
    one_per_date: bool = Field(False, description="at most one document per date")


class SearchParams(Filtered):
    q: str = Field(..., min_length=1, max_length=QUESTION_MAX, description="the question")


class TimelineParams(Filtered):
    q: str | None = Field(None, max_length=QUESTION_MAX, description="a question whose answers are marked")


class SimilarParams(_Params):
    date: str = Field(..., description="the day (YYYY-MM-DD) of a stored journal")
    k: int = Field(NEIGHBOURS, ge=1, le=K_MAX, description=f"how many days (1 to {K_MAX})")


class NoParams(_Params):
    pass


def _search_args(p: Filtered) -> dict[str, Any]:
    """The archive's search arguments from the parameters; a filter that
    cannot hold is refused naming its parameter (they bear Filters' names)."""
    try:
        filters = Filters(p.date_from, p.date_to, p.type or None, p.bias or None, p.asset or None)
    except FilterError as error:
        raise ApiError(400, error.worded(), error.field) from None
    return {"mode": p.mode, "filters": filters, "one_per_date": p.one_per_date}


# -- answers ------------------------------------------------------------------------------


def _segments(text: str, spans: Sequence[tuple[int, int]]) -> list[dict[str, Any]]:
    """The passage as runs of plain and matched text, so that the page marks
    words without parsing offsets (its strings count UTF-16 units)."""
    out, at = [], 0
    for start, end in sorted(spans):
        if start < at:
            continue
        if start > at:
            out.append({"text": text[at:start], "mark": False})
        out.append({"text": text[start:end], "mark": True})
        at = end
    if at < len(text):
        out.append({"text": text[at:], "mark": False})
    return out


def hit_json(hit: Hit) -> dict[str, Any]:
    """The archive's JSON form of a hit, its passage also as runs of text."""
    answer = hit.as_json()
    answer["passage"]["segments"] = _segments(hit.passage.text, hit.passage.highlights)
    return answer


# -- the app ------------------------------------------------------------------------------


class _Guard:
    """Checks a request before the app sees it: no body, GET only, a known
    host, a short query string and no path-like value; adds the security
    headers to every answer."""

    def __init__(self, app: ASGIApp, allowed_hosts: Sequence[str] | None) -> None:
        self.app = app
        self.allowed_hosts = {h.lower() for h in allowed_hosts} if allowed_hosts is not None else None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def secured(message: Message) -> None:
            if message["type"] == "http.response.start":
                message.setdefault("headers", [])
                message["headers"] = [*message["headers"], *SECURITY_HEADERS]
            await send(message)

        refusal = self.refusal(scope)
        if refusal is not None:
            await refusal(scope, receive, secured)
            return
        await self.app(scope, receive, secured)

    def refusal(self, scope: Scope) -> JSONResponse | None:
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}
        if headers.get("content-length", "0").strip() not in ("", "0") or "transfer-encoding" in headers:
            return error_response(413, "request bodies are not accepted: the API is read-only (GET)")
        if _PATH_LIKE.search(scope["path"][1:]) or "\\" in scope["path"]:
            return error_response(400, "the path names a file ('..', a backslash or an absolute path); files "
                                       "are named by record id only", "path")
        if scope["method"] != "GET":
            return error_response(405, f"method {scope['method']} is not allowed: the API is read-only (GET)")
        if self.allowed_hosts is not None:
            host = _host_name(headers.get("host", ""))
            if host not in self.allowed_hosts:
                return error_response(400, f"host {host!r} is not served here; use "
                                           f"{' or '.join(sorted(self.allowed_hosts))}", "host")
        query = scope.get("query_string", b"")
        if len(query) > QUERY_STRING_MAX:
            return error_response(414, f"the query string is longer than {QUERY_STRING_MAX} bytes")
        try:
            pairs = urllib.parse.parse_qsl(query.decode("utf-8"), keep_blank_values=True, strict_parsing=False,
                                           errors="strict")
        except UnicodeDecodeError:
            return error_response(400, "the query string is not valid UTF-8")
        seen: set[str] = set()
        for name, value in pairs:
            if name in seen:
                # Which one was meant cannot be told; the framework would take the last.
                return error_response(400, f"{name} is given more than once; give it once", name)
            seen.add(name)
            if "\x00" in value:
                return error_response(400, f"{name} holds a NUL byte", name)
            if name not in QUESTIONS and _PATH_LIKE.search(value):
                return error_response(400, f"{name} looks like a file path ({value[:60]!r}); files are named "
                                           "by record id only", name)
        return None


def _host_name(header: str) -> str:
    """The name in a Host header, without its port ("[::1]:8000" -> "::1")."""
    header = header.strip().lower()
    if header.startswith("["):
        return header[1:header.find("]")] if "]" in header else header
    return header.rsplit(":", 1)[0] if header.count(":") == 1 else header


def create_app(db: str | os.PathLike[str] | Archive, *, encoder: Any = "auto",
               allowed_hosts: Sequence[str] | None = None) -> FastAPI:
    """The app over the archive in `db` (opened read-only, following new
    commits; an Archive given here is used as it is and closed with the app).
    allowed_hosts: the Host names the app answers (None: any); a server on
    loopback answers its own names only, so that another site cannot reach
    it through a name that resolves here. ArchiveError when `db` is not a
    database."""
    archive = db if isinstance(db, Archive) else Archive(db, encoder=encoder, follow=True)
    worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="archive")

    async def run(call: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        return await asyncio.get_running_loop().run_in_executor(worker, functools.partial(call, *args, **kwargs))

    @contextlib.asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        yield
        worker.submit(archive.close).result()
        worker.shutdown()

    app = FastAPI(title="zovur archive", version=__version__, lifespan=lifespan,
                  description="Search an archive of journals, reports and charts (read-only).",
                  openapi_url="/api/openapi.json", docs_url=None, redoc_url=None)
    app.state.archive = archive

    @app.exception_handler(ApiError)
    async def api_error(request: Request, error: ApiError) -> JSONResponse:
        return error_response(error.status, error.message, error.parameter)

    @app.exception_handler(RequestValidationError)
    async def invalid(request: Request, error: RequestValidationError) -> JSONResponse:
        first = error.errors()[0]
        loc = [str(part) for part in first.get("loc", ())]
        where = loc[1:] if loc and loc[0] in ("query", "path") else loc
        parameter = where[-1] if where else None
        if first.get("type") == "extra_forbidden":
            return error_response(400, f"unknown parameter {parameter!r}", parameter)
        got = first.get("input")
        shown = f", got {got!r}" if isinstance(got, (str, int, float)) and len(str(got)) <= 60 else ""
        return error_response(400, f"{parameter}: {first.get('msg', 'invalid')}{shown}", parameter)

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, error: StarletteHTTPException) -> JSONResponse:
        if error.status_code == 404:
            return error_response(404, f"nothing at {request.url.path}; the API is under /api "
                                       "(described by /api/openapi.json)")
        return error_response(error.status_code, str(error.detail))

    @app.exception_handler(RuntimeError)
    async def library_error(request: Request, error: RuntimeError) -> JSONResponse:
        return error_response(500, f"the archive failed: {error}")

    def document_or_404(id: int) -> Any:
        try:
            return archive.document(id)
        except KeyError:
            raise ApiError(404, f"no document with id {id}", "id") from None

    @app.get("/", include_in_schema=False)
    async def page() -> FileResponse:
        return FileResponse(STATIC / "index.html", media_type="text/html; charset=utf-8")

    @app.get("/api/search", summary="The documents that best answer a question")
    async def search(p: Annotated[SearchParams, Query()]) -> dict[str, Any]:
        """Each hit is a document, with its scores and the passage that matched
        (runs of plain and matched text in `segments`). `mode` is what ran:
        without an encoder hybrid and rrf search by words, and `note` says why."""
        args = _search_args(p)
        return await run(_search, archive, p.q, p.k, args)

    @app.get("/api/similar", summary="The journals most like the journal of a date")
    async def similar(p: Annotated[SimilarParams, Query()]) -> dict[str, Any]:
        if not is_iso_date(p.date):
            raise ApiError(400, f"date must be a date written YYYY-MM-DD, got {p.date!r}", "date")
        try:
            hits = await run(archive.similar, p.date, p.k)
        except NotInArchive as error:
            raise ApiError(404, error.short, "date") from None
        except ArchiveError as error:
            raise ApiError(404, str(error), "date") from None
        return {"date": p.date, "mode": hits[0].mode if hits else None, "hits": [hit_json(h) for h in hits]}

    @app.get("/api/records/{id}", summary="A document: its text, its charts and the days like it")
    async def record(id: Id, p: Annotated[NoParams, Query()]) -> dict[str, Any]:
        """`html` is the Markdown rendered with raw HTML shown as text, only
        http, https and mailto links, and images only for the charts the
        archive stores (by their record id). A document longer than
        MAX_RENDERED characters is rendered in part (`cut`), and `markdown`
        holds that part; its /file holds all of it. `neighbours`: for a
        journal, the days most like it."""
        return await run(_record, archive, document_or_404, id)

    @app.get("/api/records/{id}/file", summary="The file a document was stored from",
             response_class=Response, responses={200: {"content": {"image/png": {}, "text/plain": {}}}})
    async def file(id: Id, p: Annotated[NoParams, Query()]) -> Response:
        """A chart's image, or a journal's or report's Markdown as plain text:
        its file while the file lies inside the archive and holds what was
        stored, otherwise (for Markdown) the text stored with it."""
        doc = await run(document_or_404, id)
        if doc.record.type != Chart:
            text = await run(archive.text, doc.id)
            return Response(text.encode("utf-8", "surrogateescape"), media_type="text/plain; charset=utf-8",
                            headers={"cache-control": "no-cache"})
        try:
            data = await run(archive.file, doc.id)
        except ArchiveError as error:
            raise ApiError(404, f"id {doc.id}: {error}", "id") from None
        media = "image/png" if doc.path.suffix.lower() == ".png" else "application/octet-stream"
        return Response(data, media_type=media, headers={"cache-control": "no-cache"})

    @app.get("/api/stats", summary="What the archive holds")
    async def stats(p: Annotated[NoParams, Query()]) -> dict[str, Any]:
        return await run(_stats, archive)

    @app.get("/api/dates", summary="The dates the archive's documents carry, ascending")
    async def dates(p: Annotated[NoParams, Query()]) -> dict[str, Any]:
        return {"dates": await run(archive.dates)}

    @app.get("/api/timeline", summary="Per journal day: bias and gold, and the days a search answers from")
    async def timeline(p: Annotated[TimelineParams, Query()]) -> dict[str, Any]:
        """Every journal's date, bias and gold figure; with `q` (and the
        search's filters), each day also lists the ids of the hits dated
        that day, and `hits` holds the search's answers."""
        args = _search_args(p)
        return await run(_timeline, archive, p.q, p.k, args)

    app.mount("/static", StaticFiles(directory=STATIC), name="static")
    app.add_middleware(_Guard, allowed_hosts=allowed_hosts)
    return app


# -- what runs on the archive's thread ------------------------------------------------------


def _search(archive: Archive, question: str, k: int, args: dict[str, Any]) -> dict[str, Any]:
    try:
        ran, why = archive.mode_for(args["mode"])
    except ArchiveError as error:
        raise ApiError(400, f"mode {args['mode']}: {error}", "mode") from None
    try:
        hits = archive.search(question, k, **{**args, "mode": ran})
    except ValueError as error:
        raise ApiError(400, f"q: {error}", "q") from None
    return {"question": question, "mode": ran, "asked_mode": args["mode"], "note": why, "k": k,
            "hits": [hit_json(h) for h in hits]}


def _record(archive: Archive, document_or_404: Callable[[int], Any], id: int) -> dict[str, Any]:
    doc = document_or_404(id)
    meta = doc.record
    answer: dict[str, Any] = {
        "id": doc.id, "date": meta.date, "type": type_name(meta.type), "bias": meta.bias, "asset": meta.asset,
        "title": doc.title, "file_name": doc.path.name, "figures": figures(meta), "passages": len(doc.passages),
        "has_vector": doc.has_vector, "file": chart_url(doc.id), "markdown": None, "html": "", "cut": False,
        "charts": [], "neighbours": []}
    if meta.type == Chart:
        return answer
    markdown = archive.text(doc.id)
    answer["html"], answer["markdown"], shown = render(markdown, functools.partial(archive.charts, doc.id))
    answer["cut"] = len(answer["markdown"]) < len(markdown)  # /file has all of it
    for link, chart in shown.items():
        if all(c["id"] != chart for c in answer["charts"]):
            answer["charts"].append({"id": chart, "link": link, "title": archive.document(chart).title,
                                     "file": chart_url(chart)})
    if meta.type == Journal and meta.date:
        with contextlib.suppress(ArchiveError):
            answer["neighbours"] = [hit_json(h) for h in archive.similar(meta.date, NEIGHBOURS)]
    return answer


def _stats(archive: Archive) -> dict[str, Any]:
    s = archive.stats()
    return {**dataclasses.asdict(s), "name": archive.path.name,
            "encoder": getattr(archive.encoder, "name", None) if archive.encoder is not None else None,
            "encoder_note": archive.encoder_note, "words_trusted": archive.words_trusted,
            "types": sorted(s.by_type), "limits": {"k": K_MAX, "question": QUESTION_MAX}}


def _timeline(archive: Archive, question: str | None, k: int, args: dict[str, Any]) -> dict[str, Any]:
    found = _search(archive, question, k, args) if question else None
    by_date: dict[str, list[int]] = {}
    for hit in found["hits"] if found else ():
        by_date.setdefault(hit["date"], []).append(hit["id"])
    days = [{"date": d.date, "id": d.id, "bias": d.bias, "gold_price": d.gold_price,
             "hits": by_date.get(d.date, [])} for d in archive.days()]
    return {"days": days, "search": found}
