"""Parakeet's cache-aware stream at the nemotron-speech-streaming-en-0.6b geometry, against transformers'
NemotronAsrStreamingForRNNT streaming generate() on the mel chunks its feature extractor cuts from raw audio.

    parakeet_stream.py [CASE ...]   # default: every case; writes <cache>/parakeet_stream/<case>/

Case `nemotron-0.6b`: the configuration's defaults, which are the released model's: 80 mel bands, 1024
wide, 8 heads of 128, feed-forward 4096, kernel 9, causal subsampling by 8 with 256 channels, attention
70 frames back, 1024 pieces and the blank, predictor and joint 640 wide with 2 LSTM layers; the look-ahead
menu 13, 6, 1, 0 of the released model; 4 of its 24 blocks. Weights as
tools/reference/parakeet_stream_reference.py finishes them (fan-in scale, the frames and the tokens so far
given the gains that make the decisions clear, a blank bias so most frames emit nothing, here raised by
BLANK_EXTRA for the larger vocabulary).

The chunks are cut from raw audio as tools/reference/parakeet_stream_feed_reference.py cuts them, the short
last chunk run as the stream's finalize runs it. Per look-ahead r the audio is 30 s of espeak-ng speech, cut
at r = 0 to a whole last chunk (the class takes no shorter one there). Per file type and r, on the weights
as that file stores them: generate()'s tokens (id, frame, 1) in float64 (`<type>.r<r>.tokens`) and in
float32 on the F32 file (`F32.r<r>.tokens32`, whose agreement with float64 is the reference's own spread),
with the samples of the cut (`r<r>.samples`) and the menu (`menu`). Beside each token list its top-two
margins (`.margins`, `.margins32`): per emitted token the least gap between the joint's two largest logits
over the decisions that led to it (the blanks before it and its own). `<type>.r<r>.logits.spread` and
`.shift` measure the joint's logits along the decisions the runs share: float32 against float64 on the F32
file, and the file's float64 run against the F32 file's.
"""

import sys

import numpy as np
import soundfile
import torch
from transformers import (NemotronAsrStreamingConfig, NemotronAsrStreamingFeatureExtractor,
                          NemotronAsrStreamingForRNNT)

import common

import parakeet as converter  # noqa: E402  (tools/convert, on the path through common)
import parakeet_stream_feed_reference as feed  # noqa: E402
import parakeet_stream_reference as stream  # noqa: E402

SEED = 2053
SECONDS = 30
MENU = [13, 6, 1, 0]
PIECES = 1024
# Over the finishing blank bias: with a thousand pieces against the blank, that bias alone leaves nearly
# every frame emitting up to the symbol cap.
BLANK_EXTRA = 4.5
CASES = {"nemotron-0.6b": dict(num_hidden_layers=4, default_num_lookahead_tokens=MENU[0], dropout=0.0,
                               layerdrop=0.0, activation_dropout=0.0, attention_dropout=0.0)}


def build(case):
    torch.manual_seed(SEED)
    config = NemotronAsrStreamingConfig(encoder_config=CASES[case], vocab_size=PIECES + 1, blank_token_id=PIECES,
                                        pad_token_id=PIECES)
    model = stream.finish(NemotronAsrStreamingForRNNT(config), torch.Generator().manual_seed(SEED), blank=PIECES)
    with torch.no_grad():
        model.joint.head.bias[PIECES] += BLANK_EXTRA
    return model


def gguf_name(key):
    return converter.NameMap(converter.CACHE_AWARE_RULES + converter.TRANSDUCER_RULES, converter.IGNORED).target(key)


