"""ECAPA-TDNN at the lang-id-voxlingua107-ecapa geometry, against speechbrain's own ECAPA_TDNN, Xvector
Classifier, Fbank and InputNormalization.

    ecapa_tdnn.py [CASE ...]    # default: every case; writes <cache>/ecapa_tdnn/<case>/

The catalog's model (VoxLingua107): 60 mel bands, channels 1024 x 4 and 3072, kernels 5, 3, 3, 3, 1,
dilations 1, 2, 3, 4, 1, attention and squeeze-excitation 128, embedding 256, classifier hidden 512, 107
labels; the whole network. Weights as tools/reference/ecapa_tdnn_reference.py draws them (uniform at the
fan-in scale, random batch-norm statistics).

Cases: `voxlingua107-3s` and `voxlingua107-45s` of espeak-ng speech; the library identifies on the first
30 s of an utterance, so the reference is given those. Per case: `features` (Fbank with sentence-mean
normalisation, [frames, 60]) and per file type T: `T.mfa` (the aggregated frames, [frames, 3072]),
`T.embedding` [256], `T.logits` [107] and `T.tokens` (the top label, with its top-two margin), each on the
weights as T's file stores them (read back from the file: the converter folds the norms that follow the
pooling and the classifier's into the next linear layer, so those norms are made the identity and the
layers take the file's folded values).
"""

import sys

import numpy as np
import soundfile
import torch
from speechbrain.lobes.features import Fbank
from speechbrain.lobes.models.ECAPA_TDNN import ECAPA_TDNN
from speechbrain.lobes.models.Xvector import Classifier
from speechbrain.processing.features import InputNormalization

import common

import ecapa_tdnn as converter  # noqa: E402  (tools/convert, on the path through common)
import ecapa_tdnn_reference as reference  # noqa: E402

SEED = 52  # ecapa_tdnn_reference's own generator draws the weights; this one only stamps
N_MELS = 60
CHANNELS = [1024, 1024, 1024, 1024, 3072]
LABELS = 107
MAX_SAMPLES = 30 * common.SAMPLE_RATE
CASES = {"voxlingua107-3s": 3, "voxlingua107-45s": 45}


def build():
    encoder = ECAPA_TDNN(N_MELS, channels=CHANNELS, kernel_sizes=[5, 3, 3, 3, 1], dilations=[1, 2, 3, 4, 1],
                         attention_channels=128, se_channels=128, lin_neurons=256)
    classifier = Classifier(input_shape=[None, None, 256], lin_blocks=1, lin_neurons=512, out_neurons=LABELS)
    reference.rng = np.random.default_rng(SEED)  # the same weights for every case
    reference.randomise(encoder)
    reference.randomise(classifier)
    return encoder.eval(), classifier.eval()


def identity(norm):
    """An eval-mode batch norm that passes its input through (the file folded it into the next layer)."""
    norm.weight.fill_(1.0)
    norm.bias.zero_()
    norm.running_mean.zero_()
    norm.running_var.fill_(1.0 - norm.eps)


def load_stored(encoder, classifier, path, state):
    """The weights as the file at `path` stores them, into both modules; `state` the original ones."""
    from gguf import GGUFReader
    from gguf.quants import dequantize
    held = {t.name: t for t in GGUFReader(str(path)).tensors}

    def value(name):
        t = held[name]
        shape = [int(n) for n in reversed(t.shape.tolist())]
        return torch.from_numpy(dequantize(t.data, t.tensor_type).reshape(shape).astype(np.float64))

    def unit(name, src, conv):
        target = encoder.get_submodule(src)
        w = value(name + ".weight")
        target.conv.conv.weight.copy_(w.permute(1, 2, 0) if conv else w[:, :, None])
        target.conv.conv.bias.copy_(value(name + ".bias"))

    encoder.load_state_dict(state[0])
    classifier.load_state_dict(state[1])
    with torch.no_grad():
        unit("blk.0.conv", "blocks.0", True)
        for n in (1, 2, 3):
            b = f"blocks.{n}"
            unit(f"blk.{n}.tdnn1", b + ".tdnn1", False)
            for j in range(7):
                unit(f"blk.{n}.res2.{j}.conv", f"{b}.res2net_block.blocks.{j}", True)
            unit(f"blk.{n}.tdnn2", b + ".tdnn2", False)
            for k in ("1", "2"):
                conv = encoder.get_submodule(f"{b}.se_block.conv{k}.conv")
                conv.weight.copy_(value(f"blk.{n}.se.c{k}.weight")[:, :, None])
                conv.bias.copy_(value(f"blk.{n}.se.c{k}.bias"))
        encoder.mfa.conv.conv.weight.copy_(torch.cat([value(f"mfa.w{k}.weight") for k in (1, 2, 3)], 1)[:, :, None])
        encoder.mfa.conv.conv.bias.copy_(value("mfa.bias"))
        encoder.asp.tdnn.conv.conv.weight.copy_(
            torch.cat([value(f"asp.tdnn.{p}.weight") for p in ("x", "mean", "std")], 1)[:, :, None])
        encoder.asp.tdnn.conv.conv.bias.copy_(value("asp.tdnn.bias"))
        encoder.asp.conv.conv.weight.copy_(value("asp.attn.weight")[:, :, None])
        encoder.asp.conv.conv.bias.copy_(value("asp.attn.bias"))
        for norm, linear, name in ((encoder.asp_bn.norm, encoder.fc.conv, "fc"),
                                   (classifier.norm.norm, classifier.DNN.block_0.linear.w, "cls.l1"),
                                   (classifier.DNN.block_0.norm.norm, classifier.out.w, "cls.out")):
            identity(norm)
            w = value(name + ".weight")
            linear.weight.copy_(w[:, :, None] if linear.weight.ndim == 3 else w)
            linear.bias.copy_(value(name + ".bias"))


