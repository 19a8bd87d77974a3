"""Granite Speech 5 CTC at the published 470M geometry, against transformers' GraniteSpeech5ForCTC and
GraniteSpeech5FeatureExtractor.

    granite5_ctc.py [CASE ...]  # default: every case; writes <cache>/granite5_ctc/<case>/

Case `470m`: the configuration's defaults, which are granite-speech-5.0-470m-turboctc's: 80 mel bands with
their deltas, two frames stacked (320 inputs), 1024 wide, 8 heads of 128, feed-forward 4096, blocks of 128
frames with Shaw positions up to 512, kernel 7, subsampling in blocks 0 and 1, 16384 pieces with the blank
at 0 (placeholder pieces: the released tokenizer is not at hand), the head tied to the encoder's
projection; 4 of its 16 blocks, so the mid-stack self-conditioning comes after block 2. Weights as
tools/reference/parakeet_reference.py draws them (uniform at the fan-in scale, batch-norm statistics
random).

Per file type, on 30 s of espeak-ng speech: the extractor's features (its float32 code, and the same code
with its spectrogram in float64 on the float64 samples), the encoder output, the CTC logits of every frame
and every frame's argmax with its top-two margin.
"""

import copy
import sys

import torch
from tokenizers import Tokenizer, decoders, models, pre_tokenizers
from transformers import GraniteSpeech5CTCConfig, GraniteSpeech5FeatureExtractor, GraniteSpeech5ForCTC

import common

import granite_speech5_ctc as converter  # noqa: E402  (tools/convert, on the path through common)
import parakeet_reference  # noqa: E402

SEED = 2047
CASES = {"470m": dict(encoder=dict(num_hidden_layers=4), vocab_size=16384)}


class _Float64Spectrogram(torch.nn.Module):
    """The extractor's MelSpectrogram in float64 on the float64 samples (the extractor casts its input to
    float32 before the call; padded as it pads)."""

    def __init__(self, spectrogram, audio):
        super().__init__()
        self.inner = copy.deepcopy(spectrogram).double()
        self.audio = audio

    def forward(self, x):
        padded = torch.nn.functional.pad(self.audio, (0, x.shape[-1] - self.audio.shape[-1]))
        return self.inner(padded)


def features(audio):
    fe = GraniteSpeech5FeatureExtractor()
    f32 = fe(audio, sampling_rate=16000, return_tensors="pt")["input_features"][0]
    spectrogram = fe.mel_filters
    fe.mel_filters = _Float64Spectrogram(spectrogram, torch.from_numpy(audio).double()[None])
    try:
        f64 = fe(audio, sampling_rate=16000, return_tensors="pt")["input_features"][0]
    finally:
        fe.mel_filters = spectrogram
    assert f64.dtype == torch.float64, f64.dtype
    return f64.numpy(), f32.numpy(), spectrogram.mel_scale.fb.numpy()


def tokenizer(size):
    pieces = ["<blank>", "<unk>"] + [f"\u2581p{i}" for i in range(2, size)]
    t = Tokenizer(models.Unigram([(p, 0.0 if i < 2 else -float(i)) for i, p in enumerate(pieces)], unk_id=1))
    t.pre_tokenizer = pre_tokenizers.Metaspace()
    t.decoder = decoders.Metaspace()
    return converter.tokenizer_pieces(t.to_str())


def build(case):
    c = CASES[case]
    torch.manual_seed(SEED)
    config = GraniteSpeech5CTCConfig(encoder_config=dict(c["encoder"], vocab_size=c["vocab_size"]),
                                     vocab_size=c["vocab_size"], pad_token_id=0)
    model = GraniteSpeech5ForCTC(config).eval()
    parakeet_reference.randomise(model, torch.Generator().manual_seed(SEED))
    with torch.no_grad():
        model.ctc_head.weight.copy_(model.encoder.out.weight)
        model.ctc_head.bias.copy_(model.encoder.out.bias)
    return model


def gguf_name(key):
    # The head is the encoder's projection.
    names = converter.NameMap(converter.RULES, converter.IGNORED)
    return names.target(key.replace("ctc_head.", "encoder.out.") if key.startswith("ctc_head.") else key)


def kv_part(key, rows):
    """Keys and values are held stacked, keys first, as attn.kv; `rows` is the keys' row count."""
    name = gguf_name(key) or ""
    for index, part in enumerate(("k", "v")):
        if name.endswith(f".attn.{part}.weight"):
            return name.replace(f".attn.{part}.", ".attn.kv."), index * rows
    return None


def run(model, feats, dtype):
    model = model.to(dtype)
    x = torch.from_numpy(feats).to(dtype)[None]
    with torch.no_grad():
        hidden = model.encoder(input_features=x).last_hidden_state[0]
        logits = model(input_features=x).logits[0]
    return {"encoder": hidden.double().numpy(), "logits": logits.double().numpy()}


def generate(case, stamp):
    folder = common.cache_dir("granite5_ctc") / case
    folder.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(4)
    audio = common.speech(folder / "audio.wav", 30)
    model = build(case)
    f64, f32, mel_filters = features(audio)
    pieces, tokenizer_model = tokenizer(CASES[case]["vocab_size"])
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), model.config.to_dict(), str(path), pieces, mel_filters,
                          file_type.lower(), variant=f"real-geometry-{case}", tokenizer_model=tokenizer_model)
    enc = model.config.encoder_config
    rows = enc.num_key_value_heads * enc.head_dim
    weights = common.stored_weights(model.state_dict(), files, gguf_name, lambda k: kv_part(k, rows))
    golden = common.Golden(folder / "golden.gguf", f"granite5_ctc-{case}-real-geometry")
    golden.features(f64, f32)
    common.ctc_goldens(golden, weights, model.load_state_dict, lambda dtype: run(model, f64, dtype), case, 0)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    common.run_cases(argv, "granite5_ctc", CASES, generate, [__file__, converter.__file__, parakeet_reference.__file__], SEED)


if __name__ == "__main__":
    main(sys.argv[1:])
