"""zovur serve: the JSON API through the framework's test client (every
endpoint, every filter, every error path), journals that try to inject
markup, the served archive beside a writer, and the command itself."""
import html.parser
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

pytest.importorskip("fastapi")
pytest.importorskip("httpx")
from fastapi.testclient import TestClient  # noqa: E402

import zovur  # noqa: E402
from conftest import SAMPLE, copy_sample  # noqa: E402
from zovur._text import type_by_name  # noqa: E402
from zovur.serve import create_app  # noqa: E402

STATIC = pathlib.Path(zovur.__file__).parent / "serve" / "static"


@pytest.fixture(scope="module")
def archive(sample_db):
    with zovur.Archive(sample_db) as a:
        yield a


@pytest.fixture(scope="module")
def client(sample_db):
    with TestClient(create_app(sample_db)) as c:
        yield c


def ids_of(archive, date, name=None):
    """The document ids of a date (and file name)."""
    return [d.id for d in archive.documents() if d.record.date == date and (name is None or d.path.name == name)]


# -- the endpoints ---------------------------------------------------------------------

SEARCHES = [
    ({"q": "central bank officials sounded restrictive"}, lambda h: True),
    ({"q": "payrolls", "mode": "bm25", "k": 3}, lambda h: "payrolls" in h["matched"]),
    ({"q": "gold rally on safe-haven demand", "mode": "vector"}, lambda h: True),
    ({"q": "gold", "mode": "rrf", "date_from": "2024-05-01", "date_to": "2024-05-31"},
     lambda h: "2024-05-01" <= h["date"] <= "2024-05-31"),
    ({"q": "silver outperformed", "type": "weekly_rundown"}, lambda h: h["type"] == "weekly_rundown"),
    ({"q": "Fed speakers", "bias": "BEARISH"}, lambda h: h["bias"] == "BEARISH"),
    ({"q": "XAUUSD chart", "asset": "XAUUSD_4H_2024-04-12"}, lambda h: h["asset"] == "XAUUSD_4H_2024-04-12"),
    ({"q": "gold closed higher", "one_per_date": "true", "k": 20}, lambda h: True),
]


@pytest.mark.parametrize("params, holds", SEARCHES)
def test_search_answers_as_the_archive_does(client, archive, params, holds):
    r = client.get("/api/search", params=params)
    mode = params.get("mode", "hybrid")
    if archive.mode_for("hybrid")[1] and mode == "vector":  # no encoder here
        assert r.status_code == 400 and r.json()["error"]["parameter"] == "mode"
        return
    assert r.status_code == 200, r.text
    found = r.json()
    kind = type_by_name(params["type"]) if "type" in params else None
    expected = archive.search(params["q"], int(params.get("k", 10)), mode=archive.mode_for(mode)[0],
                              date_from=params.get("date_from"), date_to=params.get("date_to"), type=kind,
                              bias=params.get("bias"), asset=params.get("asset"),
                              one_per_date="one_per_date" in params)
    assert [h["id"] for h in found["hits"]] == [h.id for h in expected] and expected
    assert found["mode"] == archive.mode_for(mode)[0] and found["asked_mode"] == mode
    for hit in found["hits"]:
        assert holds(hit), hit
        segments = hit["passage"]["segments"]
        assert "".join(s["text"] for s in segments) == hit["passage"]["text"]
        assert {s["text"].lower() for s in segments if s["mark"]} == set(hit["matched"])
    if "one_per_date" in params:
        dates = [h["date"] for h in found["hits"]]
        assert len(dates) == len(set(dates)) > 1


