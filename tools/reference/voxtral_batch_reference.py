"""Voxtral batch reference: VoxtralForConditionalGeneration.generate() on one padded batch with its mask.

    tools/reference/.venv/bin/python tools/reference/voxtral_batch_reference.py

Writes speech/src/arch/voxtral/tests/golden/voxtral_batch_reference.gguf: for the utterances 1, 2 and 3 of
voxtral_reference.py (2 s, 2 s + 1 sample and 7 s of the espeak-ng speech: one, two and four windows), the
transcription prompts of that script left-padded to the longest with their attention mask, the windows'
log-mel of all three, greedy generate() over the batch at once, and per utterance i its STEPS new tokens
"tokens.<i>" and their text "text.<i>". The model is voxtral_reference.py's, rebuilt from the seed its
golden file records (the script checks it gives that file's first-step logits). In float32: with a padded
row transformers' float64 attention gives NaN.
"""

import os
import sys

import gguf
import numpy as np
import torch
from transformers import WhisperFeatureExtractor

import voxtral_reference as ref
from golden_gguf import GoldenWriter

UTTERANCES = [1, 2, 3]
MARGIN = 1e-4


def committed():
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "voxtral_reference.gguf"))
    seed = int(reader.fields["voxtral.seed"].contents())
    t = next(t for t in reader.tensors if t.name == "logits_t.1")
    return seed, np.asarray(t.data)


def main():
    torch.set_num_threads(2)
    tok = ref.vocabulary()
    ids = tok.get_vocab()
    seed, logits = committed()
    model = ref.build(ids, seed)
    fe = WhisperFeatureExtractor(feature_size=16, sampling_rate=16000, hop_length=160, chunk_length=2, n_fft=400)
    audio = ref.inputs()
    mels = [torch.from_numpy(ref.log_mel(fe, audio[n])) for n in UTTERANCES]
    prompts = [ref.prompts(tok, ids, mel.shape[0] * 25)[0] for mel in mels]
    first = ref.greedy(model, mels[0], prompts[0])[0]
    assert np.abs(first.numpy() - logits).max() < 1e-4, "not the committed model"

    model = model.float()
    width = max(len(p) for p in prompts)
    pad = ids["<unk>"]
    input_ids = torch.tensor([[pad] * (width - len(p)) + p for p in prompts])
    attention = torch.tensor([[0] * (width - len(p)) + [1] * len(p) for p in prompts])
    with torch.no_grad():
        out = model.generate(input_ids=input_ids, attention_mask=attention, input_features=torch.cat(mels).float(),
                             max_new_tokens=ref.STEPS, do_sample=False, eos_token_id=None, pad_token_id=pad,
                             output_scores=True, return_dict_in_generate=True)
    scores = torch.stack(out.scores, dim=1)
    top = torch.topk(scores, 2, dim=-1).values
    margins = (top[..., 0] - top[..., 1]).min(dim=-1).values
    w = GoldenWriter(os.path.join(ref.OUT, "voxtral_batch_reference.gguf"), "voxtral_batch")
    w.tensor("batch.utterances", np.array(UTTERANCES, dtype=np.int32))
    for i in range(len(UTTERANCES)):
        tokens = out.sequences[i, width:].tolist()
        assert float(margins[i]) > MARGIN, f"utterance {i}: a step's top two differ by {float(margins[i]):.3g}"
        w.tensor(f"tokens.{i}", np.array(tokens, dtype=np.int32))
        w.writer.add_string(f"text.{i}", tok.decode(tokens, skip_special_tokens=False))
        print(f"utterance {i}: {len(prompts[i])} prompt tokens, smallest top-two gap {float(margins[i]):.3g}:",
              tokens)
    w.close()


if __name__ == "__main__":
    sys.exit(main())
