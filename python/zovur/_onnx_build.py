"""Builds an ONNX sentence model from a sentence-transformers folder with the
``onnx`` package's helper API, and checks it against the NumPy forward pass.

The graph takes ``input_ids`` and ``attention_mask`` (batch, tokens), int64,
and gives ``sentence_embedding`` (batch, dimension): the pooled vectors after
any dense layers, which SentenceEncoder scales to unit length. What is
written to the output directory:

    model.onnx       the graph, weights inside (float32)
    tokenizer.json   the folder's tokenizer
    encoder.json     name, dimension, max_tokens, prompts and digests
"""
from __future__ import annotations

import hashlib
import json
import math
import os
import pathlib
import shutil
import tempfile
from collections.abc import Callable
from typing import Any

import numpy as np

from ._files import file_sha256
from ._st_folder import FolderModel, read_folder, relative_bucket, sentence_vector

MANIFEST = "encoder.json"
MODEL_FILE = "model.onnx"
TOKENIZER_FILE = "tokenizer.json"
MANIFEST_VERSION = 1
OPSET = 17  # LayerNormalization
# Texts the built model is checked on: short and long, so that a batch pads.
CHECK_TEXTS = (
    "Gold rallied as the dollar slipped.",
    "The central bank kept rates on hold and sounded cautious about cutting them before autumn, "
    "while traders priced two cuts by December.",
    "Silver",
    "Copper fell for a fifth day; the desk bought the dip at 4.12 and kept a stop under 4.05.",
)
# Lowest cosine between the graph's and the reference's vector of a text.
REQUIRED_COSINE = 0.9999
_MASKED = -1e9


class BuildError(ValueError):
    """The built model does not give the folder's vectors."""


def _onnx() -> Any:
    try:
        import onnx
    except ImportError as error:
        raise ImportError('building an encoder needs the "build-encoder" extra: '
                          'pip install "zovur[build-encoder]" (onnx is missing)') from error
    return onnx


class _Graph:
    """Nodes and initializers under unique names."""

    def __init__(self, onnx: Any) -> None:
        self.onnx = onnx
        self.nodes: list[Any] = []
        self.initializers: list[Any] = []
        self.count = 0

    def name(self, hint: str) -> str:
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value: Any, hint: str = "c", dtype: Any = np.float32) -> str:
        name = self.name(hint)
        self.initializers.append(self.onnx.numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, kind: str, *inputs: str, **attributes: Any) -> str:
        out = self.name(kind.lower())
        self.nodes.append(self.onnx.helper.make_node(kind, list(inputs), [out], **attributes))
        return out

    def linear(self, x: str, weight: np.ndarray, bias: np.ndarray | None, hint: str) -> str:
        y = self.op("MatMul", x, self.const(weight, hint + "_w"))
        return y if bias is None else self.op("Add", y, self.const(bias, hint + "_b"))

    def norm(self, x: str, weights: tuple[np.ndarray, np.ndarray], eps: float, hint: str) -> str:
        return self.op("LayerNormalization", x, self.const(weights[0], hint + "_g"), self.const(weights[1], hint + "_b"),
                       axis=-1, epsilon=eps)

    def activate(self, x: str, name: str) -> str:
        if name == "gelu":
            inner = self.op("Erf", self.op("Div", x, self.const(math.sqrt(2.0))))
            return self.op("Mul", self.op("Mul", x, self.const(0.5)), self.op("Add", inner, self.const(1.0)))
        if name in ("gelu_new", "gelu_pytorch_tanh"):
            cube = self.op("Mul", self.op("Mul", x, x), x)
            inner = self.op("Add", x, self.op("Mul", cube, self.const(0.044715)))
            t = self.op("Tanh", self.op("Mul", inner, self.const(math.sqrt(2.0 / math.pi))))
            return self.op("Mul", self.op("Mul", x, self.const(0.5)), self.op("Add", t, self.const(1.0)))
        if name == "relu":
            return self.op("Relu", x)
        if name in ("silu", "swish"):
            return self.op("Mul", x, self.op("Sigmoid", x))
        if name == "tanh":
            return self.op("Tanh", x)
        return x


