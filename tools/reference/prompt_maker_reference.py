"""Prompt layouts from the makers' own prompt code, for the families whose prompt our library composes.

    tools/reference/.venv/bin/python tools/reference/prompt_maker_reference.py

Writes speech/src/arch/canary_qwen/tests/golden/prompt_maker.gguf: the transcription prompt of Canary-Qwen
as NeMo's SALM builds it for `generate` (PromptFormatter "qwen", the model's prompt format, over the
tokenizer with the audio locator tag added as a special token, one user turn "Transcribe the following:
<tag>"), on the vocabulary of the small test model (canary_qwen_reference.vocabulary, checked piece for
piece against canary_qwen.gguf): "nemo.before" / "nemo.after" the ids before and after the audio
placeholder, "nemo.placeholders" how many placeholders the prompt holds (the encoder's rows replace them).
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


def main():
    canary_qwen()


if __name__ == "__main__":
    main()
