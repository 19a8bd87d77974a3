"""Parakeet reference: tiny model files converted from transformers' Parakeet classes and their outputs.

Writes, under speech/tests/golden/:
  parakeet_tdt.gguf, parakeet_rnnt.gguf, parakeet_ctc.gguf  ParakeetForTDT, ParakeetForRNNT and ParakeetForCTC
                                                              with random weights (one shared encoder),
                                                              converted by tools/convert/parakeet.py
  parakeet_tdt_q8_0.gguf                                      the TDT model converted with --type q8_0
  parakeet_reference.gguf                                     the espeak-ng speech of the run tests through
                                                              ParakeetFeatureExtractor (mel), ParakeetEncoder
                                                              (enc), and each head's greedy tokens from the
                                                              classes' own generate(): id, frame, duration and
                                                              the confidence of the step's logits

With --real-width DIR the same files are written to DIR (not committed) for a model of real width and two
layers (d_model 1024, 8 heads, 128 mel bands, predictor 640), without the heads-on-frames outputs; point
PARAKEET_REFERENCE_DIR at DIR to run the encoder and speech tests of ParakeetReference against them.

The models run in float64. Where the classes and our model files differ, the script states it and makes
the classes match the file:
  - the transducer's start input is a zero vector in our decoder; transformers embeds the blank there, so
    the blank row of the embedding is zeroed (as NeMo's padding index keeps it in real checkpoints);
  - our TDT decoder forces a frame advance after max_symbols zero-duration tokens at one frame, transformers'
    TDT generate has no such limit: the script refuses weights whose reference output reaches it;
  - transformers' TDT generate() picks the step's token as the argmax over the token and the duration
    logits together (a duration logit above every token logit gives an id past the vocabulary); ours takes
    the token from the token logits alone, so generate() gets a logits processor that hides the duration
    logits from the token choice (its durations still come from the unprocessed logits);
  - the feature extractor gives floor(n / hop) + 1 frames, the last one zeroed, and an attention mask that
    treats that frame as padding; our offline run encodes every frame without a length mask, so the
    classes get the features without the mask;
  - with an attention mask transformers' attention gives NaN in float64 (the masked scores overflow), so
    the padded-and-masked reference of the length-masking test runs in float32;
  - transformers has no confidence: the one stored is computed here from the reference logits of each
    emitting step (entropy confidence for the transducers, the token's probability for CTC).
"""

import copy
import math
import os
import sys

import numpy as np
import soundfile
import torch
from transformers import (LogitsProcessor, LogitsProcessorList, ParakeetCTCConfig, ParakeetFeatureExtractor, ParakeetForCTC, ParakeetForRNNT,
                          ParakeetForTDT, ParakeetRNNTConfig, ParakeetTDTConfig)
from transformers.models.parakeet.generation_parakeet import ParakeetRNNTDecoderCache
from transformers.models.parakeet.modeling_parakeet import ParakeetEncoderModelOutput

from golden_gguf import GoldenWriter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import parakeet as converter  # noqa: E402

GOLDEN = os.path.join(ROOT, "speech", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
PIECES = ["<unk>", "\u2581the", "\u2581qu", "ick", "\u2581fox", "s", "<en-US>", "\u2581a", "b", "\u2581brown"]
V = len(PIECES) + 1  # classes with the blank last
BLANK = V - 1
DURATIONS = [0, 1, 2, 3, 4]
MAX_SYMBOLS = 10
N_MELS = 16
ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64, conv_kernel_size=5,
               subsampling_conv_channels=8, num_mel_bins=N_MELS, scale_input=True, dropout=0.0,
               dropout_positions=0.0, layerdrop=0.0, activation_dropout=0.0, attention_dropout=0.0)
DECODER = dict(vocab_size=V, decoder_hidden_size=16, num_decoder_layers=2, blank_token_id=BLANK, pad_token_id=BLANK,
               max_symbols_per_step=MAX_SYMBOLS, hidden_act="relu")


def randomise(model, generator):
    """Weights of a size that keeps activations near unit scale, so greedy decisions are not near ties."""
    def uniform(t, lo, hi):
        t.copy_(torch.rand(t.shape, generator=generator, dtype=t.dtype) * (hi - lo) + lo)

    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith(("bias_u", "bias_v")):
                uniform(p, -0.3, 0.3)
            elif p.ndim >= 2:
                fan_in = p[0].numel()
                a = math.sqrt(3.0 / fan_in)
                uniform(p, -a, a)
            elif "norm" in name and name.endswith("weight"):
                uniform(p, 0.8, 1.2)
            else:
                uniform(p, -0.1, 0.1)
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                uniform(b, -0.2, 0.2)
            elif name.endswith("running_var"):
                uniform(b, 0.5, 1.5)


