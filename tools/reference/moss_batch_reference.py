"""MOSS batch reference: MossTranscribeDiarizeForConditionalGeneration.generate() on one padded batch.

    tools/reference/.venv/bin/python tools/reference/moss_batch_reference.py

Writes speech/src/arch/moss/tests/golden/moss_batch_reference.gguf: for the utterances 1, 2 and 3 of
moss_reference.py (2 s, 2 s + 1 sample and 5 s of the espeak-ng speech), their prompts left-padded to the
longest with the attention mask, every utterance's chunk log-mel with its chunk masks and the raw-audio
padding mask, greedy generate() over the batch at once, and per utterance i its STEPS new tokens
"tokens.<i>". The model is moss_reference.py's, rebuilt from the seed its golden file records (the script
checks it gives that file's first-step logits, and that the class's batch gives its runs of one utterance
each). In float32: with a padded row transformers' float64 attention gives NaN.
"""

import os
import sys

import gguf
import numpy as np
import torch
from transformers.models.moss_transcribe_diarize.feature_extraction_moss_transcribe_diarize import (
    MossTranscribeDiarizeFeatureExtractor)

import moss_reference as ref
from golden_gguf import GoldenWriter

UTTERANCES = [1, 2, 3]
MARGIN = 1e-4


def committed():
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "moss_reference.gguf"))
    seed = int(reader.fields["moss.seed"].contents())
    t = next(t for t in reader.tensors if t.name == "logits.1")
    return seed, np.asarray(t.data)


def generate(model, prompts, feats, pad):
    width = max(len(p) for p in prompts)
    input_ids = torch.tensor([[pad] * (width - len(p)) + p for p in prompts])
    attention = torch.tensor([[0] * (width - len(p)) + [1] * len(p) for p in prompts])
    samples = max(int(padding.shape[1]) for _, _, padding in feats)
    padding_mask = torch.zeros(len(feats), samples, dtype=torch.long)
    for i, (_, _, padding) in enumerate(feats):
        padding_mask[i, :padding.shape[1]] = 1
    with torch.no_grad():
        out = model.generate(input_ids=input_ids, attention_mask=attention,
                             input_features=torch.cat([mel for mel, _, _ in feats]).float(),
                             input_features_mask=torch.cat([mask for _, mask, _ in feats]),
                             padding_mask=padding_mask, max_new_tokens=ref.STEPS, do_sample=False,
                             eos_token_id=None, pad_token_id=pad, output_scores=True, return_dict_in_generate=True)
    return out, width


def main():
    torch.set_num_threads(2)
    tok = ref.vocabulary()
    ids = tok.get_vocab()
    seed, logits = committed()
    model = ref.build(ids, seed)
    fe = MossTranscribeDiarizeFeatureExtractor(feature_size=16, sampling_rate=16000, hop_length=160, chunk_length=2,
                                               n_fft=400)
    prefix, head, tail, _ = ref.converter.prompt_lists(tok)
    suffix = head + tok.encode(ref.converter.INSTRUCTION, add_special_tokens=False).ids + tail
    audio = ref.inputs()
    feats = [ref.features(fe, audio[n]) for n in UTTERANCES]
    prompts = []
    for _, mask, _ in feats:
        conv = (mask.sum(-1) - 1) // 2 + 1
        prompts.append(prefix + ref.span(tok, ref.converter.MARKER_EVERY, int(((conv + 3) // 4).sum())) + suffix)
    first = ref.greedy(model, *feats[0], prompts[0])[1]
    assert np.abs(first.numpy() - logits).max() < 1e-4, "not the committed model"

    model = model.float()
    pad = ids["<|endoftext|>"]
    out, width = generate(model, prompts, feats, pad)
    scores = torch.stack(out.scores, dim=1)
    top = torch.topk(scores, 2, dim=-1).values
    margins = (top[..., 0] - top[..., 1]).min(dim=-1).values
    w = GoldenWriter(os.path.join(ref.OUT, "moss_batch_reference.gguf"), "moss_batch")
    w.tensor("batch.utterances", np.array(UTTERANCES, dtype=np.int32))
    for i in range(len(UTTERANCES)):
        tokens = out.sequences[i, width:].tolist()
        assert float(margins[i]) > MARGIN, f"utterance {i}: a step's top two differ by {float(margins[i]):.3g}"
        alone, one_width = generate(model, [prompts[i]], [feats[i]], pad)
        assert alone.sequences[0, one_width:].tolist() == tokens, f"utterance {i} alone"
        w.tensor(f"tokens.{i}", np.array(tokens, dtype=np.int32))
        print(f"utterance {i}: {len(prompts[i])} prompt tokens, smallest top-two gap {float(margins[i]):.3g}:",
              tokens)
    w.close()


if __name__ == "__main__":
    sys.exit(main())
