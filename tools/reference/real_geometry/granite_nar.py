"""Granite Speech NAR at the granite-speech-4.1-2b geometry, against transformers' Granite Speech parts.

    tools/reference/.venv/bin/python tools/reference/real_geometry/granite_nar.py [CASE ...]

transformers 5.23 has no class for the whole model, so the reference is tools/reference/
granite_speech_nar_reference.py's composition with maker parts wherever one exists:
- features: transformers' GraniteSpeechFeatureExtractor (float32 its own code; float64 the same code with its
  spectrogram in float64 on the float64 samples, as granite5_ctc.py does);
- encoder: transformers' GraniteSpeechPlusCTCEncoder with cat_hidden_layers [4], which concatenates the
  fourth block's output to the last as the projector reads them (layer_indices [4, -1]); the mid-stack
  character-CTC logits taken from its own `out` layer;
- decoder: transformers' GraniteForCausalLM (tied head) on `inputs_embeds` with an all-zero mask.
Our composition still: the BPE-CTC head (a Linear on the last block), the windowed Q-Former projector
(plain PyTorch in granite_speech_nar_reference.py: no maker class has its layer norms, averaged-frame
queries and window positions), the pooled hypothesis, the text slots and the collapse.

Geometry: the encoder of GraniteSpeechPlusEncoderConfig's defaults (the 4.1 2B models': 160 stacked inputs
of 80 mel bands, 10 blocks 1024 wide, 8 heads of 128, feed-forward 4096, context 200, Shaw positions to 512,
kernel 15, 42 characters), all 10 blocks; a 49161-class BPE-CTC head (blank 0) pooled over 4 frames; the
projector 1024 wide, 16 heads of 64, MLP ratio 4, 2 blocks, windows of 15 frames at rate 5; the decoder
Granite 2B's widths (2048, 32 query and 8 key/value heads of 64, SwiGLU 8192, 4096 positions, multipliers
12 / 1/64 / 0.22 / 8) with 49160 pieces, 2 of its 40 layers. The decoder widths and the BPE pool window are
those bench/granite_speech_nar_vs_composition.py recalls; no published file was at hand.

Weights: parakeet_reference.randomise (uniform at the fan-in scale, batch-norm statistics random) for the
encoder, head and projector; qwen_decoder.randomise for the decoder, its tied embedding at 0.5 (logits of
rms about 3 after the scaling by 1/8). The blank's bias is set so that a quarter of the pooled windows name a
piece, about the three pieces a second of speech.

Cases: 30s, and 60s (the clip twice: 600 audio tokens and about 375 text slots). The decoder's 4096 positions
would take about 240 s, whose float64 run (the BPE logits of every frame, the decoder's eager attention) does
not fit the 7 GB a generation may take.

Golden entries (common.py): features [T, 160], and per file type encoder (the last block [T, 1024]),
ctc_logits (the character CTC [T, 42]), proj (the projector's every window token [n, 2048]), logits (the
decoder's text-slot rows [slots, 49160]), tokens and margins (each slot's argmax and top-two margin),
text_bytes / piece_bytes / text_margins (the collapsed ids' text; an id's margin is the least of the slot
rows up to its own), "hypothesis" and "hypothesis_margins" (the pooled scores' top-two margin per window), "windows.spread" and
"windows.shift" (of the pooled scores, as for the quantities); "encoder_layers" and "vocab_size".
Both precisions decode the float64 run's hypothesis.
"""

import sys

import numpy as np
import torch
from torch import nn
from transformers import GraniteConfig, GraniteForCausalLM, GraniteSpeechFeatureExtractor
from transformers.models.granite_speech_plus.configuration_granite_speech_plus import GraniteSpeechPlusEncoderConfig
from transformers.models.granite_speech_plus.modeling_granite_speech_plus import GraniteSpeechPlusCTCEncoder

import common
import granite5_ctc  # the float64 spectrogram
import qwen_decoder

import granite_speech_nar as converter  # noqa: E402  (tools/convert)
import granite_speech_nar_reference as composition  # noqa: E402  (tools/reference)
import parakeet_reference  # noqa: E402

FAMILY = "granite_nar"
SEED = 41
CASES = {"30s": 30, "60s": 60}
VOCAB = 49160
BOS, EOS = 1, 2
POOL = 4
WINDOW, RATE = 15, 5
LAYER_INDICES = [4, -1]
NON_BLANK_SHARE = 0.25
ENCODER = dict(dropout=0.0, cat_hidden_layers=[4])
PROJECTOR = dict(num_layers=2, hidden_size=1024, mlp_ratio=4, num_heads=16, encoder_dim=1024, layer_norm_eps=1e-6)
TEXT = dict(vocab_size=VOCAB, hidden_size=2048, intermediate_size=8192, num_hidden_layers=2, num_attention_heads=32,
            num_key_value_heads=8, max_position_embeddings=4096, rms_norm_eps=1e-5, embedding_multiplier=12.0,
            attention_multiplier=0.015625, residual_multiplier=0.22, logits_scaling=8.0, tie_word_embeddings=True,
            bos_token_id=BOS, eos_token_id=EOS, pad_token_id=0)
