"""Canary-Qwen batch reference: canary_qwen_reference.py's composition run on one padded, masked batch.

    tools/reference/.venv/bin/python tools/reference/canary_qwen_batch_reference.py

Writes speech/src/arch/canary_qwen/tests/golden/batch_reference.gguf: for three stretches of the espeak-ng
speech of the Parakeet tests ("batch.starts" and "batch.counts" in samples), NeMo's
AudioToMelSpectrogramPreprocessor (as frontend_maker_reference.py sets it up for Canary-Qwen) on the audio
zero-padded to the longest with the lengths, transformers' ParakeetEncoder on the padded features with their
attention mask, the projection, each utterance's own encoder frames spliced into its prompt, the prompts
left-padded with their attention mask, and Qwen3ForCausalLM's greedy generate() on the embeddings of all three
at once (float32: with a padded row transformers' float64 attention gives NaN); per utterance i its STEPS new
tokens "tokens.<i>". NeMo's SALM class needs the released checkpoint, so the splice is ours as in
canary_qwen_reference.py. The model is that script's (rebuilt from its seed; the script checks it gives the
committed projection of the committed features), and the script checks each utterance's tokens against the
same steps on it alone and that every step's top two logits differ by more than MARGIN.
"""

import os
import sys

import gguf
import numpy as np
import soundfile
import torch

import canary_qwen_reference as ref
from batch_golden import greedy_rows, write_spans
from golden_gguf import GoldenWriter

SPANS = [(0, 48000), (0, 30000), (9000, 40000)]  # in samples
STEPS = 16
MARGIN = 1e-3


def committed():
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "reference.gguf"))
    return {t.name: np.asarray(t.data) for t in reader.tensors}


def preprocessor():
    from nemo.collections.asr.modules import AudioToMelSpectrogramPreprocessor
    return AudioToMelSpectrogramPreprocessor(sample_rate=16000, normalize="per_feature", window_size=0.025,
                                             window_stride=0.01, window="hann", features=128, n_fft=512, log=True,
                                             frame_splicing=1, dither=1e-5, pad_to=0, pad_value=0.0).eval()


def generate(modules, affixes, pre, clips):
    """Greedy STEPS over the clips as one padded batch: per clip its tokens and smallest top-two gap."""
    encoder, projection, llm = modules
    prefix, suffix, pad = affixes
    width = max(len(c) for c in clips)
    audio = torch.zeros(len(clips), width)
    for i, c in enumerate(clips):
        audio[i, :len(c)] = torch.from_numpy(c)
    table = llm.get_input_embeddings()
    with torch.no_grad():
        feats, lengths = pre(input_signal=audio, length=torch.tensor([len(c) for c in clips]))
        mask = (torch.arange(feats.shape[2])[None, :] < lengths[:, None]).long()
        enc = encoder(input_features=feats.transpose(1, 2), attention_mask=mask).last_hidden_state
        frames = encoder._get_subsampling_output_length(lengths).tolist()
        proj = projection(enc)
        rows = [torch.cat([table(torch.tensor(prefix)), proj[i, :frames[i]], table(torch.tensor(suffix))])
                for i in range(len(clips))]
        longest = max(r.shape[0] for r in rows)
        inputs = torch.stack([torch.cat([table(torch.tensor([pad] * (longest - r.shape[0]), dtype=torch.long)), r])
                              for r in rows])
        attention = torch.tensor([[0] * (longest - r.shape[0]) + [1] * r.shape[0] for r in rows])
        out = llm.generate(inputs_embeds=inputs, attention_mask=attention, max_new_tokens=STEPS, do_sample=False,
                           output_scores=True, return_dict_in_generate=True, eos_token_id=None, pad_token_id=pad)
    return greedy_rows(out, 0, None)  # on embeddings the output holds the new tokens only


def main():
    torch.set_num_threads(2)
    tok, pieces, merges, types = ref.vocabulary()
    ids = {p: i for i, p in enumerate(pieces)}
    golden = committed()
    modules = ref.build(len(pieces), ids["<|im_end|>"], ids["<|endoftext|>"])
    encoder, projection, _ = modules
    with torch.no_grad():
        enc = encoder.double()(input_features=torch.from_numpy(golden["f32.mel"]).double()[None]).last_hidden_state
        proj = projection.double()(enc)[0].numpy()
    assert np.abs(proj - golden["f32.proj"]).max() < 1e-5, "not the committed model"
    modules = tuple(m.float() for m in modules)
    affixes = (golden["affix.prefix"].tolist(), golden["affix.suffix"].tolist(), ids["<|endoftext|>"])
    pre = preprocessor()
    audio, rate = soundfile.read(ref.AUDIO, dtype="float32")
    assert rate == 16000
    clips = [audio[s:e] for s, e in SPANS]
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "canary_qwen_batch")
    write_spans(w, SPANS)
    for i, (tokens, margin) in enumerate(generate(modules, affixes, pre, clips)):
        print(f"utterance {i}: smallest top-two gap {margin:.3g}:", tokens)
        assert margin > MARGIN, f"utterance {i}: a step's top two differ by {margin:.3g}"
        alone = generate(modules, affixes, pre, [clips[i]])[0][0]
        assert alone == tokens, f"utterance {i} alone gives {alone}"
        w.tensor(f"tokens.{i}", np.array(tokens, dtype=np.int32))
    w.close()


if __name__ == "__main__":
    sys.exit(main())
