"""Encoders a user brings: a sentence-transformers folder built into ONNX
(checked against the NumPy forward pass of its weights), and an archive that
keeps to the encoder its vectors come from.

The folders are tiny models with random weights, written in the test in the
published layout; nothing is downloaded.
"""
import json
import subprocess
import sys

import numpy as np
import pytest

import zovur
from conftest import copy_sample
from tiny_models import make_folder

pytest.importorskip("onnx")
pytest.importorskip("safetensors")
pytest.importorskip("onnxruntime")

from zovur import _onnx_build  # noqa: E402
from zovur._st_folder import read_folder, sentence_vector  # noqa: E402

TEXTS = ["gold rallied as the dollar fell", "silver", "",
         "the desk bought the dip in copper at 4.12 and sold at 4.30; yields rose, rates were priced for cuts"]
TANH = "torch.nn.modules.activation.Tanh"

FAMILIES = {
    # name: (family, poolings, dense layers, hidden_act)
    "minilm-like": ("bert", ("mean",), None, "gelu"),
    "bge-like": ("bert", ("cls",), None, "gelu"),
    "dense-tanh": ("bert", ("mean",), [(24, TANH), (12, "torch.nn.modules.linear.Identity")], "relu"),
    "mpnet": ("mpnet", ("mean",), None, "gelu"),
    "xlm-roberta": ("xlm-roberta", ("max", "mean_sqrt_len"), None, "gelu_new"),
    "last-token": ("bert", ("lasttoken",), None, "silu"),
}


def cosine(a, b):
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))


@pytest.mark.parametrize("case", FAMILIES)
def test_built_encoder_gives_the_vectors_of_its_weights(tmp_path, case):
    family, poolings, dense, activation = FAMILIES[case]
    folder = make_folder(tmp_path / case, family, poolings, dense, activation,
                         prompts={"query": "query: ", "document": "passage: "})
    manifest = zovur.build_encoder(folder, tmp_path / "built")
    encoder = zovur.SentenceEncoder.from_folder(tmp_path / "built", batch_size=3)
    model = read_folder(folder)
    assert encoder.dimension == manifest["dimension"] == model.dimension
    assert (encoder.name, encoder.query_prefix, encoder.passage_prefix) == (case, "query: ", "passage: ")
    assert encoder.max_tokens == 32  # the folder's max_seq_length

    # Batches of texts of unlike lengths: padding must not change a vector.
    got = encoder(TEXTS)
    for text, vector in zip(TEXTS, got):
        want = sentence_vector(model, encoder._tokenizer.encode(text).ids)
        assert cosine(vector, want) > 0.9999, text
    # Random weights spread the vectors: a graph that ignored its input would not.
    assert cosine(got[0], got[3]) < 0.99

    # The folder itself loads the same encoder, built on the way.
    direct = zovur.SentenceEncoder.from_folder(folder)
    np.testing.assert_allclose(direct(TEXTS), got, atol=1e-5)
    assert direct.digest == encoder.digest
    # Another prompt makes other vectors, so another identity.
    other = zovur.SentenceEncoder.from_folder(tmp_path / "built", passage_prefix="")
    assert other.digest != encoder.digest


def test_a_graph_that_computes_otherwise_is_refused(tmp_path, monkeypatch):
    folder = make_folder(tmp_path / "m", "mpnet")
    # The graph loses the activation between its feed-forward layers.
    monkeypatch.setattr(_onnx_build._Graph, "activate", lambda self, x, name: x)
    with pytest.raises(zovur.encoders.BuildError, match="does not give the vectors of its weights"):
        zovur.build_encoder(folder, tmp_path / "built")
    assert not (tmp_path / "built").exists()
    assert [p.name for p in tmp_path.iterdir()] == ["m"]  # no temporary left behind


@pytest.mark.parametrize("spoil, message", [
    (lambda f: (f / "tokenizer.json").unlink(), "has no tokenizer.json"),
    (lambda f: (f / "model.safetensors").rename(f / "pytorch_model.bin"), "needs PyTorch"),
    (lambda f: (f / "config.json").write_text(json.dumps({"model_type": "llama"})), "'llama' is not supported"),
    (lambda f: (f / "1_Pooling" / "config.json").write_text(json.dumps({"pooling_mode_weightedmean_tokens": True})),
     "pooling_mode_weightedmean_tokens is not supported"),
])
def test_what_cannot_be_built_is_named(tmp_path, spoil, message):
    folder = make_folder(tmp_path / "m")
    spoil(folder)
    with pytest.raises(zovur.encoders.FolderError, match=message):
        zovur.build_encoder(folder, tmp_path / "built")


# -- the archive keeps to its encoder ---------------------------------------------------


@pytest.fixture
def two_encoders(tmp_path):
    built = []
    for name, family in (("first", "bert"), ("second", "mpnet")):
        zovur.build_encoder(make_folder(tmp_path / name, family), tmp_path / f"{name}.zovur")
        built.append(tmp_path / f"{name}.zovur")
    return built


