"""Speaker kernels of multi-speaker Parakeet models against NeMo's SpeakerKernelMixin on its ConformerEncoder.

Writes speech/tests/golden/parakeet_multitalker_reference.gguf:
  spk.*, bg.*             the speaker and background kernels (our tensor names after "enc.spk_kernel.0." and
                          "enc.bg_spk_kernel.0."), random
  stream.spk, stream.bg   per encoder frame: the speaker's probability and the other speakers' activity
  stream.enc.J            with the kernels hooked in, NeMo's cache-aware encoder output of chunk J
  offline.enc             NeMo's encoder output over the whole mel (the same encoder, run offline)

The encoder is the cache-aware model of the stream tests (speech/tests/golden/parakeet_stream_rnnt.gguf,
written by parakeet_stream_reference.py) with lookahead 1, its weights loaded into a NeMo ConformerEncoder
(chunked_limited attention [8, 1], causal subsampling and convolution, layer-normed convolution module).
Before the kernels go in, the script checks that NeMo reproduces that golden's per-chunk outputs, which
ties the name mapping down. The kernels are what SpeakerKernelMixin builds (Linear, ReLU, Dropout, Linear)
and its layer-0 pre-hook applies; the mixin runs on a small host module that carries the encoder, the
configuration the mixin reads and the speaker targets. The mel is the stream tests' espeak-ng speech
(stream.mel of parakeet_stream_reference.gguf), cut into chunks as NeMo's streaming configuration says:
9 mel frames first, then 16 with 9 frames of pre-encode cache, 2 pre-encoded frames dropped.

Runs in float64 with dropout off.
"""

import os
import sys

import gguf
import numpy as np
import torch
from nemo.collections.asr.modules.conformer_encoder import ConformerEncoder
from nemo.collections.asr.parts.mixins.multitalker_asr_mixins import SpeakerKernelMixin
from omegaconf import OmegaConf

from golden_gguf import GoldenWriter

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GOLDEN = os.path.join(ROOT, "speech", "tests", "golden")
MODEL = os.path.join(GOLDEN, "parakeet_stream_rnnt.gguf")
STREAM = os.path.join(GOLDEN, "parakeet_stream_reference.gguf")
OUT = os.path.join(GOLDEN, "parakeet_multitalker_reference.gguf")
SEED = 20261219
R = 1
BLOCKS = [
    ("norm_ff1", "norm_feed_forward1"), ("ff1.linear1", "feed_forward1.linear1"),
    ("ff1.linear2", "feed_forward1.linear2"), ("norm_attn", "norm_self_att"),
    ("attn.linear_q", "self_attn.linear_q"), ("attn.linear_k", "self_attn.linear_k"),
    ("attn.linear_v", "self_attn.linear_v"), ("attn.linear_out", "self_attn.linear_out"),
    ("attn.linear_pos", "self_attn.linear_pos"), ("norm_conv", "norm_conv"),
    ("conv.pointwise1", "conv.pointwise_conv1"), ("conv.depthwise", "conv.depthwise_conv"),
    ("conv.pointwise2", "conv.pointwise_conv2"), ("conv.bn", "conv.batch_norm"), ("norm_ff2", "norm_feed_forward2"),
    ("ff2.linear1", "feed_forward2.linear1"), ("ff2.linear2", "feed_forward2.linear2"), ("norm_out", "norm_out"),
]


def read_tensors(path):
    reader = gguf.GGUFReader(path)
    out = {}
    for t in reader.tensors:
        out[t.name] = np.array(t.data, dtype=np.float32).reshape([int(n) for n in reversed(t.shape)])
    return reader, out


def nemo_name(ours):
    """NeMo's ConformerEncoder name of one of our encoder tensors (None for other tensors)."""
    if ours.startswith("enc.pre_encode."):
        return ours[len("enc."):]
    if not ours.startswith("enc.blocks."):
        return None
    _, _, i, rest = ours.split(".", 3)
    if rest in ("attn.pos_bias_u", "attn.pos_bias_v"):
        return f"layers.{i}.self_attn.{rest.split('.')[1]}"
    for src, dst in BLOCKS:
        if rest.startswith(src + "."):
            return f"layers.{i}.{dst}.{rest[len(src) + 1:]}"
    raise SystemExit("no NeMo name for " + ours)


class Host(torch.nn.Module, SpeakerKernelMixin):
    """What SpeakerKernelMixin needs of a model: an encoder and the configuration it reads."""

    def __init__(self, encoder, d_model):
        super().__init__()
        self.encoder = encoder
        self.cfg = OmegaConf.create({"model_defaults": {"enc_hidden": d_model}, "encoder": {"d_model": d_model}})
        self._init_speaker_kernel_config(OmegaConf.create(
            {"spk_kernel_type": "ff", "spk_kernel_layers": [0], "add_bg_spk_kernel": True}))


