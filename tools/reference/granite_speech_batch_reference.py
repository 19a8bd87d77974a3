"""Granite Speech batch reference: the class's generate() on one padded batch with its masks.

    tools/reference/.venv/bin/python tools/reference/granite_speech_batch_reference.py

Writes speech/src/arch/granite/tests/golden/batch_reference.gguf: for three stretches of the espeak-ng speech
of the Parakeet tests ("batch.starts" and "batch.counts" in samples), GraniteSpeechFeatureExtractor's
features of the batch (the audio zero-padded to the longest) with its feature mask over the projector's
tokens, the prompts of granite_speech_reference.py's layout with each utterance's audio placeholders,
left-padded with their attention mask, GraniteSpeechPlusForConditionalGeneration.generate() greedy over all
three at once (float32: with a padded row transformers' float64 attention gives NaN), and per utterance i its
new tokens "tokens.<i>" (STEPS at most, the end token left out). The model is granite_speech_reference.py's
(rebuilt from its seed; the script checks it gives that file's committed greedy tokens).

The encoder takes no mask: a shorter utterance's last frames see the padding through the convolution and
the block attention. The stretches are chosen so this changes no greedy token: the script checks every
utterance's tokens against a generate() call on it alone, and that every step's top two logits (divided
by logits_scaling) differ by more than MARGIN.
"""

import os
import sys

import gguf
import numpy as np
import soundfile as sf
import torch
from transformers import GraniteSpeechFeatureExtractor

import granite_speech_reference as ref
from batch_golden import greedy_rows, write_spans
from golden_gguf import GoldenWriter

SPANS = [(0, 45800), (0, 32000), (12000, 40000)]  # in samples
STEPS = 40
MARGIN = 1e-3


def committed_tokens():
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "granite_reference.gguf"))
    return np.asarray(next(t for t in reader.tensors if t.name == "tokens").data).tolist()


def generate(model, tok, ids, clips):
    """One greedy generate() over the clips: per clip its new tokens and the smallest top-two gap."""
    f = GraniteSpeechFeatureExtractor(n_mels=16)([torch.from_numpy(c) for c in clips])
    n_audio = f["input_features_mask"].sum(-1).tolist()
    prefix, suffix = (tok.encode(t).ids for t in ref.prompt_texts())
    prompts = [prefix + [ids["<|audio|>"]] * n + suffix for n in n_audio]
    width = max(len(p) for p in prompts)
    pad = ids["<|pad|>"]
    input_ids = torch.tensor([[pad] * (width - len(p)) + p for p in prompts])
    attention = torch.tensor([[0] * (width - len(p)) + [1] * len(p) for p in prompts])
    with torch.no_grad():
        out = model.generate(input_ids=input_ids, attention_mask=attention,
                             input_features=f["input_features"].float(), input_features_mask=f["input_features_mask"],
                             max_new_tokens=STEPS, do_sample=False, output_scores=True, return_dict_in_generate=True,
                             pad_token_id=pad)
    scale = model.config.text_config.logits_scaling
    return [(tokens, margin / scale, n) for (tokens, margin), n in
            zip(greedy_rows(out, width, ids["<|end_of_text|>"]), n_audio)]


def main():
    torch.set_num_threads(2)
    model, tok, ids = ref.build(convert=False)
    audio, rate = sf.read(ref.AUDIO, dtype="float32")
    assert rate == 16000
    want = committed_tokens()
    assert generate(model, tok, ids, [audio[:ref.SAMPLES]])[0][0] [:len(want)] == want, "not the committed model"
    model = model.float()
    clips = [audio[s:e] for s, e in SPANS]
    rows = generate(model, tok, ids, clips)
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "granite_batch")
    write_spans(w, SPANS)
    for i, (tokens, margin, n_audio) in enumerate(rows):
        print(f"utterance {i}: {n_audio} audio tokens, smallest top-two gap {margin:.3g}:", tokens)
        assert margin > MARGIN, f"utterance {i}: a step's top two differ by {margin:.3g}"
        alone = generate(model, tok, ids, [clips[i]])[0][0]
        assert alone == tokens, f"utterance {i} alone gives {alone}"
        w.tensor(f"tokens.{i}", np.array(tokens, dtype=np.int32))
    w.close()


if __name__ == "__main__":
    sys.exit(main())
