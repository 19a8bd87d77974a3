"""Golden token ids for the tokenizer, from Hugging Face `tokenizers` and `sentencepiece`.

Trains tiny vocabularies on a fixed corpus (no hub is reachable), writes each as a GGUF file under
speech/tests/golden/tokenizer/ and records, in tokenizer/cases.json, the ids the independent
implementation gives for a set of texts:

- byte-level BPE, GPT-2 style: ByteLevel pre-tokenizer with the GPT-2 expression;
- byte-level BPE, Qwen2 style: the Qwen2 split expression then ByteLevel; the same vocabulary is also
  encoded with the granite and tekken expressions, written as the tokenizer reads them (granite: up to
  three digits, no line-break tail after punctuation; tekken: case-split words, "/" in the punctuation
  tail);
- word-marked BPE from sentencepiece (model_type bpe): merges by piece order, which is what the
  tokenizer's smallest-id merging does; and decoding of ids from a sentencepiece unigram model.

The GPT-2 texts stay clear of runs of whitespace before a word: there the tokenizer deliberately splits
differently from the GPT-2 expression (covered by the C++ tests directly).
"""

import json
import tempfile
from pathlib import Path

import gguf
import sentencepiece as spm
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "speech" / "tests" / "golden" / "tokenizer"

CORPUS = [
    "The quick brown fox jumps over the lazy dog.",
    "She said: don't stop, we'll be there at 10:45 tomorrow!",
    "Seven quick foxes jumped over 123456 lazy dogs in 2024.",
    "Hello World, HelloWorld and HELLO world are three different things.",
    "Café, naïve, résumé and façade keep their accents.",
    "东京和大阪是日本的城市。",
    "Zürich, Köln und München liegen in Europa.",
    "Numbers like 3.14159 and 2,718 appear in maths.",
    "Line one\nLine two\n\nA new paragraph starts here!!\n",
    "Tabs\tand\tspaces are whitespace; so are line feeds.",
    "I'm sure you've seen it; they're here and it's fine.",
    "a/b and c/d are paths, e-mail me at dev@example.org.",
] * 3

GPT2_TEXTS = [
    "The quick brown fox.",
    "don't DON'T we'll they're I'm",
    "Digits 123456 and 3.14159",
    "Café naïve résumé",
    "东京和大阪",
    "Line one\nLine two!",
    "Hello!!\n",
    "tail spaces   ",
    "a/b c/d",
    "Zürich 😀 emoji",
]

QWEN2_TEXTS = GPT2_TEXTS + [
    "two  spaces",
    "three   spaces",
    "a\n\nb",
    "word!!\nnext",
    "HelloWorld HELLO world",
    "Tabs\tand\tspaces",
    "  leading and trailing  ",
    "x\r\n\r\ny",
]

TEKKEN_TEXTS = [
    "HelloWorld",
    "HELLO world",
    "a/b and c/d",
    "Digits 123456",
    "word!!\nnext",
    "three   spaces",
    "don't DON'T",
    "东京和大阪",
    "line\n\nbreaks/ here",
]

SP_TEXTS = [
    "The quick brown fox jumps over the lazy dog.",
    "Hello World and HelloWorld",
    "  spaces   between   words ",
    "Café naïve résumé",
    "Seven quick foxes jumped.",
    "don't stop",
]

QWEN2 = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
         r"\s*[\r\n]+|\s+(?!\S)|\s+")
GRANITE = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+|"
           r"\s*[\r\n]+|\s+(?!\S)|\s+")
TEKKEN = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|"
          r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}|"
          r" ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")

SPECIALS = ["<|endoftext|>", "<|im_start|>"]


def byte_level(expression):
    if expression is None:
        return pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    return pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(expression), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])


def train_byte_level(expression):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = byte_level(expression)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=520, min_frequency=2, special_tokens=SPECIALS,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(CORPUS, trainer)
    return tok