PIECES = ["<pad>", "<s>", "</s>"] + [f"\u2581w{i}" for i in range(3, VOCAB)]


class Model(nn.Module):
    """The parts under the names the converter reads."""

    def __init__(self):
        super().__init__()
        config = GraniteSpeechPlusEncoderConfig(**ENCODER)
        self.encoder = GraniteSpeechPlusCTCEncoder(config)
        self.bpe_head = nn.Linear(config.hidden_dim, VOCAB + 1)
        self.projector = composition.Projector(PROJECTOR, len(LAYER_INDICES), TEXT["hidden_size"], WINDOW, RATE)
        text = GraniteConfig(**TEXT)
        text._attn_implementation = "eager"
        self.language_model = GraniteForCausalLM(text)


def converter_config(model):
    return dict(encoder_config=model.encoder.config.to_dict(), projector_config=PROJECTOR, text_config=TEXT,
                layer_indices=LAYER_INDICES, window_size=WINDOW, downsample_rate=RATE, bpe_pool_window=POOL,
                bpe_blank_id=0)


def build(blank=0.0):
    torch.manual_seed(SEED)
    model = Model().eval()
    g = torch.Generator().manual_seed(SEED)
    for part in (model.encoder, model.bpe_head, model.projector):
        parakeet_reference.randomise(part, g)
    lm = model.language_model
    qwen_decoder.randomise(lm, SEED)
    with torch.no_grad():
        lm.model.embed_tokens.weight.copy_(torch.randn(lm.model.embed_tokens.weight.shape, generator=g) * 0.5)
    lm.tie_weights()
    with torch.no_grad():
        model.bpe_head.bias[0] = blank
    return model


def features(audio):
    """The extractor's stacked log-mel [T, 160]: float64 and float32, and the filterbank."""
    fe = GraniteSpeechFeatureExtractor()
    f32 = fe(audio)["input_features"][0]
    spectrogram = fe.mel_filters
    fe.mel_filters = granite5_ctc._Float64Spectrogram(spectrogram, torch.from_numpy(audio).double()[None])
    try:
        f64 = fe(audio)["input_features"][0]
    finally:
        fe.mel_filters = spectrogram
    assert f64.dtype == torch.float64, f64.dtype
    return f64.numpy(), f32.double().numpy(), spectrogram.mel_scale.fb.numpy()


def encode(model, x, dtype):
    """The maker's encoder: the concatenated layers, the last block, the character CTC logits; and the
    BPE-CTC logits of the last block."""
    mid = []
    hook = model.encoder.out.register_forward_hook(lambda module, args, out: mid.append(out))
    try:
        with torch.no_grad():
            cat = model.encoder(torch.from_numpy(x).to(dtype)[None]).last_hidden_state[0]
    finally:
        hook.remove()
    last = cat[:, -model.encoder.config.hidden_dim:]
    with torch.no_grad():
        bpe = model.bpe_head(last)
    return cat, last, mid[0][0], bpe


def pooled_scores(importance, logits):
    """Per window of POOL frames the importance-weighted BPE scores (as composition.hypothesis pools them)."""
    rows = []
    for start in range(0, len(logits), POOL):
        imp = importance[start:start + POOL]
        total = np.float32(imp.sum())
        rows.append(((imp / total)[:, None] * logits[start:start + POOL]).sum(0) if total > 1e-9 else None)
    return rows


def blank_bias(model, x):
    """The blank bias at which NON_BLANK_SHARE of the pooled windows pick a piece."""
    with torch.no_grad():
        model.bpe_head.bias[0] = 0.0
    _, _, mid, bpe = encode(model, x, torch.float32)
    importance = (1.0 - torch.softmax(mid, -1)[:, 0]).numpy()
    gaps = [r[1:].max() - r[0] for r in pooled_scores(importance, bpe.numpy()) if r is not None]
    return float(np.quantile(gaps, 1.0 - NON_BLANK_SHARE))


