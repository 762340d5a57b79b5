"""Tiny sentence-transformers folders with random weights, written as the
published ones are laid out (safetensors, tokenizer.json, configs), for
testing the encoder builder without a download."""
import json

import numpy as np

WORDS = ("gold silver copper rallied fell rose dollar yields rates bank central desk bought sold dip stop "
         "the a on as and of to in for was is were by at with traders priced cuts fed data").split()
HIDDEN, HEADS, LAYERS, INNER, POSITIONS = 32, 4, 2, 48, 40


def _tokenizer(path, specials, template):
    """A WordPiece tokenizer.json in the form the published models ship."""
    vocab = {t: i for i, t in enumerate([*specials, *WORDS, *"0123456789.,;%$"])}
    first, last = template
    if first == "[CLS]":
        post = {"type": "TemplateProcessing",
                "single": [{"SpecialToken": {"id": first, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                           {"SpecialToken": {"id": last, "type_id": 0}}],
                "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                "special_tokens": {t: {"id": t, "ids": [vocab[t]], "tokens": [t]} for t in template}}
    else:
        post = {"type": "RobertaProcessing", "sep": [last, vocab[last]], "cls": [first, vocab[first]],
                "trim_offsets": True, "add_prefix_space": False}
    added = [{"id": vocab[t], "special": True, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False} for t in specials]
    path.write_text(json.dumps({
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"}, "post_processor": post,
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab}}))
    return len(vocab)


def make_folder(root, family="bert", poolings=("mean",), dense=None, activation="gelu", prompts=None, seed=0):
    """A folder of `family` ("bert", "mpnet" or "xlm-roberta") with the given
    poolings and optional dense layers (a list of (out_features, activation))."""
    from safetensors.numpy import save_file
    rng = np.random.default_rng(seed)
    root.mkdir(parents=True)
    if family == "bert":
        vocab = _tokenizer(root / "tokenizer.json", ["[PAD]", "[UNK]", "[CLS]", "[SEP]"], ("[CLS]", "[SEP]"))
        pad, positions = 0, POSITIONS
    else:
        vocab = _tokenizer(root / "tokenizer.json", ["<s>", "<pad>", "</s>", "[UNK]"], ("<s>", "</s>"))
        pad, positions = 1, POSITIONS + 2

    def t(*shape, scale=0.3):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    def norm(name):
        w[name + ".weight"] = (1.0 + t(HIDDEN, scale=0.1))
        w[name + ".bias"] = t(HIDDEN, scale=0.1)

    def linear(name, out, inp):
        w[name + ".weight"], w[name + ".bias"] = t(out, inp), t(out, scale=0.1)

    w = {"embeddings.word_embeddings.weight": t(vocab, HIDDEN, scale=1.0),
         "embeddings.position_embeddings.weight": t(positions, HIDDEN)}
    norm("embeddings.LayerNorm")
    if family == "mpnet":
        w["encoder.relative_attention_bias.weight"] = t(32, HEADS, scale=1.0)
        names = ("attention.attn.q", "attention.attn.k", "attention.attn.v", "attention.attn.o", "attention.LayerNorm")
    else:
        w["embeddings.token_type_embeddings.weight"] = t(2 if family == "bert" else 1, HIDDEN)
        names = ("attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense",
                 "attention.output.LayerNorm")
    for i in range(LAYERS):
        p = f"encoder.layer.{i}."
        for n in names[:4]:
            linear(p + n, HIDDEN, HIDDEN)
        norm(p + names[4])
        linear(p + "intermediate.dense", INNER, HIDDEN)
        linear(p + "output.dense", HIDDEN, INNER)
        norm(p + "output.LayerNorm")
    prefix = {"bert": "bert.", "mpnet": "", "xlm-roberta": "roberta."}[family]  # both forms occur
    save_file({prefix + k: v for k, v in w.items()}, str(root / "model.safetensors"))
    config = {"model_type": family, "hidden_size": HIDDEN, "num_attention_heads": HEADS,
              "num_hidden_layers": LAYERS, "intermediate_size": INNER, "hidden_act": activation,
              "layer_norm_eps": 1e-5 if family != "bert" else 1e-12, "max_position_embeddings": positions,
              "pad_token_id": pad, "vocab_size": vocab}
    (root / "config.json").write_text(json.dumps(config))
    (root / "sentence_bert_config.json").write_text(json.dumps({"max_seq_length": 32}))
    modules = [{"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
               {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"}]
    (root / "1_Pooling").mkdir()
    pooling = {"word_embedding_dimension": HIDDEN}
    for mode in ("cls_token", "mean_tokens", "max_tokens", "mean_sqrt_len_tokens", "lasttoken"):
        pooling[f"pooling_mode_{mode}"] = mode.removesuffix("_tokens").removesuffix("_token") in poolings
    (root / "1_Pooling" / "config.json").write_text(json.dumps(pooling))
    width = HIDDEN * len(poolings)
    for j, (out, act) in enumerate(dense or ()):
        folder = root / f"{j + 2}_Dense"
        folder.mkdir()
        save_file({"linear.weight": t(out, width), "linear.bias": t(out, scale=0.1)}, str(folder / "model.safetensors"))
        (folder / "config.json").write_text(json.dumps({"in_features": width, "out_features": out, "bias": True,
                                                        "activation_function": act}))
        modules.append({"idx": j + 2, "name": str(j + 2), "path": folder.name,
                        "type": "sentence_transformers.models.Dense"})
        width = out
    modules.append({"idx": len(modules), "name": "n", "path": "3_Normalize",
                    "type": "sentence_transformers.models.Normalize"})
    (root / "modules.json").write_text(json.dumps(modules))
    if prompts:
        (root / "config_sentence_transformers.json").write_text(json.dumps({"prompts": prompts}))
    return root
