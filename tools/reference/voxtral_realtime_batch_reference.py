"""Voxtral realtime batch reference: the class's generate() on one padded batch of clips of different lengths.

    tools/reference/.venv/bin/python tools/reference/voxtral_realtime_batch_reference.py

Writes speech/src/arch/voxtral_realtime/tests/golden/batch_reference.gguf: for three stretches of the espeak-ng
speech of the Parakeet tests ("batch.starts" and "batch.counts" in samples), each padded as the library pads
it at DELAY delay tokens (voxtral_realtime_reference.padded), the padded clips zero-padded to the longest
and one audio token more, the extractor's log-mel of the batch, the prompt of DELAY for every row, one
greedy generate() over all three (float64), and per utterance i its tokens "tokens.<i>": those the batch
gives up to and including the prediction at the utterance's own last audio token (the one more step the
library takes; generate takes it here because the batch goes on), ending at end-of-sequence when it comes.

The class takes no audio mask: its encoder and decoder are causal, so the silence padding behind a shorter
clip reaches none of its tokens. The script checks each utterance's tokens against the reference's run of
it alone (voxtral_realtime_reference.decode) and that every step's top two logits differ by more than
MARGIN. The model is voxtral_realtime.gguf's, rebuilt from the seed its golden records.
"""

import os
import sys

import gguf
import numpy as np
import torch

import voxtral_realtime_reference as ref
from batch_golden import write_spans
from golden_gguf import GoldenWriter

SPANS = [(0, 72000), (0, 48000), (24000, 80000)]  # in samples of the 40 s clip
DELAY = 30
MARGIN = 1e-3


def committed_seed():
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "voxtral_realtime_reference.gguf"))
    return int(reader.fields["voxtral_realtime.seed"].parts[-1][0])


def main():
    torch.set_num_threads(2)
    tok = ref.vocabulary()
    ids = tok.get_vocab()
    eos = ids["</s>"]
    model = ref.build(ids, committed_seed())
    fe = ref.extractor()
    speech = ref.clips()["long"]
    pcms = [ref.padded(speech[s:e], DELAY) for s, e in SPANS]
    width = max(len(p) for p in pcms) + ref.E
    batch = np.stack([np.pad(p, (0, width - len(p))) for p in pcms])
    features = torch.from_numpy(fe(list(batch), sampling_rate=16000, return_tensors="np").input_features).double()
    prompt = ref.prompt(ids, DELAY)
    input_ids = torch.tensor([prompt] * len(pcms))
    with torch.no_grad():
        out = model.generate(input_ids=input_ids, attention_mask=torch.ones_like(input_ids), input_features=features,
                             num_delay_tokens=DELAY, do_sample=False, pad_token_id=ref.PAD_ID, output_scores=True,
                             return_dict_in_generate=True)
    scores = torch.stack(out.scores, dim=1)
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "voxtral_realtime_batch")
    write_spans(w, SPANS)
    for i, pcm in enumerate(pcms):
        mel = fe(pcm, sampling_rate=16000, return_tensors="np").input_features[0]
        n_new = mel.shape[1] // ref.PER_TOK - len(prompt) + 1
        tokens = out.sequences[i, len(prompt):len(prompt) + n_new].tolist()
        if eos in tokens:
            tokens = tokens[:tokens.index(eos) + 1]
        top = torch.topk(scores[i, :len(tokens)], 2, dim=-1).values
        margin = float((top[:, 0] - top[:, 1]).min())
        print(f"utterance {i}: {len(tokens)} tokens, smallest top-two gap {margin:.3g}:", tokens)
        assert margin > MARGIN, f"utterance {i}: a step's top two differ by {margin:.3g}"
        alone = ref.decode(model, mel, prompt, DELAY, eos)[0]
        assert alone == tokens, f"utterance {i} alone gives {alone}"
        w.tensor(f"tokens.{i}", np.array(tokens, dtype=np.int32))
    w.close()


if __name__ == "__main__":
    sys.exit(main())
