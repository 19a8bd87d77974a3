"""Moonshine streaming at its published geometry, against transformers'
MoonshineStreamingForConditionalGeneration.

    moonshine_streaming.py [CASE ...]   # default: every case; writes <cache>/moonshine_streaming/<case>/

Case `tiny`: the class's defaults, the whole model: encoder 320 wide, 8 heads of 40, 6 layers with the
sliding windows (16, 4) (16, 4) (16, 0) (16, 0) (16, 4) (16, 4); decoder 320 wide, 8 heads of 40, partial
rotary 0.8, 6 layers, 32768 pieces (placeholders: the released tokenizer is not at hand). Weights as
moonshine_streaming_reference.py draws them (every weight, norm and gamma random at the fan-in scale).

The model reads raw audio (its front end is the encoder's embedder), so there is no feature quantity. Per
file type, on 30 s of espeak-ng speech: the encoder output, the decoder's logits on the start token, and
generate()'s 32 greedy tokens with their top-two margins and their text.
"""

import sys

import numpy as np
import torch
from transformers import MoonshineStreamingConfig, MoonshineStreamingForConditionalGeneration

import common

import moonshine_streaming as converter  # noqa: E402  (tools/convert, on the path through common)
import moonshine_streaming_reference  # noqa: E402

SEED = 2030
STEPS = 32
CASES = {"tiny": dict(vocab_size=32768, num_key_value_heads=8)}
COMMON = dict(decoder_start_token_id=1, bos_token_id=1, eos_token_id=2, pad_token_id=0)


def build(case):
    torch.manual_seed(SEED)
    config = MoonshineStreamingConfig(**CASES[case], **COMMON)
    model = MoonshineStreamingForConditionalGeneration(config).eval()
    moonshine_streaming_reference.randomise(model, SEED)
    return model


def gguf_name(key):
    # The file stores the encoder norms' gamma + 1, as F32 in every type: nothing to round.
    return None if key.endswith(".gamma") else converter.NameMap(converter.RULES).target(key)


def run(model, audio, dtype):
    model = model.to(dtype)
    x = torch.from_numpy(audio).to(dtype)[None]
    mask = torch.ones(x.shape, dtype=torch.long)
    with torch.no_grad():
        enc = model.model.encoder(x, attention_mask=mask).last_hidden_state
        start = torch.tensor([[model.config.decoder_start_token_id]])
        first = model(input_values=x, attention_mask=mask, decoder_input_ids=start).logits[0, -1]
        gen = model.generate(input_values=x, attention_mask=mask, max_new_tokens=STEPS, do_sample=False,
                             output_scores=True, return_dict_in_generate=True)
    scores = torch.stack(gen.scores)[:, 0].double()
    top = torch.topk(scores, 2, dim=-1).values
    tokens = [int(t) for t in gen.sequences[0, 1:]]
    margins = [float(m) for m in top[:, 0] - top[:, 1]]
    if tokens and tokens[-1] == COMMON["eos_token_id"]:
        tokens, margins = tokens[:-1], margins[:-1]
    return {"encoder": enc[0].double().numpy(), "logits": first.double().numpy()}, tokens, margins


def generate(case, stamp):
    folder = common.cache_dir("moonshine_streaming") / case
    folder.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(8)
    audio = common.speech(folder / "audio.wav", 30)
    model = build(case)
    vocab = CASES[case]["vocab_size"]
    pieces = ["<unk>", "<s>", "</s>"] + [f"\u2581w{i}" for i in range(3, vocab)]
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), model.config.to_dict(), str(path), file_type.lower(), pieces=pieces,
                          variant=f"real-geometry-{case}")
    weights = common.stored_weights(model.state_dict(), files, gguf_name)
    golden = common.Golden(folder / "golden.gguf", f"moonshine-streaming-{case}-real-geometry")
    for file_type in common.FILE_TYPES:
        model.load_state_dict(weights[file_type])
        ref, tokens, margins = run(model, audio, torch.float64)
        low, _, _ = run(model, audio, torch.float32)
        for name in ("encoder", "logits"):
            golden.quantity(file_type, name, ref[name], low[name])
        golden.tokens(file_type, tokens, margins, lambda t: pieces[t].replace("\u2581", " ").encode())
        common.activation_norms(f"{case} {file_type}", encoder=ref["encoder"], logits=ref["logits"])
        print(f"{case} {file_type}: tokens {tokens[:12]}", flush=True)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    for case in argv or list(CASES):
        if case not in CASES:
            sys.exit(f"unknown case {case}; cases: {', '.join(CASES)}")
        stamp = common.digest([__file__, common.__file__, converter.__file__, moonshine_streaming_reference.__file__],
                              f"{case} {SEED}")
        if common.is_fresh(common.cache_dir("moonshine_streaming") / case, stamp):
            print(f"moonshine_streaming {case}: cached")
            continue
        generate(case, stamp)
        print(f"moonshine_streaming {case}: written")


if __name__ == "__main__":
    main(sys.argv[1:])
