"""A sentence-transformers folder read into plain arrays, and the NumPy
forward pass that says what its sentence vectors are.

The folder holds the transformer (``config.json``, ``model.safetensors``,
``tokenizer.json``, ``sentence_bert_config.json``), the list of modules after
it (``modules.json``: pooling, optional dense layers, normalisation) and the
prompts (``config_sentence_transformers.json``). Reading it needs NumPy and
the ``safetensors`` package (the "build-encoder" extra); nothing here runs
PyTorch or loads code from the folder.

The forward pass is the reference the ONNX graph is checked against when an
encoder is built: it is written as the published models compute, one text at
a time without padding, in float64.
"""
from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import os
import pathlib
from typing import Any

import numpy as np

# Families whose layers this reader knows, by config.json's model_type.
BERT_LIKE = ("bert", "roberta", "xlm-roberta")
FAMILIES = (*BERT_LIKE, "mpnet")
POOLINGS = ("cls", "max", "mean", "mean_sqrt_len", "lasttoken")
ACTIVATIONS = ("gelu", "gelu_new", "gelu_pytorch_tanh", "relu", "silu", "swish", "tanh", "identity")
_MODULE = "sentence_transformers.models."


class FolderError(ValueError):
    """The folder is not a sentence-transformers model this builder can read;
    the message says what is missing or unsupported."""


@dataclasses.dataclass
class Layer:
    """One transformer layer; linear weights stored (in, out), ready for x @ w."""

    q: np.ndarray
    q_bias: np.ndarray
    k: np.ndarray
    k_bias: np.ndarray
    v: np.ndarray
    v_bias: np.ndarray
    out: np.ndarray
    out_bias: np.ndarray
    attention_norm: tuple[np.ndarray, np.ndarray]
    up: np.ndarray
    up_bias: np.ndarray
    down: np.ndarray
    down_bias: np.ndarray
    output_norm: tuple[np.ndarray, np.ndarray]


@dataclasses.dataclass
class Dense:
    weight: np.ndarray  # (in, out)
    bias: np.ndarray | None
    activation: str


@dataclasses.dataclass
class FolderModel:
    """Everything the graph and the reference need, family differences named."""

    name: str
    family: str
    heads: int
    eps: float
    activation: str
    word_embeddings: np.ndarray
    position_embeddings: np.ndarray
    # Row added to every token (BERT's token type 0); None for MPNet.
    type_embedding: np.ndarray | None
    embedding_norm: tuple[np.ndarray, np.ndarray]
    layers: list[Layer]
    # RoBERTa and MPNet number positions from pad_token_id + 1; BERT from 0.
    position_offset: int
    pad_token_id: int
    # MPNet: (buckets, heads) table shared by every layer; None otherwise.
    relative_bias: np.ndarray | None
    poolings: list[str]
    dense: list[Dense]
    max_tokens: int
    query_prefix: str
    passage_prefix: str
    tokenizer: pathlib.Path
    # sha256 over the weights, tokenizer and module settings: the same
    # folder always gives the same digest, whatever builds it.
    source_digest: str

    @property
    def dimension(self) -> int:
        width = self.word_embeddings.shape[1] * len(self.poolings)
        return self.dense[-1].weight.shape[1] if self.dense else width

    @property
    def longest(self) -> int:
        """The most tokens a text may have: the position table's rows."""
        return self.position_embeddings.shape[0] - self.position_offset


# -- reading ------------------------------------------------------------------------------


def _json(path: pathlib.Path, required: bool = True) -> Any:
    if not path.is_file():
        if required:
            raise FolderError(f"{path.parent} has no {path.name}")
        return None
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except ValueError as error:
        raise FolderError(f"{path} is not valid JSON: {error}") from None


def _safetensors(path: pathlib.Path) -> dict[str, np.ndarray]:
    if not path.is_file():
        other = next((p.name for p in (path.with_name("pytorch_model.bin"),) if p.is_file()), None)
        hint = f" (it has {other}, which needs PyTorch to read: save it as safetensors)" if other else ""
        raise FolderError(f"{path.parent} has no {path.name}{hint}")
    try:
        from safetensors.numpy import load_file
    except ImportError as error:
        raise ImportError('building an encoder needs the "build-encoder" extra: '
                          'pip install "zovur[build-encoder]" (safetensors is missing)') from error
    try:
        tensors = load_file(str(path))
    except Exception as error:  # the library's own error types vary between versions
        raise FolderError(f"cannot read {path}: {error}") from None
    return {k: v.astype(np.float64) if v.dtype.kind == "f" else v for k, v in tensors.items()}