def test_archive_refuses_another_encoder_until_re_encoded(tmp_path, two_encoders):
    root = copy_sample(tmp_path / "archive", journals=["2024-06-03", "2024-06-04"])
    first, second = (zovur.SentenceEncoder.from_folder(p) for p in two_encoders)
    with zovur.Archive(tmp_path / "db", create=True, encoder=first) as a:
        a.ingest(root)
    stored = zovur.Archive(tmp_path / "db", encoder=None).db.get_vector(1)

    with zovur.Archive(tmp_path / "db", encoder=second) as a:
        for mode in ("hybrid", "vector", "rrf"):
            with pytest.raises(zovur.ArchiveError, match="vectors were made by first .* not by .* second"):
                a.search("gold rallied", mode=mode)
        assert a.search("gold rallied", mode="bm25")  # words need no encoder
    with zovur.Archive(tmp_path / "db", writable=True, encoder=second) as a:
        with pytest.raises(zovur.ArchiveError, match="re-encode"):
            a.ingest(root)
        # A re-encoding stopped before every document has new vectors keeps the old record.
        notes = []
        progress = type("Notes", (), {"start": lambda *_: None, "step": lambda *_: None,
                                      "note": lambda _, m: notes.append(m)})()
        a.ingest(root, re_encode=True, stop=lambda: True, progress=progress)
        assert a.encoder_record.name == "first" and "2 documents keep vectors of first" in notes[-1]
        report = a.ingest(root, re_encode=True)
        assert report.embedded == 2 and report.error_count() == 0
        assert a.search("gold rallied", mode="vector")
    with zovur.Archive(tmp_path / "db", encoder=first) as a:
        with pytest.raises(zovur.ArchiveError, match="made by second"):
            a.search("gold rallied", mode="vector")
    with zovur.Archive(tmp_path / "db", encoder=second) as a:
        assert a.search("gold rallied", mode="vector")
        assert not np.allclose(a.db.get_vector(a.search("gold", mode="vector")[0].id), stored)


def test_archive_from_before_the_record_adopts_its_next_encoder(tmp_path, two_encoders):
    root = copy_sample(tmp_path / "archive", journals=["2024-06-03"])
    first, second = (zovur.SentenceEncoder.from_folder(p) for p in two_encoders)
    with zovur.Archive(tmp_path / "db", create=True, encoder=first) as a:
        a.ingest(root)
    settings = tmp_path / "db" / "archive.json"
    content = json.loads(settings.read_text())
    assert content["encoder"] == {"name": "first", "dimension": first.dimension, "digest": first.digest}
    del content["encoder"]
    with zovur.open_database(tmp_path / "db") as db:  # settings as an archive of before the record kept them
        db.set_user_file("archive.json", json.dumps(content).encode())
    with zovur.Archive(tmp_path / "db", encoder=second) as a:
        assert a.search("gold rallied", mode="vector")  # nothing recorded: nothing refused
    with zovur.Archive(tmp_path / "db", writable=True, encoder=second) as a:
        a.ingest(root)
    assert json.loads(settings.read_text())["encoder"]["name"] == "second"


def test_command_line_builds_uses_and_moves_encoders(tmp_path, two_encoders, capsys):
    from zovur.cli import main
    root = copy_sample(tmp_path / "archive", journals=["2024-06-03", "2024-06-04"])
    folder = make_folder(tmp_path / "third", "xlm-roberta", ("cls",), prompts={"query": "q: "})
    assert main(["encoder", "build", str(folder), str(tmp_path / "third.zovur")]) == 0
    assert "built third (xlm-roberta, 32 dimensions" in capsys.readouterr().out
    assert main(["encoder", "build", str(tmp_path / "archive"), str(tmp_path / "x")]) == 1
    assert "has no config.json" in capsys.readouterr().err

    db = str(tmp_path / "db")
    first, _ = two_encoders
    third = str(tmp_path / "third.zovur")
    assert main(["ingest", str(root), "--db", db, "--encoder", str(first), "--json"]) == 0
    assert main(["ingest", str(root), "--db", db, "--encoder", third]) == 1
    assert "vectors were made by first" in capsys.readouterr().err
    assert main(["search", db, "gold", "--encoder", third]) == 1
    # In a worker process too: the encoder is built again there from its folder.
    assert main(["ingest", str(root), "--db", db, "--encoder", third, "--re-encode", "--workers", "1", "--json"]) == 0
    assert json.loads(capsys.readouterr().out.splitlines()[-1])["embedded"] == 2
    assert main(["search", db, "gold", "--encoder", third, "--mode", "vector", "--json"]) == 0
    assert main(["search", db, "gold", "--encoder", str(tmp_path / "nowhere")]) == 1
    assert "is neither an encoder built by zovur" in capsys.readouterr().err


def test_building_without_the_extra_names_it(tmp_path):
    # Importing zovur needs neither onnx nor safetensors; building says which extra brings them.
    folder = make_folder(tmp_path / "m")
    code = ("import sys\n"
            "sys.modules['onnx'] = sys.modules['safetensors'] = None\n"
            "import zovur\n"
            "try:\n"
            f"    zovur.build_encoder({str(folder)!r}, {str(tmp_path / 'out')!r})\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert 'needs the "build-encoder" extra: pip install "zovur[build-encoder]"' in done.stdout
    assert not (tmp_path / "out").exists()
