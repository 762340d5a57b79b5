"""zovur.Archive as a researcher uses it: passages of long documents, filters
inside both searches, fusion, re-ingest and removal, old databases, bad input.

A small word-hashing encoder stands in for a language model, so that the
tests run fast and every answer can be reasoned about: texts that share
words point the same way.
"""
import hashlib
import re
import shutil

import numpy as np
import pytest

import zovur
from conftest import copy_sample
from zovur._fusion import Candidate, Fusion, decisive_terms, fuse


class WordEncoder:
    """Each word adds a fixed random direction; the sum is scaled to unit length."""

    name = "word hashing"
    dimension = 64

    def __init__(self, fail_on: str | None = None) -> None:
        self.fail_on = fail_on
        self.calls = 0

    def __call__(self, texts):
        self.calls += 1
        out = np.zeros((len(texts), self.dimension), np.float32)
        for row, text in enumerate(texts):
            if self.fail_on and self.fail_on in text:
                raise ValueError(f"cannot encode {self.fail_on}")
            for word in re.findall(r"[a-z]{3,}", text.lower()):
                seed = int.from_bytes(hashlib.sha256(word.encode()).digest()[:8], "little")
                out[row] += np.random.default_rng(seed).standard_normal(self.dimension).astype(np.float32)
            norm = np.linalg.norm(out[row])
            if norm:
                out[row] /= norm
        return out


FACTS = [
    "The Lisbon vault audit found 40 tonnes more than reported.",
    "Ilse Varga at Meridian Capital lifted her target to 2,950.",
    "A refinery strike at Penasco halted silver shipments for a week.",
    "The desk moved to the disaster recovery site in Croydon after a power cut.",
]


