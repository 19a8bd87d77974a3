"""Parakeet long-form and batch reference: a VAD head on transformers' subsampling module, and the encoder
of each batch utterance alone.

Writes, under speech/tests/golden/:
  parakeet_vad.gguf              ParakeetForCTC with a random encoder (d_model 64, 2 layers, 4 heads, 16
                                 subsampling channels, 128 mel bands) and a random VAD head, converted by
                                 tools/convert/parakeet.py; its segmenter settings (1 s segments, 1.5 s scan
                                 blocks) make the speech of the Parakeet tests scan as three blocks
  parakeet_longform_reference.gguf
    vad.block.{i}.mel, vad.block.{i}.prob, vad.blocks   per scan block of that speech: the feature
                                 extractor's log-mel, the head's speech probability per encoder frame, and
                                 the blocks as (first sample, count) rows
    batch.mel.{i}, batch.enc.{i}, batch.samples          utterances of 1, 3 and 7 s: each one's features
                                 and the encoder output of parakeet_tdt.gguf (parakeet_reference.py) on it
                                 alone

The VAD head is ours (transformers has none): Linear(d_model, 8) and SiLU, Conv1d(8, 8, 5, padding 2) and
SiLU, Linear(8, 1) and sigmoid, on the output of ParakeetEncoder's subsampling module before the input
scaling. Only the subsampling module is an independent reference; the head is written here in torch from
the same description our graph follows.

The block sizes follow the planner's rule (the whole rest when it fits in a block, else a block or the
rest less the 0.5 s tail, whichever is shorter), and each block keeps the probabilities of its valid
encoder frames (three stride-2 stages over the mel frames). Everything runs in float64.
"""

import os
import sys

import numpy as np
import soundfile
import torch
import torch.nn.functional as F
from transformers import ParakeetCTCConfig, ParakeetFeatureExtractor, ParakeetForCTC

from golden_gguf import GoldenWriter
import parakeet_reference as base

converter = base.converter

VAD_ENCODER = dict(hidden_size=64, num_hidden_layers=2, num_attention_heads=4, intermediate_size=128,
                   conv_kernel_size=5, subsampling_conv_channels=16, num_mel_bins=128, scale_input=True,
                   dropout=0.0, dropout_positions=0.0, layerdrop=0.0, activation_dropout=0.0, attention_dropout=0.0)
VAD_HIDDEN = 8
VAD_KERNEL = 5
VAD_SETTINGS = dict(max_segment_seconds=1.0, min_segment_seconds=0.5, scan_block_seconds=1.5)
RATE = 16000
HOP = 160


def vad_head(generator):
    head = torch.nn.ModuleDict(dict(proj=torch.nn.Linear(VAD_ENCODER["hidden_size"], VAD_HIDDEN),
                                    ctx=torch.nn.Conv1d(VAD_HIDDEN, VAD_HIDDEN, VAD_KERNEL, padding=VAD_KERNEL // 2),
                                    out=torch.nn.Linear(VAD_HIDDEN, 1)))
    with torch.no_grad():
        for p in head.parameters():
            p.copy_((torch.rand(p.shape, generator=generator, dtype=p.dtype) * 2 - 1) * 0.6)
        head.out.weight.mul_(4.0)  # probabilities spread over (0, 1) rather than near one half
    return head.double().eval()


def speech_probability(model, head, features):
    """One probability per encoder frame of `features` [1, T, mels]."""
    x = model.encoder.subsampling(features)
    if isinstance(x, tuple):
        x = x[0]
    x = F.silu(head["proj"](x))
    x = F.silu(head["ctx"](x.transpose(1, 2))).transpose(1, 2)
    return torch.sigmoid(head["out"](x))[0, :, 0]


def scan_blocks(n, block, tail):
    blocks, first = [], 0
    while first < n:
        rest = n - first
        v = rest if rest <= block else (rest - tail if rest - tail < block else block)
        blocks.append((first, v))
        first += v
    return blocks


def valid_frames(mel_frames):
    n = mel_frames
    for _ in range(3):
        n = (n - 1) // 2 + 1
    return n


def batch_utterances(audio):
    fox = audio
    seven = np.concatenate([fox, np.zeros(8000, dtype=np.float32), fox])
    seven = np.pad(seven, (0, max(0, 7 * RATE - len(seven))))[:7 * RATE]
    return [fox[:RATE], fox[:3 * RATE], seven]


def main():
    torch.set_num_threads(1)
    generator = torch.Generator().manual_seed(base.SEED + 1)
    model = ParakeetForCTC(ParakeetCTCConfig(encoder_config=VAD_ENCODER, vocab_size=base.V, pad_token_id=base.BLANK))
    model.config._attn_implementation = "eager"
    base.randomise(model, generator)
    model.double().eval()
    head = vad_head(generator)
    state = dict(model.state_dict(), **{"vad." + k: v for k, v in head.state_dict().items()})
    converter.convert(state, model.config.to_dict(), os.path.join(base.GOLDEN, "parakeet_vad.gguf"),
                      pieces=base.PIECES, variant="reference-vad", vad=VAD_SETTINGS)

    audio, rate = soundfile.read(base.AUDIO, dtype="float32")
    assert rate == RATE
    out = GoldenWriter(os.path.join(base.GOLDEN, "parakeet_longform_reference.gguf"), "parakeet-longform")
    extractor = ParakeetFeatureExtractor(feature_size=VAD_ENCODER["num_mel_bins"])
    blocks = scan_blocks(len(audio), round(VAD_SETTINGS["scan_block_seconds"] * RATE), max(round(0.5 * RATE), 4))
    out.tensor("vad.blocks", np.array(blocks, dtype=np.int32))
    with torch.no_grad():
        for i, (first, count) in enumerate(blocks):
            f = extractor(audio[first:first + count], sampling_rate=RATE, return_tensors="pt")
            features = f.input_features.double()
            probs = speech_probability(model, head, features)[:valid_frames(features.shape[1])]
            out.tensor(f"vad.block.{i}.mel", features[0].T.contiguous())  # ggml [frames, mels]
            out.tensor(f"vad.block.{i}.prob", probs)
            print(f"vad block {i}: samples {first}+{count}, {len(probs)} frames,",
                  "probabilities", np.round(probs.numpy(), 3).tolist())

        tdt = base.build_models(base.SEED)["tdt"]
        tdt_extractor = ParakeetFeatureExtractor(feature_size=base.N_MELS)
        utterances = batch_utterances(audio)
        out.tensor("batch.samples", np.array([len(u) for u in utterances], dtype=np.int32))
        for i, u in enumerate(utterances):
            features = tdt_extractor(u, sampling_rate=RATE, return_tensors="pt").input_features.double()
            enc = tdt.encoder(input_features=features).last_hidden_state[0]
            out.tensor(f"batch.mel.{i}", features[0].T.contiguous())
            out.tensor(f"batch.enc.{i}", enc)
            print(f"batch utterance {i}: {len(u)} samples, {features.shape[1]} frames, encoder {tuple(enc.shape)}")
    out.close()


if __name__ == "__main__":
    sys.exit(main())
