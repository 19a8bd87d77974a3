"""Golden outputs of a small SenseVoice model, with transformers' Fun-ASR-Nano encoder as the reference.

    tools/reference/.venv/bin/python tools/reference/sensevoice_reference.py

The SAN-M encoder is transformers' `FunAsrNanoEncoder` (fun_asr_nano), the same layer stack: the first
layer without a residual, the normalised output of the last transcription layer, the timestamp layers and
their closing norm, positions counted from one, the input scaled by the square root of the width. The
four prefix frames before the features and the CTC head after the encoder (a linear layer and a
log-softmax) are our own few lines, so those two pieces check the library against our reading only. The
features are torchaudio's Kaldi filter bank (frontend_goldens.fbank_reference), stacked and normalised.

Writes into speech/src/arch/sensevoice/tests/data: small.gguf (random weights converted by
tools/convert/sensevoice.py; small_f16.gguf and small_q8_0.gguf the same in those types) and golden.gguf
(the WAV's samples, features, encoder output, CTC log-probabilities and greedy ids, for one utterance and
for a padded batch of two).
"""

import os
import sys

import numpy as np
import torch
from transformers.models.fun_asr_nano.configuration_fun_asr_nano import FunAsrNanoEncoderConfig
from transformers.models.fun_asr_nano.modeling_fun_asr_nano import FunAsrNanoEncoder

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "convert"))

from frontend_goldens import fbank_reference, read_wav  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402
import sensevoice as converter  # noqa: E402

torch.set_num_threads(2)
OUT = os.path.join(HERE, "..", "..", "speech", "src", "arch", "sensevoice", "tests", "data")
CONFIG = dict(num_mels=8, lfr_m=7, lfr_n=6, d_model=32, n_heads=4, d_ff=64, kernel_size=5, n_blocks=3, tp_blocks=2,
              win_length=400, hop_length=160, sample_rate=16000)
D_IN = CONFIG["num_mels"] * CONFIG["lfr_m"]
TAGS = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|Speech|>", "<|NEUTRAL|>",
        "<|withitn|>", "<|woitn|>"]
WORDS = ["seven", "quick", "fox", "es", "jump", "ed", "the", "a", "s", "t", "o", "e", "in", "on", "is", "it", "we",
         "he", "of", "to", "up", "go", "no", "day", "sun", "red", "cat"]
PIECES = ["<blank>", "<unk>"] + TAGS + ["\u2581" + w for w in WORDS]
EVENT_ROW, EMOTION_ROW = 1, 2
rng = np.random.default_rng(11)


def rand(*shape, scale=0.3, offset=0.0):
    return torch.tensor(offset + scale * rng.uniform(-1, 1, size=shape), dtype=torch.float64)


def transformers_encoder(c):
    """transformers' encoder in float64 at the geometry of a converter config dict `c`."""
    config = FunAsrNanoEncoderConfig(
        num_mel_bins=c["num_mels"], num_stacked_frames=c["lfr_m"], hidden_size=c["d_model"],
        num_attention_heads=c["n_heads"], intermediate_size=c["d_ff"], fsmn_kernel_size=c["kernel_size"],
        num_hidden_layers=c["n_blocks"] + c["tp_blocks"], num_timestamp_prediction_layers=c["tp_blocks"],
        layer_norm_eps=1e-12, hidden_act="relu", hidden_dropout=0.0, attention_dropout=0.0,
        max_position_embeddings=4096)
    config._attn_implementation = "eager"
    return FunAsrNanoEncoder(config).double().eval()


def reference_encoder():
    """transformers' encoder with every weight drawn at random (its init hides mapping faults)."""
    encoder = transformers_encoder(CONFIG)
    state = {}
    for name, value in encoder.state_dict().items():
        if name.endswith("layernorm.weight"):
            state[name] = rand(*value.shape, scale=0.2, offset=1.0)
        elif name.endswith("bias"):
            state[name] = rand(*value.shape, scale=0.1)
        elif name.endswith("fsmn.conv.weight"):
            state[name] = rand(*value.shape, scale=0.4)
        else:
            state[name] = rand(*value.shape, scale=0.3)
    encoder.load_state_dict(state)
    return encoder, state