def main():
    torch.set_num_threads(2)  # more threads only contend on a loaded machine
    reader, ours = read_tensors(MODEL)
    fields = {f.name: f for f in reader.fields.values()}

    def u32(key):
        f = fields["stt.parakeet.encoder." + key]
        return int(f.parts[f.data[0]][0])

    d, layers, heads, ff, kernel = (u32(k) for k in ("d_model", "n_layers", "n_heads", "d_ff", "conv_kernel"))
    left = int(fields["stt.parakeet.encoder.att_context_left"].parts[fields["stt.parakeet.encoder.att_context_left"].data[0]][0])
    mel_bins = int(fields["stt.frontend.num_mels"].parts[fields["stt.frontend.num_mels"].data[0]][0])
    encoder = ConformerEncoder(
        feat_in=mel_bins, n_layers=layers, d_model=d, subsampling="dw_striding", subsampling_factor=8,
        subsampling_conv_channels=u32("subsampling_channels"), ff_expansion_factor=ff // d, n_heads=heads,
        att_context_size=[left, R], att_context_style="chunked_limited", xscaling=True, conv_kernel_size=kernel,
        conv_norm_type="layer_norm", conv_context_size="causal", causal_downsampling=True, dropout=0.0,
        dropout_pre_encoder=0.0, dropout_emb=0.0, dropout_att=0.0)
    state = {}
    for name, value in ours.items():
        target = nemo_name(name)
        if target is not None:
            state[target] = torch.from_numpy(value.copy())
    missing, unexpected = encoder.load_state_dict(state, strict=False)
    missing = [m for m in missing if not m.endswith("pos_enc.pe")]
    if missing or unexpected:
        raise SystemExit(f"state dict mismatch: missing {missing} unexpected {unexpected}")
    encoder = encoder.double().eval()
    encoder.setup_streaming_params()
    cfg = encoder.streaming_cfg

    _, stream = read_tensors(STREAM)
    mel = torch.from_numpy(stream["stream.mel"].astype(np.float64))[None]  # [1, bins, frames]
    n_frames = mel.shape[2]
    first, shift = cfg.chunk_size
    cache_size = cfg.pre_encode_cache_size[1]
    chunks = 1 + (n_frames - first) // shift

    def run_stream(host, targets):
        cache_channel, cache_time, cache_len = encoder.get_initial_cache_state(batch_size=1, dtype=torch.float64)
        outs = []
        for j in range(chunks):
            lo = 0 if j == 0 else first + shift * (j - 1) - cache_size
            hi = first if j == 0 else first + shift * j
            x = mel[:, :, lo:hi]
            if targets is not None:
                spk, bg = targets
                host.set_speaker_targets(spk[:, j * (R + 1):(j + 1) * (R + 1)], bg[:, j * (R + 1):(j + 1) * (R + 1)])
            out, _, cache_channel, cache_time, cache_len = encoder.cache_aware_stream_step(
                processed_signal=x, processed_signal_length=torch.tensor([x.shape[2]]),
                cache_last_channel=cache_channel, cache_last_time=cache_time, cache_last_channel_len=cache_len,
                keep_all_outputs=False, drop_extra_pre_encoded=0 if j == 0 else cfg.drop_extra_pre_encoded)
            outs.append(out[0].T.numpy())  # [frames, d]
        return outs

    with torch.no_grad():
        plain = run_stream(None, None)
        for j, out in enumerate(plain):
            expected = stream[f"stream.r{R}.enc.{j}"]
            err = np.abs(out - expected).max() / np.abs(expected).max()
            if err > 1e-5:
                raise SystemExit(f"NeMo does not reproduce the stream golden at chunk {j}: {err}")

        torch.manual_seed(SEED)
        host = Host(encoder, d).double().eval()
        for kernels in (host.spk_kernels, host.bg_spk_kernels):
            for p in kernels.parameters():
                torch.nn.init.normal_(p, std=0.3)
        frames = chunks * (R + 1)
        rng = np.random.default_rng(SEED)
        spk = torch.from_numpy(rng.uniform(0.0, 1.0, frames))[None]
        bg = torch.from_numpy((rng.uniform(0.0, 1.0, frames) > 0.5).astype(np.float64))[None]
        steered = run_stream(host, (spk, bg))
        host.set_speaker_targets(spk, bg)
        mel_len = first + shift * (chunks - 1)
        offline, offline_len = encoder(audio_signal=mel[:, :, :mel_len], length=torch.tensor([mel_len]))
        offline = offline[0, :, : int(offline_len[0])].T.numpy()
        host.clear_speaker_targets()

    w = GoldenWriter(OUT, "parakeet_multitalker")
    for prefix, kernels in (("spk", host.spk_kernels["0"]), ("bg", host.bg_spk_kernels["0"])):
        for idx in (0, 3):
            w.tensor(f"{prefix}.{idx}.weight", kernels[idx].weight.detach().numpy().astype(np.float32))
            w.tensor(f"{prefix}.{idx}.bias", kernels[idx].bias.detach().numpy().astype(np.float32))
    w.tensor("stream.spk", spk[0].numpy().astype(np.float32))
    w.tensor("stream.bg", bg[0].numpy().astype(np.float32))
    for j, out in enumerate(steered):
        w.tensor(f"stream.enc.{j}", out.astype(np.float32))
    w.tensor("offline.enc", offline.astype(np.float32))
    w.i32("stream.chunks", chunks)
    w.i32("offline.mel_frames", mel_len)
    w.close()
    change = max(np.abs(a - b).max() for a, b in zip(steered, plain))
    print(f"wrote {OUT}: {chunks} chunks, kernels change the output by up to {change:.3g}")


if __name__ == "__main__":
    sys.exit(main())