def test_a_record_brings_its_text_charts_and_days_like_it(client, archive):
    journal = ids_of(archive, "2024-06-03", "2024-06-03_Journal.md")[0]
    chart = ids_of(archive, "2024-06-03", "GC_4H_2024-06-03.png")[0]
    passage = archive.document(journal).passage_ids[-1]
    r = client.get(f"/api/records/{passage}")  # any passage names its document
    assert r.status_code == 200
    record = r.json()
    assert (record["id"], record["type"], record["bias"]) == (journal, "journal", "BULLISH")
    assert record["markdown"] == (SAMPLE / "2024-06-03_Journal.md").read_text()
    assert record["charts"] == [{"id": chart, "link": "charts/GC_4H_2024-06-03.png",
                                 "title": "chart GC 4H 2024-06-03", "file": f"/api/records/{chart}/file"}]
    assert f'<img src="/api/records/{chart}/file" alt="GC 4H"' in record["html"]
    assert "<h2>Key Levels</h2>" in record["html"]
    assert [n["id"] for n in record["neighbours"]] == [h.id for h in archive.similar("2024-06-03", 5)]

    image = client.get(record["charts"][0]["file"])
    assert image.headers["content-type"] == "image/png"
    assert image.content == (SAMPLE / "charts" / "GC_4H_2024-06-03.png").read_bytes()
    shown = client.get(f"/api/records/{chart}").json()
    assert (shown["type"], shown["html"], shown["neighbours"]) == ("chart", "", [])

    report = ids_of(archive, "2024-05-17", "Weekly_Rundown_2024-05-17.md")[0]
    text = client.get(f"/api/records/{report}/file")
    assert text.headers["content-type"] == "text/plain; charset=utf-8"
    assert text.text == (SAMPLE / "reports" / "Weekly_Rundown_2024-05-17.md").read_text()
    assert client.get(f"/api/records/{report}").json()["neighbours"] == []


def test_a_long_document_is_shown_in_part(client, archive, monkeypatch):
    monkeypatch.setattr(zovur.serve.render, "MAX_RENDERED", 300)
    journal = ids_of(archive, "2024-06-03", "2024-06-03_Journal.md")[0]
    record = client.get(f"/api/records/{journal}").json()
    whole = (SAMPLE / "2024-06-03_Journal.md").read_text()
    assert record["cut"] and record["markdown"] == whole[:300]
    assert "<h2>Summary</h2>" in record["html"] and "Lessons" not in record["html"]
    assert client.get(f"/api/records/{journal}/file").text == whole


def test_similar_stats_dates_and_timeline(client, archive):
    similar = client.get("/api/similar", params={"date": "2024-06-12", "k": 3}).json()
    assert [h["id"] for h in similar["hits"]] == [h.id for h in archive.similar("2024-06-12", 3)]

    stats = client.get("/api/stats").json()
    assert (stats["documents"], stats["passages"]) == (len(archive), archive.stats().passages)
    assert stats["by_type"]["journal"] == 60 and stats["types"] == sorted(stats["by_type"])
    assert client.get("/api/dates").json() == {"dates": archive.dates()}

    days = client.get("/api/timeline").json()
    assert [(d["date"], d["id"], d["bias"]) for d in days["days"]] == [
        (d.date, d.id, d.bias) for d in archive.days()]
    assert days["search"] is None and all(d["hits"] == [] for d in days["days"])
    marked = client.get("/api/timeline", params={"q": "payrolls", "bias": "bearish", "k": 5}).json()
    hits = marked["search"]["hits"]
    assert hits and all(h["bias"] == "BEARISH" for h in hits)
    assert {d["date"]: d["hits"] for d in marked["days"] if d["hits"]} == {
        h["date"]: [h["id"]] for h in hits if h["date"] in {d.date for d in archive.days()}}


def test_the_page_its_assets_and_the_api_description(client):
    page = client.get("/")
    assert page.headers["content-type"].startswith("text/html")
    assert '<script src="/static/app.js"' in page.text
    for response in (page, client.get("/api/stats"), client.get("/api/nothing")):
        assert "default-src 'none'" in response.headers["content-security-policy"]
        assert response.headers["x-content-type-options"] == "nosniff"
    for asset in ("app.js", "style.css"):
        assert client.get(f"/static/{asset}").status_code == 200
    # Nothing on the page comes from elsewhere.
    for asset in STATIC.iterdir():
        urls = re.findall(r"\b(?:https?:)?//[\w.-]+", asset.read_text())
        assert set(urls) <= {"http://www.w3.org"}, (asset.name, urls)
    paths = client.get("/api/openapi.json").json()["paths"]
    assert set(paths) == {"/api/search", "/api/similar", "/api/records/{id}", "/api/records/{id}/file",
                          "/api/stats", "/api/dates", "/api/timeline"}
    assert all(set(methods) == {"get"} for methods in paths.values())