def heads():
    """Our prefix table and CTC head, in the names of the published SenseVoice checkpoints."""
    return {"embed.weight": rand(converter.PREFIX_ROWS, D_IN, scale=1.0),
            "ctc.ctc_lo.weight": rand(len(PIECES), CONFIG["d_model"], scale=0.5),
            "ctc.ctc_lo.bias": rand(len(PIECES), scale=0.1)}


def encode(encoder, own, feats, lengths, lid, textnorm):
    """feats [B, T, D_in] zero-padded; returns (encoder output, log-probabilities), both over T + 4 frames."""
    b, t, _ = feats.shape
    rows = torch.tensor([lid, EVENT_ROW, EMOTION_ROW, textnorm])
    prefix = own["embed.weight"][rows][None].expand(b, 4, D_IN)
    x = torch.cat([prefix, feats], dim=1)
    mask = (torch.arange(t + 4)[None, :] < (torch.tensor(lengths)[:, None] + 4)).long()
    with torch.no_grad():
        hidden = encoder(input_features=x, input_features_mask=mask).last_hidden_state
    logits = hidden @ own["ctc.ctc_lo.weight"].T + own["ctc.ctc_lo.bias"]
    return hidden, torch.log_softmax(logits, dim=-1)


def build():
    """The seeded model: the encoder, our heads, the converter's state and config, and the front end's
    settings. Draws from the module's generator, so it is called once per process."""
    encoder, encoder_state = reference_encoder()
    own = heads()
    state = {**encoder_state, **own}
    cmvn_shift = rng.uniform(-1, 1, size=D_IN) * 3.0 - 10.0
    cmvn_scale = rng.uniform(0.2, 0.6, size=D_IN)
    config = dict(CONFIG, cmvn_shift=cmvn_shift.tolist(), cmvn_scale=cmvn_scale.tolist())
    fe = dict(num_mels=CONFIG["num_mels"], frame_length=400, frame_shift=160, lfr_m=CONFIG["lfr_m"],
              lfr_n=CONFIG["lfr_n"], upscale_samples=True, apply_cmvn=True, cmvn_shift=cmvn_shift.astype(np.float32),
              cmvn_scale=cmvn_scale.astype(np.float32))
    return encoder, own, state, config, fe


def main():
    os.makedirs(OUT, exist_ok=True)
    encoder, own, state, config, fe = build()
    converter.convert(state, config, PIECES, os.path.join(OUT, "small.gguf"))
    for weight_type in ("f16", "q8_0"):
        converter.convert(state, config, PIECES, os.path.join(OUT, f"small_{weight_type}.gguf"), weight_type)

    audio = read_wav("speech")
    short = audio[: len(audio) // 2]
    out = GoldenWriter(os.path.join(OUT, "golden.gguf"), "sensevoice")
    sp = converter.SPECIAL_DEFAULTS
    for name, clip in (("speech", audio), ("short", short)):
        feats = torch.tensor(fbank_reference(clip, fe), dtype=torch.float64)
        enc, logp = encode(encoder, own, feats[None], [feats.shape[0]], sp["lang_auto"], sp["withitn"])
        out.tensor(f"{name}.samples", clip.astype(np.float32))
        out.tensor(f"{name}.features", feats)
        out.tensor(f"{name}.encoder_out", enc[0])
        out.tensor(f"{name}.log_probs", logp[0])
        out.tensor(f"{name}.ids", logp[0].argmax(dim=-1).int())
        top2 = logp[0].topk(2, dim=-1).values
        out.tensor(f"{name}.margin", top2[:, 0] - top2[:, 1])
    # A padded batch of the two: the short one's frames are masked out of attention and the memory block.
    a = torch.tensor(fbank_reference(audio, fe), dtype=torch.float64)
    b = torch.tensor(fbank_reference(short, fe), dtype=torch.float64)
    batch = torch.zeros(2, a.shape[0], D_IN, dtype=torch.float64)
    batch[0], batch[1, : b.shape[0]] = a, b
    _, logp = encode(encoder, own, batch, [a.shape[0], b.shape[0]], sp["lang_auto"], sp["withitn"])
    out.tensor("batch.log_probs", logp)
    out.i32("batch.short_frames", b.shape[0])
    out.close()
    print("wrote", os.path.normpath(OUT))


if __name__ == "__main__":
    main()
