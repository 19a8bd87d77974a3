"""Qwen3-ASR batch reference: the class's generate() on one padded batch with its attention masks.

    tools/reference/.venv/bin/python tools/reference/qwen3_asr_batch_reference.py

Writes speech/src/arch/qwen3_asr/tests/golden/qwen3_asr_batch_reference.gguf: for three stretches of the
espeak-ng speech of the Parakeet tests ("batch.starts" and "batch.counts" in samples, whole hops of 160, so
the extractor keeps the frames our front end gives), Qwen3ASRFeatureExtractor's features (16 bands, as the
small model) padded to the longest with their feature mask, the prompts of our layout left-padded to the
longest with their attention mask, Qwen3ASRForConditionalGeneration.generate() greedy over all three at
once (float32: with a padded row transformers' float64 attention gives NaN), and per utterance i its STEPS
new tokens "tokens.<i>" and their decoded text "text.<i>". The model is that of qwen3_asr_reference.py
(rebuilt from its seed; the script checks it gives that file's committed logits, and that the class's
batch gives its runs of one utterance each). Every step's top two logits differ by more than MARGIN.
"""

import os
import sys

import gguf
import numpy as np
import soundfile
import torch
from transformers import Qwen3ASRFeatureExtractor

import qwen3_asr_reference as ref
from golden_gguf import GoldenWriter

SPEECH = os.path.join(ref.ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
SPANS = [(0, 300 * 160), (0, 180 * 160), (80 * 160, 250 * 160)]  # in samples
STEPS = 12
MARGIN = 1e-3


def committed(name):
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "qwen3_asr_reference.gguf"))
    t = next(t for t in reader.tensors if t.name == name)
    return np.asarray(t.data).reshape([int(n) for n in reversed(t.shape)])


def committed_model(pieces, ids):
    """The first seed from ref.SEED whose model gives the committed logits of the 100-frame input."""
    mel, want = committed("mel.100").astype(np.float64), committed("logits.100")
    for seed in range(ref.SEED, ref.SEED + 50):
        model = ref.build(seed, len(pieces), ids)
        first = ref.reference(model, mel, None, ids, [])[3]
        if np.abs(first - want).max() < 1e-4:
            return model
    raise SystemExit("no seed reproduces the committed model")


def main():
    torch.set_num_threads(2)
    tok, pieces, merges = ref.vocabulary()
    ids = {p: i for i, p in enumerate(pieces)}
    model = committed_model(pieces, ids)
    audio, rate = soundfile.read(SPEECH, dtype="float32")
    assert rate == 16000
    clips = [audio[s:e] for s, e in SPANS]
    extractor = Qwen3ASRFeatureExtractor(feature_size=ref.AUDIO["num_mel_bins"])
    f = extractor(clips, sampling_rate=16000, return_tensors="pt", return_attention_mask=True, padding="longest")
    # float32: with a padded row transformers' float64 attention gives NaN (its masked scores overflow).
    model = model.float()
    features = f["input_features"].float()
    feature_mask = f["attention_mask"]
    with torch.no_grad():
        n_audio = [model.model.audio_tower(input_features=features[i:i + 1],
                                           input_features_mask=feature_mask[i:i + 1]).last_hidden_state.shape[0]
                   for i in range(len(clips))]
    prompts = [ref.prompt_ids(ids, n, []) for n in n_audio]
    width = max(len(p) for p in prompts)
    pad = ids["<|endoftext|>"]
    input_ids = torch.tensor([[pad] * (width - len(p)) + p for p in prompts])
    attention = torch.tensor([[0] * (width - len(p)) + [1] * len(p) for p in prompts])
    with torch.no_grad():
        out = model.generate(input_ids=input_ids, attention_mask=attention, input_features=features,
                             input_features_mask=feature_mask, max_new_tokens=STEPS, do_sample=False,
                             output_scores=True, return_dict_in_generate=True, eos_token_id=None,
                             pad_token_id=pad)
    scores = torch.stack(out.scores, dim=1)  # [batch, steps, vocab]
    top = torch.topk(scores, 2, dim=-1).values
    margins = (top[..., 0] - top[..., 1]).min(dim=-1).values
    w = GoldenWriter(os.path.join(ref.OUT, "qwen3_asr_batch_reference.gguf"), "qwen3_asr_batch")
    w.tensor("batch.starts", np.array([s for s, _ in SPANS], dtype=np.int32))
    w.tensor("batch.counts", np.array([e - s for s, e in SPANS], dtype=np.int32))
    for i in range(len(clips)):
        tokens = out.sequences[i, width:].tolist()
        assert float(margins[i]) > MARGIN, f"utterance {i}: a step's top two differ by {float(margins[i]):.3g}"
        w.tensor(f"tokens.{i}", np.array(tokens, dtype=np.int32))
        w.writer.add_string(f"text.{i}", tok.decode(tokens, skip_special_tokens=False))
        print(f"utterance {i}: {n_audio[i]} audio tokens, smallest top-two gap {float(margins[i]):.3g}:", tokens)
    # The class's batch agrees with its runs of one utterance each.
    for i, clip in enumerate(clips):
        one = extractor([clip], sampling_rate=16000, return_tensors="pt", return_attention_mask=True)
        with torch.no_grad():
            alone = model.generate(input_ids=torch.tensor([prompts[i]]), input_features=one["input_features"].float(),
                                   input_features_mask=one["attention_mask"], max_new_tokens=STEPS, do_sample=False,
                                   eos_token_id=None, pad_token_id=pad)
        assert alone[0, len(prompts[i]):].tolist() == out.sequences[i, width:].tolist(), f"utterance {i} alone"
    w.close()


if __name__ == "__main__":
    sys.exit(main())