def write_byte_level_gguf(tok, path, pre):
    model = json.loads(tok.to_str())["model"]
    vocab = model["vocab"]
    tokens = [None] * len(vocab)
    for piece, i in vocab.items():
        tokens[i] = piece
    merges = [m if isinstance(m, str) else " ".join(m) for m in model["merges"]]
    types = [3 if t in SPECIALS else 1 for t in tokens]
    w = gguf.GGUFWriter(str(path), "tokenizer-test")
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre(pre)
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges(merges)
    w.add_eos_token_id(tokens.index("<|endoftext|>"))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def train_sentencepiece(model_type, prefix):
    with tempfile.TemporaryDirectory() as tmp:
        corpus = Path(tmp) / "corpus.txt"
        corpus.write_text("\n".join(line.replace("\n", " ").replace("\t", " ") for line in CORPUS) + "\n")
        spm.SentencePieceTrainer.train(input=str(corpus), model_prefix=str(Path(tmp) / prefix),
                                       model_type=model_type, vocab_size=300 if model_type == "bpe" else 150,
                                       character_coverage=1.0, normalization_rule_name="identity",
                                       add_dummy_prefix=True, remove_extra_whitespaces=True, byte_fallback=False,
                                       num_threads=1, minloglevel=2)
        return spm.SentencePieceProcessor(model_file=str(Path(tmp) / f"{prefix}.model"))


def write_sentencepiece_gguf(sp, path, model):
    n = sp.get_piece_size()
    tokens = [sp.id_to_piece(i) for i in range(n)]
    types = [2 if sp.is_unknown(i) else 3 if sp.is_control(i) else 1 for i in range(n)]
    w = gguf.GGUFWriter(str(path), "tokenizer-test")
    w.add_tokenizer_model(model)
    w.add_token_list(tokens)
    w.add_token_scores([sp.get_score(i) for i in range(n)])
    w.add_token_types(types)
    w.add_unk_token_id(sp.unk_id())
    w.add_bos_token_id(sp.bos_id())
    w.add_eos_token_id(sp.eos_id())
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    cases = {}

    gpt2 = train_byte_level(None)
    write_byte_level_gguf(gpt2, OUT / "gpt2.gguf", "gpt2")
    cases["gpt2"] = [dict(text=t, ids=gpt2.encode(t).ids) for t in GPT2_TEXTS]

    qwen2 = train_byte_level(QWEN2)
    write_byte_level_gguf(qwen2, OUT / "qwen2.gguf", "qwen2")
    cases["qwen2"] = [dict(text=t, ids=qwen2.encode(t).ids) for t in QWEN2_TEXTS]
    for name, expression, texts in (("granite", GRANITE, QWEN2_TEXTS), ("tekken", TEKKEN, TEKKEN_TEXTS)):
        qwen2.pre_tokenizer = byte_level(expression)
        cases[name] = [dict(text=t, ids=qwen2.encode(t).ids) for t in texts]
    for name in ("gpt2", "qwen2", "granite", "tekken"):
        for case in cases[name]:
            assert (gpt2 if name == "gpt2" else qwen2).decode(case["ids"]) == case["text"], case

    sp_bpe = train_sentencepiece("bpe", "bpe")
    write_sentencepiece_gguf(sp_bpe, OUT / "sp_bpe.gguf", "bpe")
    cases["sp_bpe"] = [dict(text=t, ids=sp_bpe.encode(t), decoded=sp_bpe.decode(sp_bpe.encode(t)))
                       for t in SP_TEXTS]

    sp_unigram = train_sentencepiece("unigram", "unigram")
    write_sentencepiece_gguf(sp_unigram, OUT / "sp_unigram.gguf", "unigram")
    cases["sp_unigram_decode"] = [dict(text=t, ids=sp_unigram.encode(t), decoded=sp_unigram.decode(sp_unigram.encode(t)))
                                  for t in SP_TEXTS]

    lines = []
    for name, entries in cases.items():
        body = ",\n".join("  " + json.dumps(e, ensure_ascii=False) for e in entries)
        lines.append(f" {json.dumps(name)}: [\n{body}\n ]")
    (OUT / "cases.json").write_text("{\n" + ",\n".join(lines) + "\n}\n")
    print(f"wrote {sum(len(v) for v in cases.values())} cases to {OUT}")


if __name__ == "__main__":
    main()
