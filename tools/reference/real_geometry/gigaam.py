"""GigaAM v3 CTC at its published geometry, against the `gigaam` package's ConformerEncoder, CTCHead and
FeatureExtractor.

    gigaam.py [CASE ...]        # default: every case; writes <cache>/gigaam/<case>/

Case `v3-ctc`: 64 mel bands, 768 wide, 16 heads of 48, feed-forward 3072, rotary positions (base 5000),
convolution kernel 5, subsampling by 4 with kernel 5, 33 characters and the blank, as v3_ctc; 4 of its 16
blocks. Weights as tools/reference/parakeet_reference.py draws them (uniform at the fan-in scale).

The package on the index (0.1.0) predates v3: its subsampling is the 2-D striding one and its
convolution module holds a batch norm, where v3 (and our model file) has two stride-2 Conv1d and a layer
norm over the channels. Those two pieces are tools/reference/gigaam_reference.py's (our reading); the rest
of the encoder and the head are the package's. Its FeatureExtractor fixes v2's front end (25 ms centred
frames), so it is built and then given v3's settings: its MelSpectrogram with 20 ms frames every 10 ms,
uncentred, followed by the package's clamped log.

Per file type, on 25 s of espeak-ng speech (the longest the package takes in one piece): the features (the
extractor in float32, and in float64 with its modules and input in float64), the encoder output, the CTC
log-probabilities of every frame and every frame's argmax with its top-two margin.
"""

import sys

# The package shares its name with this file and with our converter: import it with neither on the path.
_saved_path = list(sys.path)
sys.path[:] = [p for p in sys.path if not p.endswith(("real_geometry", "convert")) and p != ""]
import gigaam.decoder  # noqa: E402
import gigaam.encoder  # noqa: E402
import gigaam.preprocess  # noqa: E402
sys.path[:] = _saved_path

import torch  # noqa: E402

import common  # noqa: E402

import gigaam_reference  # noqa: E402  (tools/reference, on the path through common)
import parakeet_reference  # noqa: E402

converter = gigaam_reference.converter
SEED = 2043
SECONDS = 25  # the longest input the package transcribes in one piece (its long-form threshold)
ALPHABET = [" "] + [chr(c) for c in range(ord("\u0430"), ord("\u044f") + 1)]
CASES = {"v3-ctc": dict(
    preprocessor=dict(sample_rate=16000, features=64, n_fft=320, win_length=320, hop_length=160),
    encoder=dict(feat_in=64, n_layers=4, d_model=768, subsampling_factor=4, ff_expansion_factor=4,
                 self_attention_model="rotary", n_heads=16, pos_emb_max_len=5000, conv_kernel_size=5,
                 subs_kernel_size=5),
    head=dict(feat_in=768, num_classes=len(ALPHABET) + 1))}


class Ctc(torch.nn.Module):
    def __init__(self, cfg):
        super().__init__()
        enc = dict(cfg["encoder"])
        subs = enc.pop("subs_kernel_size")
        self.encoder = gigaam.encoder.ConformerEncoder(**enc)
        self.encoder.pre_encode = gigaam_reference.Conv1dSubsampling(enc["feat_in"], enc["d_model"], subs)
        for layer in self.encoder.layers:
            layer.conv.batch_norm = gigaam_reference.ChannelLayerNorm(enc["d_model"])
        self.head = gigaam.decoder.CTCHead(**cfg["head"])


def features(audio, pre):
    """(float64, float32) features, each [mels, frames]."""
    fe = gigaam_reference.v3_extractor(pre)
    out = {}
    for dtype in (torch.float64, torch.float32):
        x = torch.from_numpy(audio).to(dtype)[None]
        with torch.no_grad():
            mel, _ = fe.to(dtype)(x, torch.tensor([x.shape[1]]))
        out[dtype] = mel[0].numpy()
    return out[torch.float64], out[torch.float32]


def build(case):
    torch.manual_seed(SEED)
    model = Ctc(CASES[case]).eval()
    parakeet_reference.randomise(model, torch.Generator().manual_seed(SEED))
    return model


def gguf_name(key, cfg):
    rules = converter._expand(converter.COMMON_RULES + converter.CTC_RULES)
    return converter.NameMap(rules, converter.IGNORED).target(key)


def run(model, mel, dtype):
    model = model.to(dtype)
    x = torch.from_numpy(mel).to(dtype)[None]
    with torch.no_grad():
        encoded, _ = model.encoder(x, torch.tensor([x.shape[2]]))  # [1, d, frames]
        log_probs = model.head(encoder_output=encoded)[0]
    return {"encoder": encoded[0].T.double().numpy(), "logits": log_probs.double().numpy()}


def generate(case, stamp):
    folder = common.cache_dir("gigaam") / case
    folder.mkdir(parents=True, exist_ok=True)
    cfg = CASES[case]
    torch.set_num_threads(8)
    audio = common.speech(folder / "audio.wav", SECONDS)
    model = build(case)
    # The extractor's own buffers, as a checkpoint of the package holds them.
    buffers = {f"preprocessor.{k}": v for k, v in gigaam_reference.v3_extractor(cfg["preprocessor"]).state_dict().items()}
    window, filterbank = converter.frontend_of(buffers, cfg["preprocessor"])
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), cfg, str(path), ALPHABET, window, filterbank, file_type.lower(),
                          variant=f"real-geometry-{case}")
    weights = common.stored_weights(model.state_dict(), files, lambda k: gguf_name(k, cfg))
    f64, f32 = features(audio, cfg["preprocessor"])
    golden = common.Golden(folder / "golden.gguf", f"gigaam-{case}-real-geometry")
    # Frame-major as the other families' goldens; the library's dump is band-major.
    golden.features(f64.T, f32.T)
    common.ctc_goldens(golden, weights, model.load_state_dict, lambda dtype: run(model, f64, dtype), case,
                       cfg["head"]["num_classes"] - 1)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    common.run_cases(argv, "gigaam", CASES, generate, [__file__, converter.__file__, gigaam_reference.__file__, parakeet_reference.__file__], SEED)


if __name__ == "__main__":
    main(sys.argv[1:])
