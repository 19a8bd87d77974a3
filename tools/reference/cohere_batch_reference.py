"""Cohere batch reference: CohereAsrForConditionalGeneration.generate() on one padded batch with its mask.

    tools/reference/.venv/bin/python tools/reference/cohere_batch_reference.py

Writes speech/src/arch/cohere/tests/golden/batch_reference.gguf: for three stretches of the espeak-ng
speech of the Parakeet tests ("batch.starts" and "batch.counts" in samples), CohereAsrFeatureExtractor's
features (dither 0) padded to the longest with their attention mask, the prompt of the model file's
layout for every row, greedy generate() over all three at once, and per utterance i its new tokens
"tokens.<i>" (STEPS at most, the end token left out) and the smallest top-two gap of its steps "margin.<i>".
The model is that of cohere_reference.py, rebuilt from its seed (the script checks its conversion has the
tensors of the committed cohere.gguf). In float32: with a padded row transformers' float64 attention gives NaN.
"""

import os
import sys
import tempfile

import gguf
import numpy as np
import soundfile
import torch
from transformers import CohereAsrConfig, CohereAsrFeatureExtractor, CohereAsrForConditionalGeneration

import cohere_reference as ref
from golden_gguf import GoldenWriter

SPANS = [(0, 48000), (0, 30000), (9000, 40000)]  # in samples
STEPS = 20


def committed_model():
    with tempfile.TemporaryDirectory() as tmp:
        pieces = ref.vocabulary(tmp)
        ids = {p: i for i, p in enumerate(pieces)}
        config = CohereAsrConfig(encoder_config=ref.ENCODER, vocab_size=len(pieces), hidden_size=64,
                                 num_hidden_layers=2, num_attention_heads=4, intermediate_size=128,
                                 max_position_embeddings=256, hidden_act="relu", tie_word_embeddings=True,
                                 initializer_range=0.2, pad_token_id=ids["<pad>"], eos_token_id=ids["<|endoftext|>"],
                                 bos_token_id=ids["<|startoftranscript|>"],
                                 decoder_start_token_id=ids["<|startoftranscript|>"])
        model = CohereAsrForConditionalGeneration(config)
        model.config._attn_implementation = "eager"
        ref.randomise(model, torch.Generator().manual_seed(ref.SEED))
        model.tie_weights()
        model.double().eval()
        path = os.path.join(tmp, "cohere.gguf")
        ref.converter.convert(model.state_dict(), model.config.to_dict(), path, "f32", pieces=pieces,
                              variant="cohere-asr")
        ours, committed = (gguf.GGUFReader(p).tensors for p in (path, os.path.join(ref.OUT, "cohere.gguf")))
        assert all(a.name == b.name and np.array_equal(a.data, b.data) for a, b in zip(ours, committed)), \
            "not the committed model"
    return model, ids


def main():
    torch.set_num_threads(2)
    model, ids = committed_model()
    model = model.float()
    eos = model.config.eos_token_id
    audio, rate = soundfile.read(ref.AUDIO, dtype="float32")
    assert rate == 16000
    clips = [audio[s:e] for s, e in SPANS]
    f = CohereAsrFeatureExtractor(dither=0.0)(clips, sampling_rate=16000, return_tensors="pt", padding="longest")
    prompt = torch.tensor([[ids[p] for p in ref.PROMPT]] * len(clips))
    # The layout's first piece starts the decoder input, so generate() puts no start token before it.
    model.generation_config.decoder_start_token_id = int(prompt[0, 0])
    with torch.no_grad():
        out = model.generate(input_features=f["input_features"], attention_mask=f["attention_mask"],
                             decoder_input_ids=prompt, max_new_tokens=STEPS, do_sample=False,
                             output_scores=True, return_dict_in_generate=True)
    scores = torch.stack(out.scores, dim=1)
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "cohere_batch")
    w.tensor("batch.starts", np.array([s for s, _ in SPANS], dtype=np.int32))
    w.tensor("batch.counts", np.array([e - s for s, e in SPANS], dtype=np.int32))
    for i in range(len(clips)):
        tokens = out.sequences[i, prompt.shape[1]:].tolist()
        if eos in tokens:
            tokens = tokens[:tokens.index(eos)]
        top = torch.topk(scores[i, :len(tokens) + 1], 2, dim=-1).values
        margin = float((top[:, 0] - top[:, 1]).min())
        w.tensor(f"tokens.{i}", np.array(tokens if tokens else [-1], dtype=np.int32))
        w.tensor(f"margin.{i}", np.array([margin]))
        print(f"utterance {i}: smallest top-two gap {margin:.3g}:", tokens)
    w.close()


if __name__ == "__main__":
    sys.exit(main())
