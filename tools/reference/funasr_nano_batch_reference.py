"""FunASR-Nano batch reference: the class's encoder and adaptor on one padded, masked batch and its decoder's
generate() over the left-padded prompts.

    tools/reference/.venv/bin/python tools/reference/funasr_nano_batch_reference.py

Writes speech/src/arch/funasr_nano/tests/golden/batch_reference.gguf: for three stretches of the WAV of
funasr_nano_reference.py ("batch.starts" and "batch.counts" in samples), each stretch's features (torchaudio's
Kaldi filter bank as there) zero-padded to the longest with their feature mask, the audio tower and the
adaptor of FunAsrNanoForConditionalGeneration over the whole batch, each utterance's first ceil(T/8) adaptor
columns spliced into its prompt (as funasr_nano_reference.py's "speech" case gives them: that count is our
reading), the prompts left-padded with their attention mask, greedy generate() on the embeddings of all three
at once (float32: with a padded row transformers' float64 attention gives NaN), and per utterance i its STEPS
new tokens "tokens.<i>". The model is funasr_nano.gguf's, found as the first seed from the reference's SEED
that gives its committed logits. The script checks each utterance's tokens against the same steps on it
alone and that every step's top two logits differ by more than MARGIN.
"""

import os
import sys

import gguf
import numpy as np
import torch

import funasr_nano_reference as ref
from frontend_goldens import fbank_reference, read_wav
from batch_golden import greedy_rows, write_spans
from golden_gguf import GoldenWriter

SPANS = [(0, 1.0), (0, 0.6), (0.25, 0.75)]  # fractions of the speech
STEPS = 16
MARGIN = 1e-3


def committed():
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "funasr_nano_reference.gguf"))
    return {t.name: np.asarray(t.data) for t in reader.tensors}


def generate(model, tok, ids, features):
    """Greedy STEPS on the spliced prompts of a list of [T, D] features: per clip its tokens and least gap."""
    width = max(f.shape[0] for f in features)
    x = torch.zeros(len(features), width, features[0].shape[1], dtype=torch.float32)
    mask = torch.zeros(len(features), width, dtype=torch.long)
    for i, f in enumerate(features):
        x[i, :f.shape[0]] = torch.from_numpy(f)
        mask[i, :f.shape[0]] = 1
    embed = model.get_input_embeddings()
    pad = ids["<|endoftext|>"]
    with torch.no_grad():
        encoded = model.model.audio_tower(input_features=x, input_features_mask=mask).last_hidden_state
        audio = model.model.multi_modal_projector(encoded, mask)
        rows = []
        for i, f in enumerate(features):
            n_audio = (f.shape[0] - 1) // 8 + 1
            prompt, prefix = ref.prompt_ids(tok, n_audio, pad)
            row = embed(torch.tensor(prompt)).clone()
            row[prefix:prefix + n_audio] = audio[i, :n_audio]
            rows.append(row)
        longest = max(r.shape[0] for r in rows)
        inputs = torch.stack([torch.cat([embed(torch.tensor([pad] * (longest - r.shape[0]), dtype=torch.long)), r]) for r in rows])
        attention = torch.tensor([[0] * (longest - r.shape[0]) + [1] * r.shape[0] for r in rows])
        out = model.generate(inputs_embeds=inputs, attention_mask=attention, max_new_tokens=STEPS, do_sample=False,
                             output_scores=True, return_dict_in_generate=True, eos_token_id=None, pad_token_id=pad)
    return greedy_rows(out, 0, None)  # on embeddings the output holds the new tokens only


def committed_model(tok, pieces, ids, golden):
    """The first seed from ref.SEED whose model gives the committed first logits of the one-frame case."""
    for seed in range(ref.SEED, ref.SEED + 80):
        model = ref.build(seed, len(pieces), ids)
        if np.abs(ref.reference(model, tok, ids, golden["features.t1"], False)["logits"] - golden["logits.t1"]).max() < 1e-4:
            return model
    raise SystemExit("no seed reproduces the committed model")


def main():
    torch.set_num_threads(2)
    tok, pieces, merges = ref.vocabulary()
    ids = {p: i for i, p in enumerate(pieces)}
    golden = committed()
    model = committed_model(tok, pieces, ids, golden)
    model = model.float()
    samples = read_wav("speech")
    n = len(samples)
    spans = [(int(n * a), int(n * b)) for a, b in SPANS]
    features = [fbank_reference(samples[s:e], ref.FRONT).astype(np.float32) for s, e in spans]
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "funasr_nano_batch")
    write_spans(w, spans)
    for i, (tokens, margin) in enumerate(generate(model, tok, ids, features)):
        print(f"utterance {i}: {features[i].shape[0]} frames, smallest top-two gap {margin:.3g}:", tokens)
        assert margin > MARGIN, f"utterance {i}: a step's top two differ by {margin:.3g}"
        alone = generate(model, tok, ids, [features[i]])[0][0]
        assert alone == tokens, f"utterance {i} alone gives {alone}"
        w.tensor(f"tokens.{i}", np.array(tokens, dtype=np.int32))
    w.close()


if __name__ == "__main__":
    sys.exit(main())
