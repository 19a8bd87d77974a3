"""Sortformer streaming diarizer reference: a small random SortformerEncLabelModel (NeMo 3.0.0) and its
streaming outputs.

Writes, under speech/src/arch/sortformer/tests/data/:
  sortformer_small.gguf      the model, converted with tools/convert/sortformer.py (raw batch norms with
                             randomised running statistics, so the loader's folding is exercised)
  sortformer_golden.gguf     per stream configuration c: the log-mel features fed to forward_streaming,
                             the configuration, and per chunk i the predictions of the whole
                             [cache | FIFO | chunk] input, the FIFO and cache lengths after the update, and
                             for every compression the kept frame of each cache slot (-1 for a silence
                             slot); the emitted probabilities of the whole recording; plus the output of
                             the class's offline forward over the same features
  sortformer_embedded.gguf   speech/tests/golden/parakeet_ctc.gguf with the same diarizer embedded under
                             "sortformer." (tools/convert/sortformer.py --into)

Small config: 16 mels; FastConformer 2 x 32 (4 heads, kernel 9, 32 subsampling channels); transformer
2 x 16 (2 heads, inner 32); 4 speakers. No checkpoint: NeMo's own initialisation under a fixed seed, then
every parameter redrawn at a scale that keeps the speaker probabilities away from 0 and 1.

The model runs in float32 on the CPU, in eval mode, through `forward_streaming` (streaming_mode on,
async_streaming off: the synchronous update our library follows). Its streaming_update and
_get_topk_indices are wrapped to record what each step did; torch's top-k leaves ties unordered, so the
features and weights are random floats and the recorded frames carry no ties.
"""

import math
import os
import sys

import numpy as np
import torch
from omegaconf import OmegaConf

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(root, "tools", "convert"))

from golden_gguf import GoldenWriter  # noqa: E402
import sortformer as conv  # noqa: E402

OUT = os.path.join(root, "speech", "src", "arch", "sortformer", "tests", "data")

# chunk, right context, FIFO, update period, cache (left context stays 1).
CONFIGS = [
    ("small", 20, 1, 10, 20, 24),
    ("chunk6_rc7", 6, 7, 10, 20, 24),
]
N_MEL_FRAMES = 1203  # not a multiple of 8 x chunk: the last chunk is short and has no right context


def config(n_mels=16, d=32, n_layers=2, n_heads=4, channels=32, tf_d=16, tf_layers=2, tf_heads=2, tf_inner=32,
           stream=(20, 1, 10, 20, 24)):
    """The model's configuration; the defaults are the small fixture, the bench passes the published geometry."""
    chunk, rc, fifo, update, cache = stream
    return OmegaConf.create({
        "sample_rate": 16000,
        "max_num_of_spks": 4,
        "streaming_mode": True,
        "async_streaming": False,
        "model_defaults": {"fc_d_model": d, "tf_d_model": tf_d},
        "preprocessor": {
            "_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
            "normalize": "NA", "window_size": 0.025, "sample_rate": 16000, "window_stride": 0.01,
            "window": "hann", "features": n_mels, "n_fft": 512, "frame_splicing": 1, "dither": 0.0,
        },
        "sortformer_modules": {
            "_target_": "nemo.collections.asr.modules.sortformer_modules.SortformerModules",
            "num_spks": 4, "dropout_rate": 0.0, "fc_d_model": d, "tf_d_model": tf_d, "subsampling_factor": 8,
            "spkcache_len": cache, "fifo_len": fifo, "chunk_len": chunk, "spkcache_update_period": update,
            "chunk_left_context": 1, "chunk_right_context": rc, "spkcache_sil_frames_per_spk": 3,
        },
        "encoder": {
            "_target_": "nemo.collections.asr.modules.ConformerEncoder",
            "feat_in": n_mels, "feat_out": -1, "n_layers": n_layers, "d_model": d, "subsampling": "dw_striding",
            "subsampling_factor": 8, "subsampling_conv_channels": channels, "causal_downsampling": False,
            "ff_expansion_factor": 4, "self_attention_model": "rel_pos", "n_heads": n_heads,
            "att_context_size": [-1, -1],
            "xscaling": True, "untie_biases": True, "pos_emb_max_len": 5000, "conv_kernel_size": 9,
            "conv_norm_type": "batch_norm", "dropout": 0.0, "dropout_pre_encoder": 0.0, "dropout_emb": 0.0,
            "dropout_att": 0.0,
        },
        "transformer_encoder": {
            "_target_": "nemo.collections.asr.modules.transformer.transformer_encoders.TransformerEncoder",
            "num_layers": tf_layers, "hidden_size": tf_d, "inner_size": tf_inner, "num_attention_heads": tf_heads,
            "attn_score_dropout": 0.0, "attn_layer_dropout": 0.0, "ffn_dropout": 0.0, "hidden_act": "relu",
            "pre_ln": False, "pre_ln_final_layer_norm": True,
        },
        "loss": {"_target_": "nemo.collections.asr.losses.bce_loss.BCELoss", "weight": None,
                 "reduction": "mean"},
    })