# -- refusals -------------------------------------------------------------------------------

ERRORS = [
    # (path, status, the parameter named)
    ("/api/search?q=gold&k=0", 400, "k"),
    ("/api/search?q=gold&k=101", 400, "k"),
    ("/api/search?q=gold&k=ten", 400, "k"),
    ("/api/search", 400, "q"),
    ("/api/search?q=", 400, "q"),
    ("/api/search?q=%20%20", 400, "q"),
    ("/api/search?q=the%20of&mode=bm25", 400, "q"),  # no word to search by (meaning answers it)
    ("/api/search?q=" + "gold%20" * 201, 400, "q"),  # 1 005 characters
    ("/api/search?q=gold&mode=fast", 400, "mode"),
    ("/api/search?q=gold&date_from=2024-02-30", 400, "date_from"),
    ("/api/search?q=gold&date_to=June", 400, "date_to"),
    ("/api/search?q=gold&date_from=2024-06-02&date_to=2024-06-01", 400, "date_from"),
    ("/api/search?q=gold&type=memo", 400, "type"),
    ("/api/search?q=gold&bias=sideways", 400, "bias"),
    ("/api/search?q=gold&asset=" + "A" * 201, 400, "asset"),
    ("/api/search?q=gold&one_per_date=maybe", 400, "one_per_date"),
    ("/api/search?q=gold&path=notes", 400, "path"),
    ("/api/timeline?q=gold&k=0", 400, "k"),
    ("/api/timeline?q=the&mode=bm25", 400, "q"),
    ("/api/timeline?date=2024-06-03", 400, "date"),
    ("/api/similar", 400, "date"),
    ("/api/similar?date=12%20June", 400, "date"),
    ("/api/similar?date=2023-01-02", 404, "date"),
    ("/api/similar?date=2024-06-12&k=500", 400, "k"),
    ("/api/records/abc", 400, "id"),
    ("/api/records/0", 400, "id"),
    ("/api/records/999999", 404, "id"),
    ("/api/records/999999/file", 404, "id"),
    ("/api/records/1?file=notes.md", 400, "file"),
    ("/api/stats?verbose=1", 400, "verbose"),
    # Anything path-like, in any parameter but the question.
    ("/api/search?q=gold&asset=..%5C..%5Cwindows", 400, "asset"),
    ("/api/search?q=gold&type=C:%5Cboot.ini", 400, "type"),
    ("/api/similar?date=~/notes", 400, "date"),
    ("/api/records/1/file?path=%2Fetc%2Fpasswd", 400, "path"),
    ("/api/search?q=gold%00", 400, "q"),
    ("/static/..%2F..%2Fetc%2Fpasswd", 400, "path"),
    ("/api/records/1/..%2F..%2Fconfig.json", 400, "path"),
    # Outside the API.
    ("/api/nothing", 404, None),
    ("/api/search?q=" + "gold%20" * 700, 414, None),
]


def check_error(response, status, parameter):
    assert response.status_code == status, response.text[:300]
    error = response.json()["error"]
    assert error["status"] == status and error["message"]
    assert error.get("parameter") == parameter
    if parameter:
        assert parameter in error["message"], error["message"]


@pytest.mark.parametrize("path, status, parameter", ERRORS)
def test_every_refusal_is_json_naming_its_parameter(client, path, status, parameter):
    check_error(client.get(path), status, parameter)


def test_no_write_and_no_body_and_only_this_machines_names(client, sample_db):
    check_error(client.post("/api/search?q=gold"), 405, None)
    check_error(client.delete("/api/records/1"), 405, None)
    check_error(client.request("GET", "/api/search?q=gold", content=b"q=gold"), 413, None)
    check_error(client.request("GET", "/api/stats", headers={"transfer-encoding": "chunked"}, content=iter([b"x"])),
                413, None)
    with TestClient(create_app(sample_db, encoder=None, allowed_hosts=("localhost", "127.0.0.1"))) as local:
        check_error(local.get("/api/stats"), 400, "host")  # the test client's host is "testserver"
        assert local.get("/api/stats", headers={"host": "127.0.0.1:8000"}).status_code == 200