def _graph(model: FolderModel, onnx: Any) -> Any:
    g = _Graph(onnx)
    helper, tp = onnx.helper, onnx.TensorProto
    hidden = model.word_embeddings.shape[1]
    heads, width = model.heads, hidden // model.heads
    i64 = np.int64

    length = g.op("Gather", g.op("Shape", "input_ids"), g.const(1, "axis1", i64), axis=0)  # scalar
    steps = g.op("Range", g.const(0, "zero", i64), length, g.const(1, "one", i64))
    x = g.op("Gather", g.const(model.word_embeddings, "word_embeddings"), "input_ids")
    positions = g.op("Add", steps, g.const(model.position_offset, "offset", i64))
    x = g.op("Add", x, g.op("Gather", g.const(model.position_embeddings, "position_embeddings"), positions))
    if model.type_embedding is not None:
        x = g.op("Add", x, g.const(model.type_embedding, "type_embedding"))
    x = g.norm(x, model.embedding_norm, model.eps, "embedding_norm")

    mask = g.op("Cast", "attention_mask", to=tp.FLOAT)  # (batch, tokens)
    # 0 where a key is a token, a large negative where it is padding: (batch, 1, 1, tokens).
    additive = g.op("Mul", g.op("Sub", g.const(1.0), mask), g.const(_MASKED))
    additive = g.op("Unsqueeze", additive, g.const([1, 2], "axes", i64))
    if model.relative_bias is not None:
        # Each relative position's bias, looked up by key - query + (longest - 1).
        longest = model.longest
        relative = np.arange(-(longest - 1), longest)
        table = model.relative_bias[relative_bucket(relative, model.relative_bias.shape[0])]  # (2L-1, heads)
        offsets = g.op("Sub", g.op("Unsqueeze", steps, g.const([0], "axes", i64)),
                       g.op("Unsqueeze", steps, g.const([1], "axes", i64)))
        offsets = g.op("Add", offsets, g.const(longest - 1, "shift", i64))
        bias = g.op("Gather", g.const(table, "relative_bias"), offsets)  # (q, k, heads)
        bias = g.op("Unsqueeze", g.op("Transpose", bias, perm=[2, 0, 1]), g.const([0], "axes", i64))
        additive = g.op("Add", additive, bias)

    split_shape = g.const([0, 0, heads, width], "split_shape", i64)
    merge_shape = g.const([0, 0, hidden], "merge_shape", i64)
    scale = g.const(1.0 / math.sqrt(width), "scale")
    for i, layer in enumerate(model.layers):
        def heads_of(y: str) -> str:
            return g.op("Transpose", g.op("Reshape", y, split_shape), perm=[0, 2, 1, 3])
        q = heads_of(g.linear(x, layer.q, layer.q_bias, f"l{i}_q"))
        k = g.op("Transpose", g.op("Reshape", g.linear(x, layer.k, layer.k_bias, f"l{i}_k"), split_shape),
                 perm=[0, 2, 3, 1])
        v = heads_of(g.linear(x, layer.v, layer.v_bias, f"l{i}_v"))
        scores = g.op("Add", g.op("Mul", g.op("MatMul", q, k), scale), additive)
        context = g.op("MatMul", g.op("Softmax", scores, axis=-1), v)
        context = g.op("Reshape", g.op("Transpose", context, perm=[0, 2, 1, 3]), merge_shape)
        attended = g.linear(context, layer.out, layer.out_bias, f"l{i}_o")
        x = g.norm(g.op("Add", attended, x), layer.attention_norm, model.eps, f"l{i}_attention_norm")
        up = g.activate(g.linear(x, layer.up, layer.up_bias, f"l{i}_up"), model.activation)
        x = g.norm(g.op("Add", g.linear(up, layer.down, layer.down_bias, f"l{i}_down"), x), layer.output_norm,
                   model.eps, f"l{i}_output_norm")

    weights = g.op("Unsqueeze", mask, g.const([2], "axes", i64))  # (batch, tokens, 1)
    counts = g.op("ReduceSum", weights, g.const([1], "axes", i64), keepdims=0)  # (batch, 1)
    sums = g.op("ReduceSum", g.op("Mul", x, weights), g.const([1], "axes", i64), keepdims=0)
    parts = []
    for pooling in model.poolings:
        if pooling == "cls":
            parts.append(g.op("Gather", x, g.const(0, "first", i64), axis=1))
        elif pooling == "max":
            masked = g.op("Add", x, g.op("Mul", g.op("Sub", g.const(1.0), weights), g.const(_MASKED)))
            parts.append(g.op("ReduceMax", masked, axes=[1], keepdims=0))  # axes an attribute before opset 18
        elif pooling == "mean":
            parts.append(g.op("Div", sums, g.op("Max", counts, g.const(1e-9))))
        elif pooling == "mean_sqrt_len":
            parts.append(g.op("Div", sums, g.op("Sqrt", g.op("Max", counts, g.const(1e-9)))))
        elif pooling == "lasttoken":
            # Padding is on the right: the last token is at count - 1.
            last = g.op("Sub", g.op("Cast", g.op("ReduceSum", "attention_mask", g.const([1], "axes", i64),
                                                 keepdims=1), to=tp.INT64), g.const(1, "one", i64))
            index = g.op("Unsqueeze", last, g.const([2], "axes", i64))  # (batch, 1, 1)
            index = g.op("Expand", index, g.op("Concat", g.op("Shape", last), g.const([hidden], "h", i64), axis=0))
            parts.append(g.op("Squeeze", g.op("GatherElements", x, index, axis=1), g.const([1], "axes", i64)))
    pooled = parts[0] if len(parts) == 1 else g.op("Concat", *parts, axis=1)
    for j, dense in enumerate(model.dense):
        pooled = g.activate(g.linear(pooled, dense.weight, dense.bias, f"dense{j}"), dense.activation)
    g.nodes.append(helper.make_node("Identity", [pooled], ["sentence_embedding"]))

    inputs = [helper.make_tensor_value_info(n, tp.INT64, ["batch", "tokens"]) for n in ("input_ids", "attention_mask")]
    output = helper.make_tensor_value_info("sentence_embedding", tp.FLOAT, ["batch", model.dimension])
    graph = helper.make_graph(g.nodes, model.name, inputs, [output], g.initializers)
    built = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zovur")
    built.ir_version = min(built.ir_version, 9)  # what older ONNX Runtime releases read
    return built