def samples_for(r, total, extractor):
    """All of the audio, except at r = 0 where it is cut to end on a whole chunk (and 37 samples)."""
    if r > 0:
        return total
    frames = total // extractor.hop_length
    whole = 1 + 8 * ((frames - 1) // 8)
    return min(total, whole * extractor.hop_length + 37)


def decided(model, chunks, r):
    """generate()'s tokens, each token's margin and the joint's logits of every decision, in order."""
    steps = []  # generate() decides on the last position the joint is given
    hook = model.joint.register_forward_hook(lambda m, i, out: steps.append(out[0, -1].reshape(-1).double().numpy()))
    try:
        tokens = feed.generate(model, chunks, r, True, PIECES)
    finally:
        hook.remove()
    # The joint's first call comes before the first step and decides nothing.
    steps = steps[1:]
    margins, least, emitted = [], float("inf"), []
    for logits in steps:
        least = min(least, float(common.top_two_margins(logits)))
        k = int(np.argmax(logits))
        if k != PIECES:
            emitted.append(k)
            margins.append(least)
            least = float("inf")
    # Steps after the last token only confirm that the frames left emit nothing.
    assert emitted[:len(tokens)] == [t[0] for t in tokens], "the joint's decisions are not generate()'s tokens"
    return tokens, margins[:len(tokens)], steps


def shared_gap(a, b):
    """Largest logit difference over the decisions two runs share before their first different choice."""
    gap = 0.0
    for x, y in zip(a, b):
        gap = max(gap, float(np.abs(x - y).max()))
        if int(np.argmax(x)) != int(np.argmax(y)):
            break
    return gap


def generate(case, stamp):
    folder = common.cache_dir("parakeet_stream") / case
    folder.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(1)  # many small steps: on a busy machine more threads only wait on each other
    common.speech(folder / "audio.wav", SECONDS)
    audio, _ = soundfile.read(str(folder / "audio.wav"), dtype="float32")
    model = build(case)
    config = model.config.to_dict()
    config["lookahead_menu"] = MENU
    pieces = ["<unk>"] + [f"\u2581p{i}" for i in range(1, PIECES)]
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    model.float()  # the F32 file's values; each file type is then read back into the model in place
    for file_type, path in files.items():
        converter.convert(model.state_dict(), config, str(path), file_type.lower(), pieces=pieces,
                          variant=f"real-geometry-{case}")
    extractor = NemotronAsrStreamingFeatureExtractor(feature_size=model.config.encoder_config.num_mel_bins)
    golden = common.Golden(folder / "golden.gguf", f"parakeet_stream-{case}-real-geometry")
    golden.writer.tensor("menu", np.array(MENU, dtype=np.int32))
    chunks = {}
    for r in MENU:
        n = samples_for(r, len(audio), extractor)
        golden.writer.i32(f"r{r}.samples", n)
        chunks[r] = feed.mel_chunks(extractor, audio[:n], r)
        print(f"r={r}: {n} samples, {len(chunks[r])} chunks, last {chunks[r][-1].shape[1]} frames", flush=True)
    base, spreads = {}, {}  # per r: the F32 file's float64 decisions, its float32 / float64 spread
    with torch.no_grad():
        for file_type in common.FILE_TYPES:
            common.load_stored(model, None, files, gguf_name, file_type)
            for r in MENU:
                key = f"{file_type}.r{r}"
                model.to(torch.float64)
                tokens, margins, steps = decided(model, chunks[r], r)
                golden.writer.tensor(f"{key}.tokens", np.array(tokens, dtype=np.int32).reshape(-1, 3))
                golden.writer.tensor(f"{key}.margins", np.array(margins, dtype=np.float64))
                note, shift = "", 0.0
                if file_type == "F32":
                    model.to(torch.float32)
                    tokens32, margins32, steps32 = decided(model, chunks[r], r)
                    model.to(torch.float64)
                    golden.writer.tensor(f"{key}.tokens32", np.array(tokens32, dtype=np.int32).reshape(-1, 3))
                    golden.writer.tensor(f"{key}.margins32", np.array(margins32, dtype=np.float64))
                    base[r], spreads[r] = steps, shared_gap(steps, steps32)
                    note = ", float32 equal" if tokens == tokens32 else ", float32 differs"
                else:
                    shift = shared_gap(steps, base[r])
                golden.writer.tensor(f"{key}.logits.spread", np.array([spreads[r]]))
                golden.writer.tensor(f"{key}.logits.shift", np.array([shift]))
                print(f"{file_type} r={r}: {len(tokens)} tokens{note}, least margin {min(margins):.3g}, "
                      f"logits spread {spreads[r]:.3g} shift {shift:.3g}", flush=True)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    common.run_cases(argv, "parakeet_stream", CASES, generate, [__file__, converter.__file__, feed.__file__, stream.__file__], SEED)


if __name__ == "__main__":
    main(sys.argv[1:])