def long_report(facts=FACTS, filler_paragraphs=30):
    """A report of a few thousand words whose facts sit far apart."""
    filler = ("Gold drifted with the dollar while traders waited for the next data release and volumes "
              "stayed thin across the metals complex. ") * 3
    parts = ["# Monthly and Yearly Review: July 2024", "Gold: $2,420.10 | Silver: $29.80", "Bias: Bullish"]
    for i, fact in enumerate(facts):
        parts.append(f"## Section {i + 1}")
        parts.extend([filler] * (filler_paragraphs // len(facts)))
        parts.append(fact)
    return "\n\n".join(parts) + "\n"


def archive_dir(root, journals=("2024-06-03", "2024-06-04", "2024-06-05", "2024-06-12"), reports=(), charts=()):
    return copy_sample(root, journals, reports, charts)


@pytest.fixture
def built(tmp_path):
    root = archive_dir(tmp_path / "archive", reports=["Weekly_Rundown_2024-06-21.md"])
    (root / "reports" / "Monthly_Yearly_Review_2024-07-31.md").write_text(long_report())
    # Short passages, so that a fact is a good share of its passage's words.
    settings = zovur.PassageSettings(max_bytes=256, overlap_bytes=0)
    with zovur.Archive(tmp_path / "db", create=True, encoder=WordEncoder(), passages=settings) as a:
        report = a.ingest(root)
    assert report.error_count() == 0 and report.added == {"journal": 4, "report": 2, "chart": 0}
    return root, tmp_path / "db"


def test_every_passage_of_a_long_document_is_found(built):
    root, db = built
    with zovur.Archive(db, encoder=WordEncoder()) as a:
        review = next(d for d in a.documents() if d.path.name.startswith("Monthly"))
        assert len(review.passages) > 4
        for fact in FACTS:
            for mode in ("vector", "bm25", "hybrid"):
                top = a.search(fact, k=1, mode=mode)[0]
                assert top.id == review.id, (mode, fact)
                assert fact in top.passage.text and top.passage.count == len(review.passages)
            # The passage shown is the one holding the fact, with its words marked.
            hit = a.search("Croydon power cut", k=1)[0]
            marked = {hit.passage.text[b:e].lower() for b, e in hit.passage.highlights}
            assert {"croydon", "power", "cut"} <= marked and "croydon" in hit.matched
        # Results are documents: each once, however many of its passages match.
        hits = a.search("gold drifted with the dollar", k=10)
        assert len({h.id for h in hits}) == len(hits) == len(a)


def test_a_writer_moves_the_vectors_to_8_bit_codes_and_back(built, tmp_path):
    root, db = built
    questions = FACTS + ["gold drifted with the dollar", "silver shipments"]

    def answers(path, **kw):
        with zovur.Archive(path, encoder=WordEncoder(), **kw) as a:
            form = a.db.config().quantization
            return form, [[h.id for h in a.search(q, k=3, mode="vector")] for q in questions]

    form, floats = answers(db)
    assert form == zovur.Quantization.Float
    with zovur.Archive(db, writable=True, encoder=WordEncoder(), quantization="int8"):
        pass
    form, codes = answers(db)
    assert form == zovur.Quantization.Int8 and codes == floats
    # The floats re-ranked with at half precision give the same answers;
    # without them, the codes alone still find each fact first.
    with zovur.Archive(db, writable=True, encoder=WordEncoder(), quantization="int8-f16") as a:
        assert a.db.config().rerank_floats == zovur.RerankFloats.Float16
    assert answers(db) == (zovur.Quantization.Int8, floats)
    with zovur.Archive(db, writable=True, encoder=WordEncoder(), quantization="int8-bare") as a:
        assert a.db.config().rerank_floats == zovur.RerankFloats.Omitted
    form, bare = answers(db)
    assert [found[0] for found in bare] == [found[0] for found in floats]
    with zovur.Archive(db, writable=True, encoder=WordEncoder(), quantization="none") as a:
        assert a.db.config().rerank_floats == zovur.RerankFloats.Float32
    assert answers(db) == (zovur.Quantization.Float, floats)
    # A new archive made with codes, ingested like any other.
    with zovur.Archive(tmp_path / "new", create=True, encoder=WordEncoder(), quantization="int8") as a:
        a.ingest(root)
        assert a.db.config().quantization == zovur.Quantization.Int8
        assert a.search(FACTS[0], k=1)[0].path.name.startswith("Monthly")
    with pytest.raises(ValueError, match="writer"):
        zovur.Archive(db, quantization="int8")
    with pytest.raises(ValueError, match="one of: none, int8"):
        zovur.Archive(db, writable=True, quantization="int4")


def test_edits_and_removals_leave_no_passage_behind(built):
    root, db = built
    review = root / "reports" / "Monthly_Yearly_Review_2024-07-31.md"
    review.write_text(long_report(FACTS[:2] + ["Platinum lease rates in Zurich doubled overnight."]))
    (root / "2024-06-04_Journal.md").unlink()
    with zovur.Archive(db, writable=True, encoder=WordEncoder()) as a:
        before = a.stats().passages
        report = a.ingest(root)
        assert (report.updated, report.removed, report.unchanged) == (1, 1, 4)
        # Every record and every text belongs to a stored file.
        docs = a.documents()
        ids = [i for d in docs for i in d.record_ids]
        assert all(a.db.has_text(i) for i in ids)
        assert len(ids) == a.db.words_stats().texts == len(a.db) < before
        assert all(d.path.exists() for d in docs)
        assert "Penasco" not in " ".join(p for d in docs for p in d.passages)
        assert a.search("Zurich platinum lease rates", k=1)[0].path == review
    # Nothing changed: a second pass stores nothing and removes nothing.
    with zovur.Archive(db, writable=True, encoder=WordEncoder()) as a:
        again = a.ingest(root)
        assert not again.changed() and again.unchanged == 5
        kept = a.ingest(root, remove_missing=False)
        assert kept.removed == 0


FILTERS = [
    (dict(type=zovur.Journal), lambda m: m.type == zovur.Journal, 4),
    (dict(date_from="2024-06-04", date_to="2024-06-12"), lambda m: "2024-06-04" <= m.date <= "2024-06-12", 3),
    (dict(bias="bearish"), lambda m: m.bias == "BEARISH", None),
    (dict(type=zovur.WeeklyRundown, date_from="2024-06-01"), lambda m: m.type == zovur.WeeklyRundown, 1),
    (dict(asset="none such"), lambda m: False, 0),
]


@pytest.mark.parametrize("mode", ["hybrid", "vector", "rrf"])
@pytest.mark.parametrize("filters, accept, matching", FILTERS)
def test_filters_apply_inside_both_searches(built, mode, filters, accept, matching):
    _, db = built
    with zovur.Archive(db, encoder=WordEncoder()) as a:
        docs = a.documents()
        expected = sum(accept(d.record) for d in docs)
        assert matching is None or expected == matching
        # A question sharing no word with most documents still gets every match.
        hits = a.search("Croydon", k=10, mode=mode, **filters)
        assert all(accept(h.record) for h in hits)
        assert len(hits) == expected
        assert len(a.search("Croydon", k=1, mode=mode, **filters)) == min(1, expected)
        # Words alone return only documents that share a word.
        words = a.search("gold", k=10, mode="bm25", **filters)
        assert all(accept(h.record) for h in words) and len(words) <= expected


def test_fusion_finds_what_each_side_alone_misses():
    # Document "a" is second by meaning and second by words; "b" leads on
    # meaning alone and "c" on words alone, each weak on the other side; "d"
    # and "e" trail on both.
    candidates = [
        Candidate("a", meaning={1: 0.60}, words={1: 9.0}, matched={1: ["gold"]}),
        Candidate("b", meaning={2: 0.70}, words={}, matched={}),
        Candidate("c", meaning={3: -0.20}, words={3: 10.0}, matched={3: ["gold"]}),
        Candidate("d", meaning={4: 0.10}, words={4: 2.0}, matched={4: ["gold"]}),
        Candidate("e", meaning={5: 0.05}, words={5: 1.0}, matched={5: ["gold"]}),
    ]
    for fusion in (Fusion(), Fusion(normalisation="mm"), Fusion(method="rrf")):
        fused = fuse(candidates, fusion, {"gold": 1.0})
        assert max(fused, key=lambda key: fused[key][0]) == "a", fusion
    # The weight moves between the sides: all meaning, all words.
    fixed = {"by_coverage": False, "by_lead": False}
    assert max((s, k) for k, (s, _) in fuse(candidates, Fusion(weight=1.0, **fixed)).items())[1] == "b"
    assert max((s, k) for k, (s, _) in fuse(candidates, Fusion(weight=0.0, **fixed)).items())[1] == "c"
    # By default the words count as much as the question's words are matched:
    # none of its weight matched (a question in other words) leaves meaning alone.
    assert max((s, k) for k, (s, _) in fuse(candidates, Fusion(by_lead=False), {"silver": 1.0}).items())[1] == "b"


def test_one_rare_figure_decides_what_meaning_cannot_tell_apart(tmp_path):
    # Three days alike in every word but the yield level: the encoder reads
    # no digits, so meaning ties them; one rare figure among ordinary words
    # must still put its day first.
    root = tmp_path / "archive"
    root.mkdir()
    for day, level in (("2024-06-03", "4.36%"), ("2024-06-04", "4.37%"), ("2024-06-05", "4.38%")):
        (root / f"{day}_Journal.md").write_text(
            f"# Daily Journal {day}\n\nThe ten-year yield closed at {level} while the dollar firmed and gold "
            "drifted lower into the close on thin summer volume.\n")
    question = "on which day did the ten-year yield close at 4.37% while the dollar firmed and gold drifted"
    with zovur.Archive(tmp_path / "db", create=True, encoder=WordEncoder()) as a:
        a.ingest(root)
        assert a.search(question, k=1)[0].record.date == "2024-06-04"
        assert "4.37%" in a.search(question, k=1)[0].matched


def test_exact_evidence_outranks_meaning_alone():
    # "b" alone holds the question's rare figure; "a" leads by meaning and
    # "c" by the question's ordinary words.
    candidates = [
        Candidate("a", meaning={1: 0.72}, words={1: 9.0}, matched={1: ["yield", "dollar"]}),
        Candidate("b", meaning={2: 0.66}, words={2: 9.6}, matched={2: ["yield", "4.37%"]}),
        Candidate("c", meaning={3: 0.60}, words={3: 10.0}, matched={3: ["yield", "dollar", "gold"]}),
    ]
    weights = {"which": 1.0, "day": 5.0, "yield": 2.0, "dollar": 2.0, "gold": 1.0, "4.37%": 8.0}
    written = {"which": "Which", "day": "day", "yield": "yield", "dollar": "dollar", "gold": "gold", "4.37%": "4.37%"}
    decisive = decisive_terms(written, weights, rarity=0.6, passages=1000)
    assert decisive == {"4.37%": 8.0}  # "Which" is capitalised but common; "day" rare but ordinary
    best = lambda fused: max(fused, key=lambda key: fused[key][0])  # noqa: E731
    assert best(fuse(candidates, Fusion(), weights)) == "a"
    assert best(fuse(candidates, Fusion(), weights, decisive)) == "b"
    assert best(fuse(candidates, Fusion(exact_bonus=0.0), weights, decisive)) == "a"


def test_a_database_from_before_passages_answers_as_before(tmp_path):
    """One record per file, its whole text in the words index, no archive.json."""
    root = archive_dir(tmp_path / "archive")
    db = zovur.create_bellwether_db(tmp_path / "db")
    encoder = WordEncoder()
    db.set_text_encoder(encoder)
    words = zovur.BM25Engine()
    pipeline = zovur.BellwetherIngest(db)
    for path in sorted(root.glob("*_Journal.md")):
        id = pipeline.ingest_journal(path)
        words.add_document(id, path.read_text())
    db.close()
    words.save(tmp_path / "db" / "texts.bm25")
    with zovur.Archive(tmp_path / "db", encoder=encoder) as a:
        assert len(a) == 4 and a.stats().passages == 4
        for mode in ("hybrid", "vector", "bm25"):
            hit = a.search("safe-haven bid overnight Middle East headlines", k=1, mode=mode)[0]
            assert hit.passage.count == 1 and hit.passage.text == hit.path.read_text()
        assert [h.record.date for h in a.similar("2024-06-03", k=3)] != []


def test_bad_input_is_reported_and_nothing_half_stored(tmp_path):
    root = archive_dir(tmp_path / "archive", journals=["2024-06-03"])
    (root / "2024-06-04_Journal.md").write_text("")
    (root / "2024-06-05_Journal.md").write_text("# Only a heading\n")
    big = "## Notes\n\n" + "The warehouse ledger balanced again today. " * 120_000  # about 5 MB
    (root / "reports" / "Desk_Notes_2024-06-06.md").write_text("# Catalyst watchlist\n\n" + big + "\nOSMIUM\n")
    failing = long_report(FACTS + ["The encoder chokes on UNOBTAINIUM here."])
    (root / "reports" / "Monthly_Yearly_Review_2024-06-28.md").write_text(failing)
    with zovur.Archive(tmp_path / "db", create=True, encoder=WordEncoder(fail_on="UNOBTAINIUM")) as a:
        report = a.ingest(root)
        # The file whose encoding failed is named and none of its passages stored.
        assert report.errors == {"Text encoder raised ValueError: cannot encode UNOBTAINIUM":
                                 [str(root / "reports" / "Monthly_Yearly_Review_2024-06-28.md")]}
        assert not any(d.path.name.startswith("Monthly") for d in a.documents())
        assert report.not_indexed == [str(root / "2024-06-04_Journal.md")]  # blank: kept, no words
        heading = next(d for d in a.documents() if d.path.name == "2024-06-05_Journal.md")
        assert heading.passages == ("# Only a heading",)
        assert a.search("OSMIUM", k=1, mode="bm25")[0].path.name.startswith("Desk_Notes")
        assert report.partly_embedded == [str(root / "reports" / "Desk_Notes_2024-06-06.md")]
        for question in ("", "   "):
            with pytest.raises(ValueError):
                a.search(question)
        # Without a word to search by, meaning still answers; words alone cannot.
        with pytest.raises(ValueError, match="no word to search by"):
            a.search("the of and", mode="bm25")
        for mode in ("hybrid", "vector"):
            assert a.search("the of and", k=1, mode=mode)[0].words_score is None
        with pytest.raises(ValueError):
            a.search("gold", k=0)
        with pytest.raises(ValueError):
            a.search("gold", date_from="June")
        with pytest.raises(zovur.ArchiveError, match="no journal dated 2024-01-01"):
            a.similar("2024-01-01")
    with pytest.raises(zovur.ArchiveError, match="read-only"):
        zovur.Archive(tmp_path / "db").ingest(root)
    with pytest.raises(zovur.ArchiveError, match="does not exist"):
        zovur.Archive(tmp_path / "nowhere")


def test_without_an_encoder_words_carry_the_search(tmp_path):
    root = archive_dir(tmp_path / "archive", charts=["GC_4H_2024-06-03.png"])
    with zovur.Archive(tmp_path / "db", create=True, encoder=None) as a:
        a.ingest(root)
        assert a.mode_for("hybrid") == ("bm25", "the archive was opened without a text encoder")
        with pytest.raises(zovur.ArchiveError, match="vector search cannot run"):
            a.mode_for("vector")
        assert a.search("GC 4H chart", k=1)[0].record.type == zovur.Chart
        assert a.similar("2024-06-03", k=2)[0].mode == "bm25"
    # An encoder later gives the stored documents their vectors.
    with zovur.Archive(tmp_path / "db", writable=True, encoder=WordEncoder()) as a:
        report = a.ingest(root)
        assert report.embedded == 5 and a.stats().with_vector == 5
        assert a.mode_for("hybrid") == ("hybrid", "")


def test_readers_answer_from_their_commit_beside_a_writer(tmp_path):
    root = archive_dir(tmp_path / "archive", journals=["2024-06-03"])
    with zovur.Archive(tmp_path / "db", create=True, encoder=WordEncoder()) as writer:
        writer.ingest(root)
        reader = zovur.Archive(tmp_path / "db", encoder=WordEncoder())
        follower = zovur.Archive(tmp_path / "db", encoder=WordEncoder(), follow=True)
        copy_sample(tmp_path / "more", journals=["2024-06-04"])
        shutil.copy(tmp_path / "more" / "2024-06-04_Journal.md", root)
        writer.ingest(root)  # commits; the writer stays open
        question = "ETF holdings fell while price rose"
        assert len(reader) == 1 and all(h.record.date == "2024-06-03" for h in reader.search(question, k=5))
        assert follower.search(question, k=1, mode="bm25")[0].record.date == "2024-06-04"
        assert reader.refresh() and len(reader) == 2 and not reader.refresh()
        assert reader.search(question, k=1, mode="bm25")[0].record.date == "2024-06-04"
        assert not writer.refresh()
    reader.close()
    follower.close()


def test_files_charts_and_days_come_by_document_id(tmp_path):
    root = archive_dir(tmp_path / "archive", journals=["2024-06-03", "2024-06-04"],
                       charts=["GC_4H_2024-06-03.png", "XAUUSD_4H_2024-04-12.png"])
    journal = root / "2024-06-03_Journal.md"
    # Besides its own chart: a chart linked by another path (found by its
    # name, as ingest captions it), a URL, and a chart the archive lacks.
    journal.write_text(journal.read_text() + "\n![moved](../old/XAUUSD_4H_2024-04-12.png) "
                       "![web](https://example.org/XAUUSD_4H_2024-04-12.png) ![gone](charts/none.png)\n")
    written = journal.read_text()
    with zovur.Archive(tmp_path / "db", create=True, encoder=None) as writer:
        writer.ingest(root)
        follower = zovur.Archive(tmp_path / "db", encoder=None, follow=True)
        ids = {d.path.name: d.id for d in follower.documents()}
        day, gc, xau = ids["2024-06-03_Journal.md"], ids["GC_4H_2024-06-03.png"], ids["XAUUSD_4H_2024-04-12.png"]
        assert follower.charts(day) == {"charts/GC_4H_2024-06-03.png": gc, "../old/XAUUSD_4H_2024-04-12.png": xau}
        assert follower.charts(gc) == {}
        # Links a renderer found: by path, else by name; none for no chart.
        assert follower.charts(day, ["charts/GC_4H_2024-06-03.png", "/elsewhere/XAUUSD_4H_2024-04-12.png",
                                     "charts/none.png", "data:image/png;base64,AAAA"]) == {
            "charts/GC_4H_2024-06-03.png": gc, "/elsewhere/XAUUSD_4H_2024-04-12.png": xau}
        assert follower.text(day) == written
        assert follower.file(gc) == (root / "charts" / "GC_4H_2024-06-03.png").read_bytes()
        assert [(d.date, d.id, d.bias) for d in follower.days()] == [
            ("2024-06-03", day, "BULLISH"), ("2024-06-04", ids["2024-06-04_Journal.md"], "BULLISH")]
        assert follower.days()[0].gold_price == pytest.approx(2547.81)
        # An asset by its symbol, case ignored; the exact form on request.
        for asset, exact, want in [("XAUUSD", False, [xau]), ("xauusd", False, [xau]), ("XAU", False, []),
                                   ("XAUUSD", True, []), ("XAUUSD_4H_2024-04-12", True, [xau])]:
            assert [h.id for h in follower.search("chart", k=5, mode="bm25", asset=asset, asset_exact=exact)] == want

        # A follower sees a new commit in every look-up, not only in search.
        copy_sample(tmp_path / "more", journals=["2024-06-05"])
        shutil.copy(tmp_path / "more" / "2024-06-05_Journal.md", root)
        writer.ingest(root)
        new = next(d.id for d in writer.documents() if d.record.date == "2024-06-05")
        assert follower.document(new).record.date == "2024-06-05"
        assert follower.dates()[-1] == follower.days()[-1].date == "2024-06-05"

        # An edited file: the text search answers from until the next ingest;
        # a file gone: an error naming the document.
        journal.write_text("# Rewritten\n")
        assert follower.text(day) == written
        (root / "charts" / "GC_4H_2024-06-03.png").unlink()
        with pytest.raises(zovur.ArchiveError, match=f"document {gc}"):
            follower.file(gc)
        with pytest.raises(ValueError, match="chart"):
            follower.text(gc)
        for call in (follower.text, follower.file, follower.charts):
            with pytest.raises(KeyError):
                call(10**9)
    follower.close()