SEED = 20261217
ENCODER_GAIN = 3.0
BLANK_BIAS = 1.0


def build_models(seed=SEED):
    g = torch.Generator().manual_seed(seed)
    common = dict(encoder_config=ENCODER, **DECODER)
    tdt = ParakeetForTDT(ParakeetTDTConfig(durations=DURATIONS, **common))
    rnnt = ParakeetForRNNT(ParakeetRNNTConfig(**common))
    ctc = ParakeetForCTC(ParakeetCTCConfig(encoder_config=ENCODER, vocab_size=V, pad_token_id=BLANK))
    for m in (tdt, rnnt, ctc):
        m.config._attn_implementation = "eager"
        randomise(m, g)
        m.double().eval()
        m.generation_config.decoder_start_token_id = BLANK
    shared = tdt.encoder.state_dict()
    rnnt.encoder.load_state_dict(shared)
    ctc.encoder.load_state_dict(shared)
    with torch.no_grad():
        for m in (tdt, rnnt):
            m.decoder.embedding.weight[BLANK].zero_()
            m.encoder_projector.weight.mul_(ENCODER_GAIN)  # the frames, not the predictor, decide most steps
            m.joint.head.bias[BLANK] += BLANK_BIAS  # and most frames emit nothing, as in speech
    return {"tdt": tdt, "rnnt": rnnt, "ctc": ctc}


def entropy_confidence(logits):
    x = logits.astype(np.float64)
    p = np.exp(x - x.max())
    p /= p.sum()
    h = -(p * np.log(p + 1e-10)).sum()
    return 1.0 - h / math.log(len(x))


class TokenLogitsOnly(LogitsProcessor):
    def __call__(self, input_ids, scores):
        scores = scores.clone()
        scores[:, V:] = -math.inf
        return scores


def with_frames(model, frames):
    """The model with its encoder output replaced by `frames` [T, d], so generate() decodes given frames."""
    def audio_features(**_):
        last = frames[None]
        return ParakeetEncoderModelOutput(last_hidden_state=last, pooler_output=model.encoder_projector(last))
    model.get_audio_features = audio_features
    return model


def transducer_tokens(model, features, tdt):
    """generate()'s steps, replayed through the model's forward to read each step's logits."""
    out = model.generate(input_features=features, logits_processor=LogitsProcessorList([TokenLogitsOnly()]))
    steps = out.sequences[0].tolist()
    advances = out.durations[0].tolist()
    pooler = model.get_audio_features(input_features=features).pooler_output
    cache = ParakeetRNNTDecoderCache(model.config)
    tokens, margins, t, run = [], [], 0, 0
    for i in range(1, len(steps)):
        step = model(encoder_outputs=ParakeetEncoderModelOutput(pooler_output=pooler[:, t : t + 1]),
                     decoder_input_ids=torch.tensor([[steps[i - 1]]]), decoder_cache=cache)
        logits = step.logits[0, -1].numpy()
        k = int(np.argmax(logits[:V]))
        assert k == steps[i], (i, k, steps[i])
        top = np.sort(logits[:V])
        margins.append(top[-1] - top[-2])
        if tdt:
            dur_logits = logits[V:]
            top = np.sort(dur_logits)
            margins.append(top[-1] - top[-2])
            dur = DURATIONS[int(np.argmax(dur_logits))]
        else:
            dur = 1
        if k != BLANK:
            tokens.append((k, t, dur, entropy_confidence(logits[:V])))
            run = run + 1 if advances[i] == 0 else 0
            if tdt and run >= MAX_SYMBOLS:
                raise SystemExit("the reference reached our TDT per-frame symbol limit; choose other weights")
        t += advances[i]
    return tokens, min(margins)


def ctc_tokens(model, features, frames=None):
    if frames is None:
        sequence = model.generate(input_features=features)[0].tolist()
        logits = model(input_features=features).logits[0]
    else:  # the head alone on given frames
        logits = model.ctc_head(frames[None])[0]
        sequence = logits.argmax(dim=-1).tolist()
    logp = torch.log_softmax(logits, dim=-1).numpy()
    top = np.sort(logits.numpy(), axis=-1)
    tokens, prev = [], -1
    for j, k in enumerate(sequence):
        if k != prev and k != BLANK:
            tokens.append((k, j, 1, float(np.exp(logp[j, k]))))
        prev = k
    return tokens, float((top[:, -1] - top[:, -2]).min())