def front_end(audio, dtype):
    fbank = Fbank(n_mels=N_MELS).to(dtype).eval()
    # The filterbank keeps its frequency tables as plain attributes, which .to() leaves in float32.
    bank = fbank.compute_fbanks
    for attr, v in list(vars(bank).items()):
        if torch.is_tensor(v) and v.is_floating_point():
            setattr(bank, attr, v.to(dtype))
    norm = InputNormalization(norm_type="sentence", std_norm=False).to(dtype).eval()
    with torch.no_grad():
        wav = torch.from_numpy(audio[:MAX_SAMPLES]).to(dtype)[None]
        return norm(fbank(wav), torch.ones(1, dtype=dtype))


def run(encoder, classifier, feats, dtype):
    encoder.to(dtype)
    classifier.to(dtype)
    captured = {}
    hooks = [encoder.mfa.register_forward_hook(lambda m, i, o: captured.__setitem__("mfa", o)),
             classifier.out.register_forward_hook(lambda m, i, o: captured.__setitem__("logits", o))]
    try:
        with torch.no_grad():
            emb = encoder(feats.to(dtype))
            classifier(emb)
    finally:
        for h in hooks:
            h.remove()
    return {"mfa": captured["mfa"][0].T.double().numpy(), "embedding": emb[0, 0].double().numpy(),
            "logits": captured["logits"][0, 0].double().numpy()}


def generate(case, stamp):
    folder = common.cache_dir("ecapa_tdnn") / case
    folder.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(4)
    common.speech(folder / "audio.wav", CASES[case])
    audio, _ = soundfile.read(str(folder / "audio.wav"), dtype="float64")
    encoder, classifier = build()
    state = (encoder.state_dict(), classifier.state_dict())
    state = tuple({k: v.clone() for k, v in s.items()} for s in state)
    geometry = converter.geometry_of(*state)
    codes = [f"l{i:03d}" for i in range(LABELS)]
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(*state, geometry, codes, codes, str(path), file_type.lower(),
                          variant=f"real-geometry-{case}")

    f64, f32 = front_end(audio, torch.float64), front_end(audio, torch.float32)
    golden = common.Golden(folder / "golden.gguf", f"ecapa_tdnn-{case}-real-geometry")
    golden.features(f64[0].numpy(), f32[0].numpy())
    for file_type in common.FILE_TYPES:
        load_stored(encoder.double(), classifier.double(), files[file_type], state)
        ref, low = run(encoder, classifier, f64, torch.float64), run(encoder, classifier, f64, torch.float32)
        for name in ("mfa", "embedding", "logits"):
            golden.quantity(file_type, name, ref[name], low[name])
        top = int(np.argmax(ref["logits"]))
        golden.tokens(file_type, [top], [float(common.top_two_margins(ref["logits"]))])
        common.activation_norms(f"{case} {file_type}", features=f64[0].numpy(), **ref)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    common.run_cases(argv, "ecapa_tdnn", CASES, generate, [__file__, converter.__file__, reference.__file__], SEED)


if __name__ == "__main__":
    main(sys.argv[1:])
