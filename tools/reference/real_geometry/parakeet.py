"""Parakeet TDT at the 0.6B geometry, against transformers' ParakeetForTDT and ParakeetFeatureExtractor.

    parakeet.py [CASE ...]      # default: every case; writes <cache>/parakeet/<case>/

Case `tdt-0.6b`: 1024 wide, 8 heads of 128, feed-forward 4096, kernel 9, 256 subsampling channels, 128 mel
bands, 8192 pieces and the blank, predictor and joint 640 wide with 2 LSTM layers, durations 0-4, as
parakeet-tdt-0.6b-v3; 4 of its 24 blocks. Weights as tools/reference/parakeet_reference.py draws them
(uniform at the fan-in scale, batch-norm statistics random), with the blank's embedding row zeroed (our
predictor starts from a zero input, as NeMo's padding row keeps it).

Per file type: the extractor's features of 30 s of espeak-ng speech (both runs of nemo_features.py), the
encoder output, the joint's first row (frame 0, start state; as log-softmax over the whole row, as our dump
holds it) and generate()'s greedy tokens, each with the smallest top-two margin of the token and duration
decisions up to it. generate() takes the token from the token logits alone (as our decoder does; see
parakeet_reference.py). The encoder is given every frame without a mask, as our offline run encodes them.
"""

import sys

import numpy as np
import torch
from transformers import LogitsProcessor, LogitsProcessorList, ParakeetForTDT, ParakeetTDTConfig
from transformers.models.parakeet.generation_parakeet import ParakeetRNNTDecoderCache
from transformers.models.parakeet.modeling_parakeet import ParakeetEncoderModelOutput

import common
import nemo_features

import parakeet as converter  # noqa: E402  (tools/convert, on the path through common)
import parakeet_reference  # noqa: E402

SEED = 2027
DURATIONS = [0, 1, 2, 3, 4]
CASES = {
    "tdt-0.6b": dict(encoder=dict(hidden_size=1024, num_hidden_layers=4, num_attention_heads=8,
                                  intermediate_size=4096, conv_kernel_size=9, subsampling_conv_channels=256,
                                  num_mel_bins=128, scale_input=True, dropout=0.0, dropout_positions=0.0,
                                  layerdrop=0.0, activation_dropout=0.0, attention_dropout=0.0),
                     pieces=8192, predictor=640, predictor_layers=2),
}


def build(case):
    c = CASES[case]
    blank = c["pieces"]
    config = ParakeetTDTConfig(encoder_config=c["encoder"], vocab_size=blank + 1, decoder_hidden_size=c["predictor"],
                               num_decoder_layers=c["predictor_layers"], blank_token_id=blank, pad_token_id=blank,
                               max_symbols_per_step=10, hidden_act="relu", durations=DURATIONS)
    model = ParakeetForTDT(config)
    model.config._attn_implementation = "eager"
    parakeet_reference.randomise(model, torch.Generator().manual_seed(SEED))
    with torch.no_grad():
        model.decoder.embedding.weight[blank].zero_()
    model.generation_config.decoder_start_token_id = blank
    return model.eval()


def gguf_name(key, config):
    rules = converter.ENCODER_RULES + converter.TRANSDUCER_RULES
    return converter.NameMap(rules, converter.IGNORED).target(key)


class TokenLogitsOnly(LogitsProcessor):
    def __init__(self, classes):
        self.classes = classes

    def __call__(self, input_ids, scores):
        scores = scores.clone()
        scores[:, self.classes:] = -float("inf")
        return scores


def margin(values):
    top = np.sort(values)
    return float(top[-1] - top[-2])


def run(model, mel, dtype):
    model = model.to(dtype)
    classes = model.config.vocab_size
    blank = classes - 1
    with torch.no_grad():
        x = torch.from_numpy(mel).to(dtype)[None]
        enc = model.encoder(input_features=x).last_hidden_state
        pooler = model.encoder_projector(enc)
        first = model(encoder_outputs=ParakeetEncoderModelOutput(pooler_output=pooler[:, :1]),
                      decoder_input_ids=torch.tensor([[blank]]),
                      decoder_cache=ParakeetRNNTDecoderCache(model.config)).logits[0, -1]
        out = model.generate(input_features=x, logits_processor=LogitsProcessorList([TokenLogitsOnly(classes)]))
        steps, advances = out.sequences[0].tolist(), out.durations[0].tolist()
        # Replayed step by step for each decision's logits.
        cache = ParakeetRNNTDecoderCache(model.config)
        tokens, margins, least, t = [], [], float("inf"), 0
        for i in range(1, len(steps)):
            step = model(encoder_outputs=ParakeetEncoderModelOutput(pooler_output=pooler[:, t:t + 1]),
                         decoder_input_ids=torch.tensor([[steps[i - 1]]]), decoder_cache=cache)
            logits = step.logits[0, -1].double().numpy()
            assert int(np.argmax(logits[:classes])) == steps[i], i
            least = min(least, margin(logits[:classes]), margin(logits[classes:]))
            if steps[i] != blank:
                tokens.append(steps[i])
                margins.append(least)
            t += advances[i]
    # The library dumps the row as log-probabilities over its token and duration outputs together.
    first = torch.log_softmax(first.double(), dim=-1) if dtype == torch.float64 else torch.log_softmax(first, -1)
    return {"encoder": enc[0].double().numpy(), "logits": first.double().numpy()}, tokens, margins


def generate(case, stamp):
    folder = common.cache_dir("parakeet") / case
    folder.mkdir(parents=True, exist_ok=True)
    c = CASES[case]
    torch.set_num_threads(8)
    audio = common.speech(folder / "audio.wav", 30)
    model = build(case)
    pieces = ["<unk>"] + [f"\u2581p{i}" for i in range(1, c["pieces"])]
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), model.config.to_dict(), str(path), file_type.lower(), pieces=pieces,
                          variant=f"real-geometry-{case}")
    weights = common.stored_weights(model.state_dict(), files, lambda k: gguf_name(k, model.config))

    f64, f32 = nemo_features.features(audio, c["encoder"]["num_mel_bins"])
    golden = common.Golden(folder / "golden.gguf", f"parakeet-{case}-real-geometry")
    golden.features(f64, f32)
    for file_type in common.FILE_TYPES:
        model.load_state_dict(weights[file_type])
        ref, tokens, margins = run(model, f64, torch.float64)
        low, _, _ = run(model, f64, torch.float32)
        for name in ("encoder", "logits"):
            golden.quantity(file_type, name, ref[name], low[name])
        golden.tokens(file_type, tokens, margins)
        common.activation_norms(f"{case} {file_type}", features=f64, encoder=ref["encoder"], logits=ref["logits"])
        print(f"{case} {file_type}: {len(tokens)} tokens, least margin {min(margins) if margins else 0:.3g}",
              flush=True)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    for case in argv or list(CASES):
        if case not in CASES:
            sys.exit(f"unknown case {case}; cases: {', '.join(CASES)}")
        stamp = common.digest([__file__, common.__file__, nemo_features.__file__, converter.__file__,
                               parakeet_reference.__file__],
                              f"{case} {SEED}")
        if common.is_fresh(common.cache_dir("parakeet") / case, stamp):
            print(f"parakeet {case}: cached")
            continue
        generate(case, stamp)
        print(f"parakeet {case}: written")


if __name__ == "__main__":
    main(sys.argv[1:])
