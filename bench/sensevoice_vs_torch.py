#!/usr/bin/env python3
"""The library's SenseVoice run beside the same model in PyTorch on the CPU, at the SenseVoice-small
geometry (50 + 20 SAN-M layers, width 512, 4 heads, feed-forward 2048, kernel 11, 80 mels stacked by 7)
with random weights and a vocabulary of 25055 pieces (the published size; the pieces are made up).

    tools/reference/.venv/bin/python bench/sensevoice_vs_torch.py [BUILD_DIR] [--threads 2,8] [--runs N]

The PyTorch side is transformers' Fun-ASR-Nano encoder (the same layer stack) with the four prefix frames
and the CTC head around it, fed torchaudio's Kaldi filter bank: features, encoder and head, timed like
ours. Each measurement (and the writing of the models) runs in a process of its own: the median of N
runs after a warm-up, real-time factor (wall time / audio time, lower is faster) and peak resident
memory. The models (F32 and Q8_0, about 1.3 GB together) and 5 s and 30 s of espeak-ng speech go into a
temporary folder.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "reference"))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from torch_side import compare, timed  # noqa: E402

GEOMETRY = dict(num_mels=80, lfr_m=7, lfr_n=6, d_model=512, n_heads=4, d_ff=2048, kernel_size=11, n_blocks=50,
                tp_blocks=20, win_length=400, hop_length=160, sample_rate=16000)
VOCAB = 25055


def encoder_config():
    from transformers.models.fun_asr_nano.configuration_fun_asr_nano import FunAsrNanoEncoderConfig

    g = GEOMETRY
    return FunAsrNanoEncoderConfig(
        num_mel_bins=g["num_mels"], num_stacked_frames=g["lfr_m"], hidden_size=g["d_model"],
        num_attention_heads=g["n_heads"], intermediate_size=g["d_ff"], fsmn_kernel_size=g["kernel_size"],
        num_hidden_layers=g["n_blocks"] + g["tp_blocks"], num_timestamp_prediction_layers=g["tp_blocks"],
        layer_norm_eps=1e-12, hidden_act="relu", hidden_dropout=0.0, attention_dropout=0.0,
        max_position_embeddings=4096)


def pieces():
    tags = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|Speech|>", "<|NEUTRAL|>",
            "<|withitn|>", "<|woitn|>"]
    words = [f"\u2581p{i}" for i in range(VOCAB - 2 - len(tags))]
    return ["<blank>", "<unk>"] + tags + words


def write_models(folder):
    """Random weights, saved for the PyTorch side and converted for ours."""
    import numpy as np
    import torch
    from transformers.models.fun_asr_nano.modeling_fun_asr_nano import FunAsrNanoEncoder

    import sensevoice as converter

    torch.manual_seed(3)
    encoder = FunAsrNanoEncoder(encoder_config()).eval()
    d_in = GEOMETRY["num_mels"] * GEOMETRY["lfr_m"]
    rng = np.random.default_rng(3)
    state = {k: v.detach().clone() for k, v in encoder.state_dict().items()}
    state["embed.weight"] = torch.tensor(rng.uniform(-1, 1, (converter.PREFIX_ROWS, d_in)), dtype=torch.float32)
    state["ctc.ctc_lo.weight"] = torch.tensor(rng.uniform(-0.05, 0.05, (VOCAB, GEOMETRY["d_model"])),
                                              dtype=torch.float32)
    state["ctc.ctc_lo.bias"] = torch.zeros(VOCAB)
    shift = rng.uniform(-12.0, -6.0, d_in)
    scale = rng.uniform(0.2, 0.5, d_in)
    config = dict(GEOMETRY, cmvn_shift=shift.tolist(), cmvn_scale=scale.tolist())
    torch.save({"state": state, "cmvn_shift": shift, "cmvn_scale": scale}, os.path.join(folder, "torch.pt"))
    for kind in ("f32", "q8_0"):
        converter.convert(state, config, pieces(), os.path.join(folder, f"sensevoice-{kind}.gguf"), kind)


def torch_side(folder, wav, threads, runs):
    """Runs in its own process: the PyTorch model over one WAV; prints one JSON line."""
    import numpy as np
    import soundfile
    import torch
    from transformers.models.fun_asr_nano.modeling_fun_asr_nano import FunAsrNanoEncoder

    from frontend_goldens import fbank_reference

    torch.set_num_threads(threads)
    saved = torch.load(os.path.join(folder, "torch.pt"), weights_only=False, mmap=True)
    state = saved["state"]
    config = encoder_config()
    config._attn_implementation = "sdpa"
    # Built without storage and given the saved weights, as a loader from a checkpoint would.
    with torch.device("meta"):
        encoder = FunAsrNanoEncoder(config).eval()
    encoder.load_state_dict({k: v for k, v in state.items() if k.startswith("layers.")}, assign=True)
    table = encoder.position_embeddings
    table.positional_embedding = table.compute_default_singular_positional_embedding()
    audio, _ = soundfile.read(wav, dtype="float32")
    fe = dict(num_mels=GEOMETRY["num_mels"], frame_length=400, frame_shift=160, lfr_m=GEOMETRY["lfr_m"],
              lfr_n=GEOMETRY["lfr_n"], upscale_samples=True, apply_cmvn=True,
              cmvn_shift=saved["cmvn_shift"].astype(np.float32), cmvn_scale=saved["cmvn_scale"].astype(np.float32))
    rows = torch.tensor([0, 1, 2, 14])

    def once():
        feats = torch.tensor(fbank_reference(audio, fe), dtype=torch.float32)[None]
        x = torch.cat([state["embed.weight"][rows][None], feats], dim=1)
        mask = torch.ones(1, x.shape[1], dtype=torch.long)
        with torch.inference_mode():
            hidden = encoder(input_features=x, input_features_mask=mask).last_hidden_state
            logits = hidden @ state["ctc.ctc_lo.weight"].T + state["ctc.ctc_lo.bias"]
            return torch.log_softmax(logits, dim=-1).argmax(dim=-1)

    timed(once, len(audio) / 16000.0, runs)


def main(argv):
    compare(argv, os.path.abspath(__file__), "sensevoice", (5, 30), write_models, torch_side)


if __name__ == "__main__":
    main(sys.argv[1:])
