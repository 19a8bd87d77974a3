"""Cohere ASR at its published geometry, against transformers' CohereAsrForConditionalGeneration.

    cohere.py [CASE ...]        # default: every case; writes <cache>/cohere/<case>/

Case `transcribe`: the class's defaults, encoder 1280 wide, 8 heads of 160, feed-forward 5120, kernel 9,
256 subsampling channels, 128 mel bands, 4 of its 48 blocks; decoder 1024 wide, 8 heads of 128,
feed-forward 4096, 1024 positions, ReLU, 16384 pieces, 2 of its 8 layers, the head tied to the embedding
(the model file has no head of its own). The vocabulary is the prompt's pieces and placeholders (the
released tokenizer is not at hand). Weights as tools/reference/parakeet_reference.py draws them (uniform
at the fan-in scale, batch-norm statistics random), the decoder's position table eight times larger so a
random tied decoder does not just repeat its input (as cohere_reference.py does).

Per file type: CohereAsrFeatureExtractor's features of 30 s of espeak-ng speech without dither (both runs
of nemo_features.py), the encoder output (before the encoder-to-decoder projection, as the library dumps
it), the log-softmax row of the
prompt pass for cohere_reference.py's English prompt and 30 greedy tokens with their top-two margins and
their text (the
whole decoder recomputed each step).
"""

import sys

import numpy as np
import torch
import transformers.models.cohere_asr.feature_extraction_cohere_asr as extraction
from transformers import CohereAsrConfig, CohereAsrFeatureExtractor, CohereAsrForConditionalGeneration

import common
import nemo_features

import cohere as converter  # noqa: E402  (tools/convert, on the path through common)
import cohere_reference  # noqa: E402
import parakeet_reference  # noqa: E402

SEED = 2029
STEPS = 30
CASES = {
    "transcribe": dict(encoder=dict(hidden_size=1280, num_hidden_layers=4, num_attention_heads=8,
                                    intermediate_size=5120, conv_kernel_size=9, subsampling_conv_channels=256,
                                    num_mel_bins=128),
                       decoder=dict(hidden_size=1024, num_hidden_layers=2, num_attention_heads=8,
                                    intermediate_size=4096, max_position_embeddings=1024, hidden_act="relu"),
                       pieces=16384),
}


def vocabulary(size):
    pieces = ["<unk>"] + cohere_reference.SPECIAL + ["\u2581"]
    return pieces + [f"\u2581x{i}" for i in range(size - len(pieces))]


def build(case, ids):
    c = CASES[case]
    config = CohereAsrConfig(encoder_config=c["encoder"], vocab_size=c["pieces"], tie_word_embeddings=True,
                             pad_token_id=ids["<pad>"], eos_token_id=ids["<|endoftext|>"],
                             bos_token_id=ids["<|startoftranscript|>"],
                             decoder_start_token_id=ids["<|startoftranscript|>"], **c["decoder"])
    model = CohereAsrForConditionalGeneration(config)
    model.config._attn_implementation = "eager"
    parakeet_reference.randomise(model, torch.Generator().manual_seed(SEED))
    with torch.no_grad():
        model.model.decoder.pos_emb.weight.mul_(8.0)
    model.tie_weights()
    return model.eval()


def gguf_name(key):
    rules = converter.ENCODER_RULES + converter.DECODER_RULES
    return converter.NameMap(rules, converter.IGNORED).target(key)


def run(model, mel, prompt, eos, dtype):
    """Encoder output, the prompt pass's log-softmax row, greedy tokens and margins in `dtype`."""
    model = model.to(dtype)
    out, margins, first = [], [], None
    with torch.no_grad():
        enc = model.model.encoder(torch.from_numpy(mel).to(dtype)[None]).last_hidden_state
        for _ in range(STEPS):
            dec = model.model.decoder(input_ids=torch.tensor([prompt + out]), encoder_hidden_states=enc,
                                      use_cache=False).last_hidden_state
            raw = model.proj_out(dec)[0, -1]
            if first is None:
                first = torch.log_softmax(raw, dim=-1).double().numpy()
            top = torch.topk(raw.double(), 2).values
            token = int(torch.argmax(raw))
            if token == eos:
                break
            out.append(token)
            margins.append(float(top[0] - top[1]))
    return {"encoder": enc[0].double().numpy(), "logits": first}, out, margins


def generate(case, stamp):
    folder = common.cache_dir("cohere") / case
    folder.mkdir(parents=True, exist_ok=True)
    c = CASES[case]
    torch.set_num_threads(8)
    audio = common.speech(folder / "audio.wav", 30)
    pieces = vocabulary(c["pieces"])
    ids = {p: i for i, p in enumerate(pieces)}
    model = build(case, ids)
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), model.config.to_dict(), str(path), file_type.lower(), pieces=pieces,
                          variant=f"real-geometry-{case}")
    weights = common.stored_weights(model.state_dict(), files, gguf_name)
    prompt = [ids[p] for p in cohere_reference.PROMPT]

    f64, f32 = nemo_features.features(audio, c["encoder"]["num_mel_bins"], CohereAsrFeatureExtractor, extraction,
                                      dither=0.0)
    golden = common.Golden(folder / "golden.gguf", f"cohere-{case}-real-geometry")
    golden.features(f64, f32)
    golden.writer.tensor("prompt", np.array(prompt, dtype=np.int32))
    for file_type in common.FILE_TYPES:
        model.load_state_dict(weights[file_type], strict=False)
        model.tie_weights()
        ref, tokens, margins = run(model, f64, prompt, ids["<|endoftext|>"], torch.float64)
        low, _, _ = run(model, f64, prompt, ids["<|endoftext|>"], torch.float32)
        for name in ("encoder", "logits"):
            golden.quantity(file_type, name, ref[name], low[name])
        golden.tokens(file_type, tokens, margins, lambda t: pieces[t].replace("\u2581", " ").encode())
        common.activation_norms(f"{case} {file_type}", features=f64, encoder=ref["encoder"], logits=ref["logits"])
        print(f"{case} {file_type}: tokens {tokens[:12]}", flush=True)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    for case in argv or list(CASES):
        if case not in CASES:
            sys.exit(f"unknown case {case}; cases: {', '.join(CASES)}")
        stamp = common.digest([__file__, common.__file__, nemo_features.__file__, converter.__file__,
                               cohere_reference.__file__, parakeet_reference.__file__], f"{case} {SEED}")
        if common.is_fresh(common.cache_dir("cohere") / case, stamp):
            print(f"cohere {case}: cached")
            continue
        generate(case, stamp)
        print(f"cohere {case}: written")


if __name__ == "__main__":
    main(sys.argv[1:])