def build_model(cfg=None):
    from nemo.collections.asr.models import SortformerEncLabelModel

    torch.manual_seed(1234)
    model = SortformerEncLabelModel(cfg=cfg if cfg is not None else config())
    model.eval()
    g = torch.Generator().manual_seed(4321)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.startswith("preprocessor."):
                continue
            fan_in = p.shape[1] * (p[0, 0].numel() if p.dim() > 2 else 1) if p.dim() >= 2 else 1
            scale = 1.0 / math.sqrt(fan_in) if p.dim() >= 2 else 0.2
            p.copy_(torch.randn(p.shape, generator=g) * scale + (1.0 if name.endswith(("norm_1.weight",)) else 0.0))
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(torch.randn(b.shape, generator=g) * 0.1)
            elif name.endswith("running_var"):
                b.copy_(torch.rand(b.shape, generator=g) * 0.5 + 0.75)
    return model


def run_streaming(model, mel, cfg):
    _, chunk, rc, fifo, update, cache = cfg
    m = model.sortformer_modules
    m.chunk_len, m.chunk_right_context, m.fifo_len = chunk, rc, fifo
    m.spkcache_update_period, m.spkcache_len = update, cache
    m.chunk_left_context = 1
    steps, kept = [], []
    update_fn, topk_fn = m.streaming_update, m._get_topk_indices

    def streaming_update(streaming_state, chunk, preds, lc=0, rc=0):
        state, chunk_preds = update_fn(streaming_state, chunk, preds, lc=lc, rc=rc)
        steps.append({"preds": preds[0].detach().clone(), "fifo": state.fifo.shape[1],
                      "cache": state.spkcache.shape[1], "lc": lc, "rc": rc, "n_comp": len(kept)})
        return state, chunk_preds

    def get_topk_indices(scores):
        idx, disabled = topk_fn(scores)
        kept.append(torch.where(disabled[0], torch.full_like(idx[0], -1), idx[0]).clone())
        return idx, disabled

    m.streaming_update, m._get_topk_indices = streaming_update, get_topk_indices
    try:
        with torch.no_grad():
            x = torch.from_numpy(mel)[None]
            probs = model.forward_streaming(x, torch.tensor([mel.shape[1]]))
    finally:
        m.streaming_update, m._get_topk_indices = update_fn, topk_fn
    return probs[0].numpy(), steps, kept


def main():
    os.makedirs(OUT, exist_ok=True)
    model = build_model()
    state = model.state_dict()
    cfg_dict = OmegaConf.to_container(model.cfg, resolve=True)
    conv.convert(state, cfg_dict, os.path.join(OUT, "sortformer_small.gguf"), variant="sortformer-small-random")
    conv.embed_into(os.path.join(root, "speech", "tests", "golden", "parakeet_ctc.gguf"), state, cfg_dict,
                    os.path.join(OUT, "sortformer_embedded.gguf"))

    rng = np.random.default_rng(7)
    # Log-mel-like features with slow changes, so frames differ in who "speaks".
    t = np.arange(N_MEL_FRAMES)
    slow = np.sin(t[None, :] / np.array([37.0, 53.0, 71.0, 97.0]).repeat(4)[:, None] + np.arange(16)[:, None])
    mel = (rng.standard_normal((16, N_MEL_FRAMES)) * 0.7 + 1.5 * slow).astype(np.float32)

    gw = GoldenWriter(os.path.join(OUT, "sortformer_golden.gguf"), "sortformer")
    gw.tensor("mel", mel)
    gw.i32("n_configs", len(CONFIGS))
    for ci, cfg in enumerate(CONFIGS):
        probs, steps, kept = run_streaming(model, mel, cfg)
        p = f"c{ci}."
        gw.tensor(p + "config", np.array(cfg[1:], dtype=np.int32))
        gw.tensor(p + "probs", probs)
        gw.i32(p + "n_chunks", len(steps))
        gw.tensor(p + "fifo_len", np.array([s["fifo"] for s in steps], dtype=np.int32))
        gw.tensor(p + "cache_len", np.array([s["cache"] for s in steps], dtype=np.int32))
        gw.tensor(p + "n_compressions", np.array([s["n_comp"] for s in steps], dtype=np.int32))
        for i, s in enumerate(steps):
            gw.tensor(f"{p}chunk.{i}.preds", s["preds"])
        gw.i32(p + "n_kept", len(kept))
        for k, idx in enumerate(kept):
            gw.tensor(f"{p}kept.{k}", idx.numpy().astype(np.int32))
        print(f"config {cfg[0]}: {len(steps)} chunks, {len(kept)} compressions, {probs.shape[0]} frames, "
              f"probs in [{probs.min():.3f}, {probs.max():.3f}]")
    gw.close()


if __name__ == "__main__":
    main()