def identity_digest(source_digest: str, query_prefix: str, passage_prefix: str) -> str:
    """The encoder's digest: its weights and tokenizer, and the prompts its
    texts are given (they change every vector)."""
    text = json.dumps({"source": source_digest, "query_prefix": query_prefix, "passage_prefix": passage_prefix},
                      sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()


def build(folder: str | os.PathLike[str], out: str | os.PathLike[str], *, load: Callable[[pathlib.Path], Any],
          name: str | None = None, query_prefix: str | None = None, passage_prefix: str | None = None,
          max_tokens: int | None = None) -> dict[str, Any]:
    """Builds the folder's encoder into the directory `out` (made or emptied
    of a former build) and returns its manifest. The model is written first
    to a temporary directory beside `out` and checked there with the encoder
    `load` makes of that directory (its call gives vectors, its token_ids
    the tokens it reads); `out` changes only when the check passes.
    FolderError for a folder that cannot be read, BuildError when the
    model's vectors differ from the reference's."""
    onnx = _onnx()
    out = pathlib.Path(out).expanduser().resolve()
    if out.exists() and not (out.is_dir() and (not any(out.iterdir()) or (out / MANIFEST).is_file())):
        raise FileExistsError(f"{out} exists and is not an encoder built before; choose a new directory")
    model = read_folder(folder, name=name)
    if max_tokens is not None:
        if not 3 <= max_tokens <= model.longest:
            raise ValueError(f"max_tokens must be between 3 and {model.longest} for this model, got {max_tokens}")
        model.max_tokens = max_tokens
    if query_prefix is not None:
        model.query_prefix = query_prefix
    if passage_prefix is not None:
        model.passage_prefix = passage_prefix
    out.parent.mkdir(parents=True, exist_ok=True)
    temp = pathlib.Path(tempfile.mkdtemp(prefix=f".{out.name}.", dir=out.parent))
    try:
        onnx.save_model(_graph(model, onnx), str(temp / MODEL_FILE))
        shutil.copyfile(model.tokenizer, temp / TOKENIZER_FILE)
        manifest = {
            "version": MANIFEST_VERSION, "name": model.name, "family": model.family, "dimension": model.dimension,
            "max_tokens": model.max_tokens, "query_prefix": model.query_prefix,
            "passage_prefix": model.passage_prefix,
            "digest": identity_digest(model.source_digest, model.query_prefix, model.passage_prefix),
            "source_digest": model.source_digest,
            "model_sha256": file_sha256(temp / MODEL_FILE),
            "model_bytes": (temp / MODEL_FILE).stat().st_size,
        }
        (temp / MANIFEST).write_text(json.dumps(manifest, indent=1), encoding="utf-8")
        manifest["cosines"] = check(model, load(temp))
        (temp / MANIFEST).write_text(json.dumps(manifest, indent=1), encoding="utf-8")
        temp.chmod(0o755)  # mkdtemp's is the owner's alone
        if out.exists():
            shutil.rmtree(out)
        temp.rename(out)
    finally:
        shutil.rmtree(temp, ignore_errors=True)
    return manifest


def check(model: FolderModel, encoder: Any) -> list[float]:
    """The cosine between the built encoder's vector and the reference's for
    each check text (in one batch, so padding is exercised); BuildError when
    any is below REQUIRED_COSINE."""
    texts = [model.passage_prefix + t for t in CHECK_TEXTS]
    got = encoder(texts)
    cosines = []
    for text, vector in zip(texts, got):
        ids = encoder.token_ids(text)
        want = sentence_vector(model, ids)
        cosines.append(float(np.dot(vector, want) / max(float(np.linalg.norm(vector)), 1e-12)))
    worst = min(cosines)
    if not worst >= REQUIRED_COSINE:
        raise BuildError(f"the ONNX model built from {model.name} does not give the vectors of its weights: "
                         f"cosine {worst:.6f} against the NumPy forward pass (at least {REQUIRED_COSINE} needed); "
                         "nothing was written")
    return cosines
