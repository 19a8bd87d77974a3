"""Canary batch reference: CanaryForConditionalGeneration.generate() on one padded batch with its mask.

    tools/reference/.venv/bin/python tools/reference/canary_batch_reference.py

Writes speech/src/arch/canary/tests/golden/batch_reference.gguf: for three stretches of the espeak-ng speech of
the Parakeet tests ("batch.starts" and "batch.counts" in samples), ParakeetFeatureExtractor's features (128
bands, CanaryProcessor's extractor) padded to the longest with their attention mask, the canary2 prompt of
canary_reference.py for German transcription without punctuation for every row ("prompt": on this model the
only setting whose greedy tokens change with the audio), greedy generate() over all three at once, and per utterance i
its new tokens "tokens.<i>" (STEPS at most, the end token left out). The model is canary_single.gguf's,
rebuilt from canary_reference.py's seed (the script checks its conversion has the committed file's tensors).
In float32: with a padded row transformers' float64 attention gives NaN. The script checks each utterance's
tokens against a generate() call on it alone and that every step's top two logits differ by more than MARGIN.
"""

import os
import sys
import tempfile

import gguf
import numpy as np
import sentencepiece as spm
import soundfile
import torch
from transformers import ParakeetFeatureExtractor

import canary_reference as ref
from batch_golden import greedy_rows, write_spans
from golden_gguf import GoldenWriter

SPANS = [(0, 48000), (0, 30000), (9000, 40000)]  # in samples
CASE = ("batch", "single", "de", None, 0, 1, None)  # as canary_reference.CASES: language, target, task, pnc
STEPS = 20
MARGIN = 1e-3


def committed_model():
    sp = spm.SentencePieceProcessor(model_file=os.path.join(ref.OUT, "canary_sp", "single.model"))
    state, config, m, _ = ref.model(64, 1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "canary_single.gguf")
        ref.canary.convert(state, config, path, [(None, sp)], languages=["en", "de"], pairs=["en>de", "de>en"],
                           variant="canary-small")
        ours, committed = (gguf.GGUFReader(p).tensors for p in (path, os.path.join(ref.OUT, "canary_single.gguf")))
        assert all(a.name == b.name and np.array_equal(a.data, b.data) for a, b in zip(ours, committed)), \
            "not the committed model"
    return m.float(), ref.prompt_of(CASE, {"single": sp}, "single")


def generate(model, prompt, clips):
    """One greedy generate() over the clips: per clip its new tokens and the smallest top-two gap."""
    f = ParakeetFeatureExtractor(feature_size=128)(clips, sampling_rate=16000, return_tensors="pt",
                                                   padding="longest")
    decoder_input_ids = torch.tensor([prompt] * len(clips))
    with torch.no_grad():
        out = model.generate(input_features=f["input_features"], attention_mask=f["attention_mask"],
                             decoder_input_ids=decoder_input_ids, max_new_tokens=STEPS, do_sample=False,
                             output_scores=True, return_dict_in_generate=True)
    return greedy_rows(out, len(prompt), model.config.eos_token_id)


def main():
    torch.set_num_threads(2)
    model, prompt = committed_model()
    # The prompt's first piece starts the decoder input, so generate() puts no start token before it.
    model.generation_config.decoder_start_token_id = prompt[0]
    audio, rate = soundfile.read(ref.AUDIO, dtype="float32")
    assert rate == 16000
    clips = [audio[s:e] for s, e in SPANS]
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "canary_batch")
    write_spans(w, SPANS)
    w.tensor("prompt", np.array(prompt, dtype=np.int32))
    for i, (tokens, margin) in enumerate(generate(model, prompt, clips)):
        print(f"utterance {i}: smallest top-two gap {margin:.3g}:", tokens)
        assert margin > MARGIN, f"utterance {i}: a step's top two differ by {margin:.3g}"
        alone = generate(model, prompt, [clips[i]])[0][0]
        assert alone == tokens, f"utterance {i} alone gives {alone}"
        w.tensor(f"tokens.{i}", np.array(tokens if tokens else [-1], dtype=np.int32))
    w.close()


if __name__ == "__main__":
    sys.exit(main())
