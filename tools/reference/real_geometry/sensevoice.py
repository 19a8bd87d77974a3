"""SenseVoice at the SenseVoiceSmall geometry, against transformers' Fun-ASR-Nano encoder (the same SAN-M
stack) and torchaudio's Kaldi filter bank called as FunASR's WavFrontend calls it.

    sensevoice.py [CASE ...]    # default: every case; writes <cache>/sensevoice/<case>/

Case `small`: 80 mel bands stacked 7 every 6 frames (560 inputs), 512 wide, 4 heads of 128, feed-forward
2048, memory-block kernel 11, 25055 pieces with the blank at 0 (placeholder pieces: the released tokenizer
is not at hand), as SenseVoiceSmall; 16 of its 50 transcription blocks and 4 of its 20 timestamp blocks.
Weights as tools/reference/parakeet_reference.py draws them (uniform at the fan-in scale), the prefix table
uniform in [-1, 1] as the normalised features it stands in front of, the CMVN vectors the clip's own
mean and deviation (as a released am.mvn holds the training set's).

The front end: kaldi.fbank with WavFrontend's arguments on the samples times 32768 (25 ms frames every
10 ms, Hamming, no dither, snip edges), frames stacked with the first frame repeated three times before and
the last repeated after, then the CMVN shift and scale; FunASR itself is not installed (its current
release bundles a runtime of the kind our own library is). The mel triangles are replaced by ours, straight
in Hz (frontend_goldens.hz_linear_mel_banks); kaldi's own are straight in mel, and the generator prints how
far they move the features. The four prefix frames (language auto, event, emotion, with text
normalisation) and the CTC head (a linear layer and a log-softmax) have no reference implementation at
hand: they are our reading, as in tools/reference/sensevoice_reference.py.

Per file type, on 30 s of espeak-ng speech: the features, the encoder output after the timestamp blocks'
norm (prefix frames included), the CTC log-probabilities of every frame, and every frame's argmax with its
top-two margin.
"""

import sys

import numpy as np
import torch
import torchaudio.compliance.kaldi as kaldi
from transformers.models.fun_asr_nano.configuration_fun_asr_nano import FunAsrNanoEncoderConfig
from transformers.models.fun_asr_nano.modeling_fun_asr_nano import FunAsrNanoEncoder

import common

import frontend_goldens  # noqa: E402  (tools/reference, on the path through common)
import parakeet_reference  # noqa: E402
import sensevoice as converter  # noqa: E402  (tools/convert)
from sensevoice_reference import EMOTION_ROW, EVENT_ROW, TAGS  # noqa: E402

SEED = 2041
CASES = {"small": dict(num_mels=80, lfr_m=7, lfr_n=6, d_model=512, n_heads=4, d_ff=2048, kernel_size=11,
                       n_blocks=16, tp_blocks=4, win_length=400, hop_length=160, sample_rate=16000,
                       vocab_size=25055)}
PREFIX = 4


def pieces(size):
    return ["<blank>", "<unk>"] + TAGS + [f"\u2581w{i}" for i in range(size - 2 - len(TAGS))]


def build(case):
    c = CASES[case]
    torch.manual_seed(SEED)
    config = FunAsrNanoEncoderConfig(
        num_mel_bins=c["num_mels"], num_stacked_frames=c["lfr_m"], hidden_size=c["d_model"],
        num_attention_heads=c["n_heads"], intermediate_size=c["d_ff"], fsmn_kernel_size=c["kernel_size"],
        num_hidden_layers=c["n_blocks"] + c["tp_blocks"], num_timestamp_prediction_layers=c["tp_blocks"],
        layer_norm_eps=1e-12, hidden_act="relu", hidden_dropout=0.0, attention_dropout=0.0,
        max_position_embeddings=4096)
    config._attn_implementation = "eager"
    encoder = FunAsrNanoEncoder(config).eval()
    generator = torch.Generator().manual_seed(SEED)
    parakeet_reference.randomise(encoder, generator)
    d_input = c["num_mels"] * c["lfr_m"]
    heads = torch.nn.ModuleDict({"embed": torch.nn.Embedding(converter.PREFIX_ROWS, d_input),
                                 "ctc_lo": torch.nn.Linear(c["d_model"], c["vocab_size"])})
    parakeet_reference.randomise(heads, generator)
    with torch.no_grad():
        heads["embed"].weight.copy_(torch.rand(heads["embed"].weight.shape, generator=generator) * 2 - 1)
    return encoder, heads


def cmvn_of(audio, c):
    """The shift and scale a released am.mvn holds: minus the mean and the inverse deviation of each stacked
    input, here of the clip itself."""
    settings = dict(frontend_settings(c, {}), apply_cmvn=False)
    stacked = frontend_goldens.fbank_reference(audio, settings, np.float64)
    return dict(cmvn_shift=(-stacked.mean(axis=0)).astype(np.float32),
                cmvn_scale=(1.0 / stacked.std(axis=0)).astype(np.float32))