def padded_tokens(model, extractor, audio, short):
    """TDT tokens of `audio[:short]` zero-padded to the length of `audio` with its attention mask, as the
    shorter utterance of a padded batch is decoded. In float32: with a mask, transformers' float64
    attention fills the padded rows with NaN (its masked scores overflow to -inf)."""
    model = copy.deepcopy(model).float()
    f = extractor(audio[:short], sampling_rate=16000, return_tensors="pt", padding="max_length",
                  max_length=len(audio))
    out = model.generate(input_features=f.input_features, attention_mask=f.attention_mask,
                         logits_processor=LogitsProcessorList([TokenLogitsOnly()]))
    steps, advances = out.sequences[0].tolist(), out.durations[0].tolist()
    tokens, t = [], 0
    for k, advance in zip(steps[1:], advances[1:]):
        if k != BLANK:
            tokens.append((k, t, advance))
        t += advance
    return tokens


def decode(head, model, features, frames=None):
    if head == "ctc":
        return ctc_tokens(model, features, frames)
    return transducer_tokens(model, features, head == "tdt")


WIDE = False


def real_width(out_dir):
    global GOLDEN, WIDE
    WIDE = True
    GOLDEN = out_dir
    os.makedirs(out_dir, exist_ok=True)
    ENCODER.update(hidden_size=1024, num_attention_heads=8, intermediate_size=4096, conv_kernel_size=9,
                   subsampling_conv_channels=256, num_mel_bins=128)
    DECODER.update(decoder_hidden_size=640)


def main():
    global N_MELS
    wide = len(sys.argv) == 3 and sys.argv[1] == "--real-width"
    if wide:
        real_width(sys.argv[2])
        N_MELS = ENCODER["num_mel_bins"]
    # One thread keeps the committed files identical from run to run.
    torch.set_num_threads(4 if wide else 1)
    models = build_models(SEED)
    audio, rate = soundfile.read(AUDIO, dtype="float32")
    assert rate == 16000
    extractor = ParakeetFeatureExtractor(feature_size=N_MELS)
    f = extractor(audio, sampling_rate=rate, return_tensors="pt")
    # All frames, the last (zeroed) one too, and no attention mask: our offline run encodes them so.
    features = f.input_features.double()

    # Random frames vary more than this tiny random encoder's output does: the heads alone are checked on them.
    frames = torch.randn(40, ENCODER["hidden_size"], generator=torch.Generator().manual_seed(SEED), dtype=torch.float64)
    out = GoldenWriter(os.path.join(GOLDEN, "parakeet_reference.gguf"), "parakeet")
    out.tensor("mel", features[0].T.contiguous())  # ggml [T, n_mels]
    out.tensor("frames", frames)
    with torch.no_grad():
        enc = models["tdt"].encoder(input_features=features).last_hidden_state[0]
        out.tensor("enc", enc)
        if not WIDE:
            # Length masking: a shorter utterance padded to the length of the whole speech and masked.
            short = len(audio) * 3 // 5
            masked = padded_tokens(models["tdt"], extractor, audio, short)
            out.i32("masked.samples", short)
            out.tensor("tdt.masked.tokens", np.array([list(r) for r in masked], dtype=np.int32).reshape(-1, 3))
            print("tdt.masked:", len(masked), "tokens:", masked)
        for head, model in models.items():
            converter.convert(model.state_dict(), model.config.to_dict(),
                              os.path.join(GOLDEN, f"parakeet_{head}.gguf"), pieces=PIECES,
                              variant=f"reference-{head}")
            if head == "tdt":
                converter.convert(model.state_dict(), model.config.to_dict(),
                                  os.path.join(GOLDEN, "parakeet_tdt_q8_0.gguf"), "q8_0", pieces=PIECES,
                                  variant="reference-tdt-q8_0")
            # Speech through the whole model, then the head alone on the random frames.
            runs = [("speech", lambda: decode(head, model, features))]
            if not WIDE:  # the wide model is checked on speech only (encoder and whole run)
                runs.append(("frames", lambda: decode(head, with_frames(model, frames), features, frames)))
            for name, run in runs:
                tokens, margin = run()
                key = f"{head}.{name}"
                out.tensor(f"{key}.tokens", np.array([[k, t, d] for k, t, d, _ in tokens], dtype=np.int32).reshape(-1, 3))
                out.tensor(f"{key}.confidence", np.array([c for *_, c in tokens], dtype=np.float32))
                print(f"{key}: {len(tokens)} tokens, smallest decision margin {margin:.3g}:",
                      [(k, t, d) for k, t, d, _ in tokens])
    out.close()


if __name__ == "__main__":
    main()
