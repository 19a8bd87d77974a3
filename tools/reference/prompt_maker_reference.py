"""Prompt layouts from the makers' own prompt code, for the families whose prompt our library composes.

    tools/reference/.venv/bin/python tools/reference/prompt_maker_reference.py

Writes speech/src/arch/canary_qwen/tests/golden/prompt_maker.gguf: the transcription prompt of Canary-Qwen
as NeMo's SALM builds it for `generate` (PromptFormatter "qwen", the model's prompt format, over the
tokenizer with the audio locator tag added as a special token, one user turn "Transcribe the following:
<tag>"), on the vocabulary of the small test model (canary_qwen_reference.vocabulary, checked piece for
piece against canary_qwen.gguf): "nemo.before" / "nemo.after" the ids before and after the audio
placeholder, "nemo.placeholders" how many placeholders the prompt holds (the encoder's rows replace them).

Writes speech/src/arch/canary/tests/golden/prompt_maker.gguf: "nemo.<case>" the canary2 prompt of each of
canary_reference.py's cases on its one SentencePiece vocabulary (canary_sp/single.model, special pieces
inside, as canary-1b-v2 keeps them) as NeMo's Canary2PromptFormatter encodes it over NeMo's
CanaryBPETokenizer: the user turn (no decoder context, emotion undefined, source and target language, pnc,
no itn, no timestamps, no diarization) and, with a prefix, the user_prefix turn. The first prompt format
and the joined vocabulary are left out: NeMo pairs the first with an aggregate tokenizer whose special
pieces are a model of their own, which neither of our small files has.
"""

import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import canary_qwen_reference  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

# Canary-Qwen's audio locator tag.
AUDIO_TAG = "<|audioplaceholder|>"
INSTRUCTION = "Transcribe the following: "


def canary_qwen():
    from gguf import GGUFReader
    from nemo.collections.common.prompts.formatter import PromptFormatter
    from nemo.collections.common.tokenizers import AutoTokenizer
    from transformers import PreTrainedTokenizerFast

    tok, pieces, _, _ = canary_qwen_reference.vocabulary()
    model = GGUFReader(os.path.join(canary_qwen_reference.OUT, "canary_qwen.gguf"))
    field = model.fields["tokenizer.ggml.tokens"]
    held = [bytes(field.parts[i]).decode() for i in field.data]
    if held != pieces:
        raise SystemExit("canary_qwen.gguf holds another vocabulary; regenerate it first")
    with tempfile.TemporaryDirectory() as tmp:
        PreTrainedTokenizerFast(tokenizer_object=tok).save_pretrained(tmp)
        nemo_tok = AutoTokenizer(tmp, use_fast=True)
    # As SALM sets its tokenizer up: the locator tag becomes one special token.
    nemo_tok.add_special_tokens({"additional_special_tokens": [AUDIO_TAG]})
    formatter = PromptFormatter.resolve("qwen")(nemo_tok)
    ids = formatter.encode_dialog(turns=[{"role": "user", "content": INSTRUCTION + AUDIO_TAG}])["input_ids"].tolist()
    tag = nemo_tok.token_to_id(AUDIO_TAG)
    at = ids.index(tag)
    w = GoldenWriter(os.path.join(canary_qwen_reference.OUT, "prompt_maker.gguf"), "canary_qwen")
    w.tensor("nemo.before", np.array(ids[:at], dtype=np.int32))
    w.tensor("nemo.after", np.array(ids[at + 1:], dtype=np.int32))
    w.i32("nemo.placeholders", ids.count(tag))
    w.close()
    print("canary_qwen: NeMo qwen prompt", ids)


def canary():
    import canary_reference
    from nemo.collections.common.prompts.formatter import PromptFormatter
    from nemo.collections.common.tokenizers.canary_tokenizer import CanaryBPETokenizer

    tok = CanaryBPETokenizer(os.path.join(canary_reference.OUT, "canary_sp", "single.model"))
    formatter = PromptFormatter.resolve("canary2")(tok)
    w = GoldenWriter(os.path.join(canary_reference.OUT, "prompt_maker.gguf"), "canary")
    for key, model, lang, target, task, pnc, prefix in canary_reference.CASES:
        if model != "single" or key.startswith("v1_"):
            continue
        target = (target or lang) if task == 1 else lang
        turns = [{"role": "user", "slots": {"decodercontext": "", "emotion": "<|emo:undefined|>",
                                            "source_lang": lang, "target_lang": target,
                                            "pnc": "yes" if pnc == 2 else "no", "itn": "no", "timestamp": "no",
                                            "diarize": "no"}}]
        if prefix:
            turns.append({"role": "user_prefix", "slots": {"prefix": prefix}})
        ids = formatter.encode_dialog(turns=turns)["input_ids"].tolist()
        w.tensor(f"nemo.{key}", np.array(ids, dtype=np.int32))
        print(f"canary {key}: NeMo canary2 prompt", ids)
    w.close()


def main():
    canary_qwen()
    canary()


if __name__ == "__main__":
    main()