def state_of(encoder, heads):
    own = heads.state_dict()
    return {**encoder.state_dict(), "embed.weight": own["embed.weight"], "ctc.ctc_lo.weight": own["ctc_lo.weight"],
            "ctc.ctc_lo.bias": own["ctc_lo.bias"]}


def gguf_name(key, c):
    (renamed,) = converter._split_stacks({key: None}, c["n_blocks"], c["tp_blocks"])
    return converter.NameMap(converter.RULES).target(renamed)


def qkv_part(key, c):
    """q, k and v are held joined, row after row, as attn.qkv."""
    name = gguf_name(key, c)
    for index, part in enumerate(("q", "k", "v")):
        if f".attn.{part}." in name:
            return name.replace(f".attn.{part}.", ".attn.qkv."), index * c["d_model"]
    return None


def frontend_settings(c, cmvn):
    return dict(num_mels=c["num_mels"], frame_length=c["win_length"], frame_shift=c["hop_length"],
                lfr_m=c["lfr_m"], lfr_n=c["lfr_n"], upscale_samples=True, apply_cmvn=True, **cmvn)


def features(audio, c, cmvn):
    settings = frontend_settings(c, cmvn)
    f64 = frontend_goldens.fbank_reference(audio, settings, np.float64)
    f32 = frontend_goldens.fbank_reference(audio, settings, np.float32)
    # What kaldi's own triangles (straight in mel) would give instead of ours.
    kaldi_banks = frontend_goldens.hz_linear_mel_banks
    frontend_goldens.hz_linear_mel_banks = kaldi.get_mel_banks
    try:
        own = frontend_goldens.fbank_reference(audio, settings, np.float64)
    finally:
        frontend_goldens.hz_linear_mel_banks = kaldi_banks
    print(f"kaldi's own mel triangles move the features by up to {np.abs(own - f64).max():.3g}", flush=True)
    return f64, f32


def prefix_rows():
    special = converter.SPECIAL_DEFAULTS
    return torch.tensor([special["lang_auto"], EVENT_ROW, EMOTION_ROW, special["withitn"]])


def run(encoder, heads, feats, rows, dtype):
    encoder, heads = encoder.to(dtype), heads.to(dtype)
    x = torch.from_numpy(np.asarray(feats)).to(dtype)
    with torch.no_grad():
        x = torch.cat([heads["embed"](rows), x], dim=0)[None]
        mask = torch.ones(x.shape[:2], dtype=torch.long)
        hidden = encoder(input_features=x, input_features_mask=mask).last_hidden_state[0]
        log_probs = torch.log_softmax(heads["ctc_lo"](hidden), dim=-1)
    return {"encoder": hidden.double().numpy(), "logits": log_probs.double().numpy()}


def generate(case, stamp):
    folder = common.cache_dir("sensevoice") / case
    folder.mkdir(parents=True, exist_ok=True)
    c = CASES[case]
    torch.set_num_threads(8)
    audio = common.speech(folder / "audio.wav", 30)
    encoder, heads = build(case)
    cmvn = cmvn_of(audio, c)
    state = state_of(encoder, heads)
    config = dict(c, cmvn_shift=cmvn["cmvn_shift"].tolist(), cmvn_scale=cmvn["cmvn_scale"].tolist())
    vocab = pieces(c["vocab_size"])
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(state, config, vocab, str(path), file_type.lower(), variant=f"real-geometry-{case}")
    weights = common.stored_weights(state, files, lambda k: gguf_name(k, c), lambda k: qkv_part(k, c))
    f64, f32 = features(audio, c, cmvn)
    golden = common.Golden(folder / "golden.gguf", f"sensevoice-{case}-real-geometry")
    golden.features(f64, f32)
    rows = prefix_rows()
    encoder_keys = set(encoder.state_dict())

    def load(rounded):
        encoder.load_state_dict({k: v for k, v in rounded.items() if k in encoder_keys})
        heads["embed"].weight.data.copy_(rounded["embed.weight"])
        heads["ctc_lo"].weight.data.copy_(rounded["ctc.ctc_lo.weight"])
        heads["ctc_lo"].bias.data.copy_(rounded["ctc.ctc_lo.bias"])

    common.ctc_goldens(golden, weights, load, lambda dtype: run(encoder, heads, f64, rows, dtype), case, 0)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    common.run_cases(argv, "sensevoice", CASES, generate, [__file__, converter.__file__, parakeet_reference.__file__, frontend_goldens.__file__], SEED)


if __name__ == "__main__":
    main(sys.argv[1:])