def run(model, x, dtype, hyp=None):
    """Everything the golden holds, in `dtype`; the hypothesis is this run's unless given."""
    model.to(dtype)
    cat, last, mid, bpe = encode(model, x, dtype)
    importance = (1.0 - torch.softmax(mid, -1)[:, 0]).numpy()
    windows = pooled_scores(importance, bpe.numpy())
    if hyp is None:
        hyp = composition.hypothesis(importance, bpe.numpy(), POOL, 0)
    with torch.no_grad():
        proj = model.projector(cat)
        n_audio = min(proj.shape[0], x.shape[0] // RATE)
        slot_ids = composition.slots(hyp, EOS)
        lm = model.language_model
        embeds = torch.cat([proj[:n_audio] / TEXT["embedding_multiplier"],
                            lm.model.embed_tokens(torch.tensor(slot_ids)).to(dtype)], 0)
        n = embeds.shape[0]
        logits = lm(inputs_embeds=embeds[None], attention_mask=torch.zeros(1, 1, n, n, dtype=dtype)).logits[0, n_audio:]
    scores = np.stack([w if w is not None else np.zeros(bpe.shape[1]) for w in windows]).astype(np.float32)
    return dict(encoder=last, ctc_logits=mid, proj=proj, logits=logits, hyp=hyp, slots=slot_ids, scores=scores,
                windows=[common.top_two_margins(w[None])[0] if w is not None else 0.0 for w in windows])


def text_entries(golden, file_type, logits):
    """The collapsed ids' text, each id's share of it and its margin (the least of the rows up to its own)."""
    rows = np.asarray(logits, dtype=np.float64)
    margins = common.top_two_margins(rows)
    ids, shares, least, prev = [], [], [], -1
    for k, row in enumerate(rows):
        c = int(np.argmax(row))
        if c != EOS and c != prev:
            ids.append(c)
            least.append(float(margins[:k + 1].min()))
        prev = c
    pieces = [PIECES[i].replace("\u2581", " ").encode() for i in ids]
    golden.writer.tensor(f"{file_type}.text_bytes", np.frombuffer(b"".join(pieces), dtype=np.uint8))
    golden.writer.tensor(f"{file_type}.piece_bytes", np.array([len(p) for p in pieces], dtype=np.int32))
    golden.writer.tensor(f"{file_type}.text_margins", np.array(least, dtype=np.float64))
    return ids


def generate(case, stamp):
    torch.set_num_threads(8)
    folder = common.cache_dir(FAMILY) / case
    folder.mkdir(parents=True, exist_ok=True)
    audio = qwen_decoder.case_speech(folder, CASES[case])
    model = build()
    f64, f32, mel_filters = features(audio)
    bias = blank_bias(model, f32.astype(np.float32))
    with torch.no_grad():
        model.bpe_head.bias[0] = bias
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), converter_config(model), str(path), PIECES, BOS, EOS,
                          mel_filters=mel_filters, weight_type=file_type.lower(), variant="granite-nar-geometry")
    names = converter.NameMap(converter.RULES, converter.IGNORED).target
    golden = common.Golden(folder / "golden.gguf", f"{FAMILY}-real-geometry")
    golden.features(f64, f32)
    golden.writer.i32("encoder_layers", model.encoder.config.num_layers)
    golden.writer.i32("vocab_size", VOCAB)
    for file_type in common.FILE_TYPES:
        model.to(torch.float32)
        common.load_stored(model, None, files, names, file_type)
        wide = run(model, f64, torch.float64)
        narrow = run(model, f64, torch.float32, wide["hyp"])
        spread = np.abs(narrow.pop("scores").astype(np.float64) - wide["scores"]).max()
        if file_type == "F32":
            hyp32 = wide["hyp"]
        for q in ("encoder", "ctc_logits", "proj"):
            golden.quantity(file_type, q, wide[q].double().numpy(), narrow[q].double().numpy())
        logits = (wide["logits"].double().numpy(), narrow["logits"].double().numpy())
        if file_type == "F32":
            golden.quantity(file_type, "logits", *logits)
        else:
            # The rounded weights may pick another hypothesis: the shift is then measured against the F32
            # weights decoding this one.
            base = golden.f64["F32.logits"]
            if wide["hyp"] != hyp32:
                model = build(bias)  # the F32 file's weights, which load_stored checks against
                base = run(model, f64, torch.float64, wide["hyp"])["logits"].double().numpy()
                print(f"{case} {file_type}: hypothesis differs from F32's", flush=True)
            key = f"{file_type}.logits"
            golden.writer.tensor(key, logits[0])
            golden._spread(key, *logits, base)
        argmax, margins = common.frame_argmax(wide["logits"].double().numpy())
        golden.tokens(file_type, argmax, margins)
        ids = text_entries(golden, file_type, wide["logits"].double().numpy())
        if file_type == "F32":
            scores32 = wide["scores"]
        # The pooled scores' spread and shift, for the margin a window's decision needs.
        golden.writer.tensor(f"{file_type}.windows.spread", np.array([spread]))
        golden.writer.tensor(f"{file_type}.windows.shift",
                             np.array([np.abs(wide.pop("scores").astype(np.float64) - scores32).max()]))
        golden.writer.tensor(f"{file_type}.hypothesis", np.array(wide["hyp"], dtype=np.int32))
        golden.writer.tensor(f"{file_type}.hypothesis_margins", np.array(wide["windows"], dtype=np.float64))
        common.activation_norms(f"{case} {file_type}", encoder=wide["encoder"], proj=wide["proj"],
                                logits=wide["logits"])
        print(f"{case} {file_type}: T {f64.shape[0]}, hypothesis {len(wide['hyp'])} of {len(wide['windows'])} "
              f"windows (least window margin {min(wide['windows']):.3g}), {len(wide['slots'])} slots, "
              f"{len(ids)} ids, least slot margin {min(margins):.3g}", flush=True)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    sources = [__file__, converter.__file__, composition.__file__, parakeet_reference.__file__,
               qwen_decoder.__file__, granite5_ctc.__file__]
    common.run_cases(argv, FAMILY, CASES, generate, sources, SEED)


if __name__ == "__main__":
    main(sys.argv[1:])