# -- journals that try to inject ---------------------------------------------------------------


class Markup(html.parser.HTMLParser):
    def __init__(self, text):
        super().__init__()
        self.tags = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))


def test_a_journal_cannot_inject_markup(hostile):
    root, db, ids = hostile
    with TestClient(create_app(db, encoder=None)) as c:
        record = c.get(f"/api/records/{ids['2024-06-07_Journal.md']}").json()
        tags = Markup(record["html"]).tags
        chart = ids["GC_4H_2024-06-03.png"]
        assert not [t for t, _ in tags if t in ("script", "iframe", "object", "embed", "style")]
        assert not [(t, a) for t, attrs in tags for a in attrs if a.startswith("on")]
        hrefs = [attrs["href"] for t, attrs in tags if t == "a" and "href" in attrs]
        assert hrefs == ["https://example.org/notes", f"#record-{chart}"]
        assert [attrs["src"] for t, attrs in tags if t == "img"] == [f"/api/records/{chart}/file"]
        # The tricks are shown as the text they are.
        assert "&lt;script&gt;window.pwned" in record["html"] and "[image: escape]" in record["html"]

        check_error(c.get("/api/search?q=gold&mode=vector"), 400, "mode")  # no encoder here
        (root / "charts" / "GC_4H_2024-06-03.png").unlink()
        check_error(c.get(f"/api/records/{chart}/file"), 404, "id")


# -- beside a writer, and the command -----------------------------------------------------------


def test_a_served_archive_follows_a_writer_beside_it(tmp_path):
    root = copy_sample(tmp_path / "archive", journals=["2024-06-03"])
    with zovur.Archive(tmp_path / "db", create=True, encoder=None) as a:
        a.ingest(root)
    with TestClient(create_app(tmp_path / "db", encoder=None)) as c:
        assert c.get("/api/dates").json() == {"dates": ["2024-06-03"]}
        # The server holds no lock: a writer opens beside it without waiting.
        with zovur.Archive(tmp_path / "db", writable=True, encoder=None) as writer:
            shutil.copy(SAMPLE / "2024-06-04_Journal.md", root)
            writer.ingest(root)
            assert c.get("/api/dates").json() == {"dates": ["2024-06-03", "2024-06-04"]}
            hit = c.get("/api/search", params={"q": "ETF holdings fell"}).json()["hits"][0]
            assert hit["date"] == "2024-06-04"
            assert c.get(f"/api/records/{hit['id']}").json()["date"] == "2024-06-04"


def serve(*args, env=None):
    return subprocess.Popen([sys.executable, "-m", "zovur", "serve", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "ZOVUR_NO_ENCODER": "1", **(env or {})})


def test_the_command_says_where_it_listens_and_stops_on_ctrl_c(sample_db, tmp_path):
    server = serve(sample_db, "--port", "0")
    try:
        first = server.stdout.readline()
        url = re.search(r"http://127\.0\.0\.1:\d+/", first).group(0)
        assert "bound to loopback" in server.stdout.readline()
        with urllib.request.urlopen(url + "api/stats", timeout=30) as r:
            assert json.load(r)["documents"] == 79
        wrong_host = urllib.request.Request(url + "api/stats", headers={"Host": "archive.example"})
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(wrong_host, timeout=30)
        assert refused.value.code == 400
    finally:
        server.send_signal(signal.SIGINT)
        out, err = server.communicate(timeout=30)
    assert server.returncode == 0, err

    nothing = serve(tmp_path, "--port", "0")
    assert nothing.wait(timeout=60) == 1 and "not a Zelbase database" in nothing.stderr.read()
    bad = serve(sample_db, "--port", "70000")
    assert bad.wait(timeout=60) == 2 and "not a port" in bad.stderr.read()
    for p in (nothing, bad):
        p.stdout.close()
        p.stderr.close()