def _digest(paths: list[pathlib.Path], settings: dict[str, Any]) -> str:
    digest = hashlib.sha256()
    for path in paths:
        digest.update(path.name.encode() + b"\0")
        with path.open("rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    digest.update(json.dumps(settings, sort_keys=True).encode())
    return digest.hexdigest()


class _Weights:
    """The transformer's tensors by their names, with any model prefix
    ("bert.", "model.") taken off, and LayerNorm's old gamma/beta names."""

    def __init__(self, tensors: dict[str, np.ndarray], path: pathlib.Path) -> None:
        self.path = path
        anchor = "embeddings.word_embeddings.weight"
        found = [k for k in tensors if k.endswith(anchor)]
        if not found:
            raise FolderError(f"{path} holds no {anchor}: not a BERT or MPNet model")
        prefix = min(found, key=len)[: -len(anchor)]
        self.tensors = {k[len(prefix):]: v for k, v in tensors.items() if k.startswith(prefix)}

    def get(self, name: str) -> np.ndarray:
        for candidate in (name, name.replace(".weight", ".gamma"), name.replace(".bias", ".beta")):
            if candidate in self.tensors:
                return self.tensors[candidate]
        raise FolderError(f"{self.path} lacks the tensor {name}")

    def linear(self, name: str) -> tuple[np.ndarray, np.ndarray]:
        return self.get(name + ".weight").T.copy(), self.get(name + ".bias")

    def norm(self, name: str) -> tuple[np.ndarray, np.ndarray]:
        return self.get(name + ".weight"), self.get(name + ".bias")


def _layer(w: _Weights, family: str, i: int) -> Layer:
    p = f"encoder.layer.{i}."
    if family == "mpnet":
        names = ("attention.attn.q", "attention.attn.k", "attention.attn.v", "attention.attn.o", "attention.LayerNorm")
    else:
        names = ("attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense",
                 "attention.output.LayerNorm")
    q, k, v, o = (w.linear(p + n) for n in names[:4])
    up = w.linear(p + "intermediate.dense")
    down = w.linear(p + "output.dense")
    return Layer(*q, *k, *v, *o, w.norm(p + names[4]), *up, *down, w.norm(p + "output.LayerNorm"))


def _activation(name: str, where: str) -> str:
    short = name.rsplit(".", 1)[-1].lower()
    if short in ACTIVATIONS:
        return short
    raise FolderError(f"{where}: activation {name!r} is not supported (one of: {', '.join(ACTIVATIONS)})")


def _poolings(config: dict[str, Any], path: pathlib.Path) -> list[str]:
    if config.get("include_prompt", True) is False:
        raise FolderError(f"{path}: pooling that leaves the prompt out (include_prompt false) is not supported")
    unsupported = [k for k, v in config.items() if k.startswith("pooling_mode_") and v
                   and k[len("pooling_mode_"):].removesuffix("_token").removesuffix("_tokens") not in POOLINGS]
    if unsupported:
        raise FolderError(f"{path}: {', '.join(unsupported)} is not supported (poolings: {', '.join(POOLINGS)})")
    # sentence-transformers concatenates them in this order.
    chosen = [mode for mode in POOLINGS
              if config.get(f"pooling_mode_{mode}_token") or config.get(f"pooling_mode_{mode}_tokens")
              or config.get(f"pooling_mode_{mode}")]
    if not chosen:
        raise FolderError(f"{path}: no pooling mode is set")
    return chosen


def _dense(folder: pathlib.Path) -> Dense:
    config = _json(folder / "config.json")
    tensors = _safetensors(folder / "model.safetensors")
    try:
        weight = tensors["linear.weight"].T.copy()
    except KeyError:
        raise FolderError(f"{folder / 'model.safetensors'} lacks linear.weight") from None
    bias = tensors.get("linear.bias") if config.get("bias", True) else None
    return Dense(weight, bias, _activation(config.get("activation_function", "identity"), str(folder)))


def _prompts(folder: pathlib.Path) -> tuple[str, str]:
    prompts = (_json(folder / "config_sentence_transformers.json", required=False) or {}).get("prompts") or {}
    query = prompts.get("query", "")
    passage = next((prompts[k] for k in ("document", "passage", "corpus") if k in prompts), "")
    return str(query), str(passage)


def read_folder(folder: str | os.PathLike[str], *, name: str | None = None) -> FolderModel:
    """The model of a sentence-transformers folder; FolderError naming the
    file when it is missing or describes something unsupported."""
    folder = pathlib.Path(folder).expanduser().resolve()
    if not folder.is_dir():
        raise FolderError(f"{folder} is not a directory")
    modules = _json(folder / "modules.json", required=False) or [
        {"type": _MODULE + "Transformer", "path": ""}, {"type": _MODULE + "Pooling", "path": "1_Pooling"}]
    poolings: list[str] | None = None
    pooling_config: dict[str, Any] = {}
    dense: list[Dense] = []
    dense_files: list[pathlib.Path] = []
    for module in modules:
        kind = str(module.get("type", "")).removeprefix(_MODULE)
        where = folder / module.get("path", "")
        if kind == "Transformer":
            if where != folder:
                raise FolderError(f"{folder}: a transformer outside the folder's top ({where}) is not supported")
        elif kind == "Pooling":
            pooling_config = _json(where / "config.json")
            poolings = _poolings(pooling_config, where)
        elif kind == "Dense":
            if poolings is None:
                raise FolderError(f"{folder}: a dense layer before the pooling is not supported")
            dense.append(_dense(where))
            dense_files.append(where / "model.safetensors")
        elif kind != "Normalize":  # vectors are scaled to unit length in any case
            raise FolderError(f"{folder}: module {module.get('type')!r} is not supported "
                              "(Transformer, Pooling, Dense and Normalize are)")
    if poolings is None:
        raise FolderError(f"{folder}: modules.json lists no pooling")

    config = _json(folder / "config.json")
    family = config.get("model_type")
    if family not in FAMILIES:
        raise FolderError(f"{folder}: model_type {family!r} is not supported (one of: {', '.join(FAMILIES)})")
    tokenizer = folder / "tokenizer.json"
    if not tokenizer.is_file():
        raise FolderError(f"{folder} has no tokenizer.json (the fast tokenizer's file)")
    w = _Weights(_safetensors(folder / "model.safetensors"), folder / "model.safetensors")
    layers = [_layer(w, family, i) for i in range(int(config["num_hidden_layers"]))]
    pad = int(config.get("pad_token_id", 0) or 0)
    offset = 0 if family == "bert" else pad + 1
    type_embedding = None
    if family != "mpnet" and "embeddings.token_type_embeddings.weight" in w.tensors:
        type_embedding = w.get("embeddings.token_type_embeddings.weight")[0]
    relative = w.get("encoder.relative_attention_bias.weight") if family == "mpnet" else None
    positions = w.get("embeddings.position_embeddings.weight")
    st_config = _json(folder / "sentence_bert_config.json", required=False) or {}
    longest = positions.shape[0] - offset
    max_tokens = min(int(st_config.get("max_seq_length") or longest), longest)
    query_prefix, passage_prefix = _prompts(folder)
    model = FolderModel(
        name=name or folder.name, family=family, heads=int(config["num_attention_heads"]),
        eps=float(config.get("layer_norm_eps", 1e-12)),
        activation=_activation(config.get("hidden_act", "gelu"), str(folder / "config.json")),
        word_embeddings=w.get("embeddings.word_embeddings.weight"), position_embeddings=positions,
        type_embedding=type_embedding, embedding_norm=w.norm("embeddings.LayerNorm"), layers=layers,
        position_offset=offset, pad_token_id=pad, relative_bias=relative, poolings=poolings, dense=dense,
        max_tokens=max_tokens, query_prefix=query_prefix, passage_prefix=passage_prefix, tokenizer=tokenizer,
        source_digest="")
    if model.word_embeddings.shape[1] % model.heads:
        raise FolderError(f"{folder}: hidden size {model.word_embeddings.shape[1]} is not a multiple of "
                          f"{model.heads} heads")
    settings = {"config": config, "pooling": pooling_config, "dense": [d.activation for d in dense],
                "max_tokens": max_tokens}
    model.source_digest = _digest([folder / "model.safetensors", tokenizer, *dense_files], settings)
    return model


# -- the reference forward pass --------------------------------------------------------------


def _norm(x: np.ndarray, weights: tuple[np.ndarray, np.ndarray], eps: float) -> np.ndarray:
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weights[0] + weights[1]


def activate(x: np.ndarray, name: str) -> np.ndarray:
    if name == "gelu":
        from math import erf
        return 0.5 * x * (1.0 + np.vectorize(erf)(x / math.sqrt(2.0)))
    if name in ("gelu_new", "gelu_pytorch_tanh"):
        return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))
    if name == "relu":
        return np.maximum(x, 0.0)
    if name in ("silu", "swish"):
        return x / (1.0 + np.exp(-x))
    if name == "tanh":
        return np.tanh(x)
    return x


