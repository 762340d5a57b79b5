"""Markdown to HTML for the page, safe to show whatever a journal holds.

Raw HTML in a journal is shown as text, never as markup; links keep only the
http, https and mailto schemes; an image is shown only when it names a chart
the archive stores, and then by that chart's record id, so the page never
asks for a path that came from a document.
"""
from __future__ import annotations

import html
import re
import urllib.parse
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from markdown_it import MarkdownIt
from markdown_it.token import Token

# Beyond this a document is shown in part: rendering is not free, and one
# huge file should not hold the archive's one worker for long.
MAX_RENDERED = 500_000
SAFE_SCHEMES = ("http", "https", "mailto")
_SCHEME = re.compile(r"^([a-zA-Z][a-zA-Z0-9+.-]*):")


def chart_url(id: int) -> str:
    return f"/api/records/{id}/file"


def _scheme(url: str) -> str | None:
    found = _SCHEME.match(url.strip())
    return found.group(1).lower() if found else None


def _valid_link(url: str) -> bool:
    # Entities are decoded by now; a link without a scheme may still be a
    # chart's image, which the image rule resolves or drops.
    scheme = _scheme(url)
    return scheme is None or scheme in SAFE_SCHEMES


def _render_image(tokens: Sequence[Token], idx: int, options: Any, env: Mapping[str, Any]) -> str:
    token = tokens[idx]
    src = urllib.parse.unquote(str(token.attrGet("src") or ""))
    alt = "".join(child.content for child in token.children or ())
    chart = env["charts"].get(src)
    if chart is None:
        return f'<span class="missing-image">[image: {html.escape(alt or src)}]</span>'
    return (f'<a class="chart" href="#record-{chart}"><img src="{chart_url(chart)}" alt="{html.escape(alt)}" '
            f'loading="lazy"></a>')


def _render_link_open(tokens: Sequence[Token], idx: int, options: Any, env: Mapping[str, Any]) -> str:
    href = str(tokens[idx].attrGet("href") or "")
    if _scheme(href) in SAFE_SCHEMES:
        return f'<a href="{html.escape(href)}" rel="noopener noreferrer nofollow" target="_blank">'
    # A link to a file of the archive: its text alone (documents open by id).
    return '<a class="local">'


def _markdown() -> MarkdownIt:
    md = MarkdownIt("commonmark", {"html": False, "linkify": False, "typographer": False}).enable("table")
    md.validateLink = _valid_link  # type: ignore[method-assign]
    md.add_render_rule("image", lambda self, tokens, idx, options, env: _render_image(tokens, idx, options, env))
    md.add_render_rule("link_open",
                       lambda self, tokens, idx, options, env: _render_link_open(tokens, idx, options, env))
    return md


_MD = _markdown()


def render(markdown: str, charts_of: Callable[[list[str]], Mapping[str, int]]) -> tuple[str, str, dict[str, int]]:
    """The document as HTML, the Markdown rendered (all of it, or its first
    MAX_RENDERED characters), and the charts it shows (image link -> chart
    id). charts_of: the archive's charts for the image links found, as
    written."""
    markdown = markdown[:MAX_RENDERED]
    tokens = _MD.parse(markdown)
    links = [urllib.parse.unquote(str(child.attrGet("src") or ""))
             for token in tokens if token.type == "inline" for child in token.children or () if child.type == "image"]
    charts = dict(charts_of(list(dict.fromkeys(links)))) if links else {}
    return _MD.renderer.render(tokens, _MD.options, {"charts": charts}), markdown, charts