def relative_bucket(relative: np.ndarray, buckets: int = 32, max_distance: int = 128) -> np.ndarray:
    """MPNet's bucket of each relative position (key minus query)."""
    n = -relative
    half = buckets // 2
    out = (n < 0).astype(np.int64) * half
    n = np.abs(n)
    exact = half // 2
    with np.errstate(divide="ignore"):
        large = exact + (np.log(np.maximum(n, 1) / exact) / math.log(max_distance / exact)
                         * (half - exact)).astype(np.int64)
    large = np.minimum(large, half - 1)
    return out + np.where(n < exact, n, large)


def token_vectors(model: FolderModel, ids: list[int]) -> np.ndarray:
    """The last layer's (tokens, hidden) vectors of one text, unpadded."""
    ids_array = np.asarray(ids, dtype=np.int64)
    positions = np.arange(len(ids)) + model.position_offset
    x = model.word_embeddings[ids_array] + model.position_embeddings[positions]
    if model.type_embedding is not None:
        x = x + model.type_embedding
    x = _norm(x, model.embedding_norm, model.eps)
    heads, width = model.heads, x.shape[1] // model.heads
    bias = 0.0
    if model.relative_bias is not None:
        where = np.arange(len(ids))
        buckets = relative_bucket(where[None, :] - where[:, None], model.relative_bias.shape[0])
        bias = model.relative_bias[buckets].transpose(2, 0, 1)  # (heads, q, k)
    for layer in model.layers:
        def split(y: np.ndarray) -> np.ndarray:
            return y.reshape(len(ids), heads, width).transpose(1, 0, 2)
        q, k, v = (split(x @ w + b) for w, b in ((layer.q, layer.q_bias), (layer.k, layer.k_bias),
                                                (layer.v, layer.v_bias)))
        scores = q @ k.transpose(0, 2, 1) / math.sqrt(width) + bias
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        context = (scores / scores.sum(axis=-1, keepdims=True)) @ v
        attended = context.transpose(1, 0, 2).reshape(len(ids), -1) @ layer.out + layer.out_bias
        x = _norm(attended + x, layer.attention_norm, model.eps)
        hidden = activate(x @ layer.up + layer.up_bias, model.activation) @ layer.down + layer.down_bias
        x = _norm(hidden + x, layer.output_norm, model.eps)
    return x


def sentence_vector(model: FolderModel, ids: list[int]) -> np.ndarray:
    """What sentence-transformers makes of one text's tokens: pooled, through
    the dense layers, scaled to unit length."""
    tokens = token_vectors(model, ids)
    parts = {"cls": tokens[0], "max": tokens.max(axis=0), "mean": tokens.mean(axis=0),
             "mean_sqrt_len": tokens.sum(axis=0) / math.sqrt(len(ids)), "lasttoken": tokens[-1]}
    vector = np.concatenate([parts[p] for p in model.poolings])
    for dense in model.dense:
        vector = vector @ dense.weight + (dense.bias if dense.bias is not None else 0.0)
        vector = activate(vector, dense.activation)
    return vector / max(float(np.linalg.norm(vector)), 1e-12)
