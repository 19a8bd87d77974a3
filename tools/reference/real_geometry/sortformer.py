"""Sortformer at the diar_streaming_sortformer_4spk-v2 geometry, against NeMo's own SortformerEncLabelModel
and AudioToMelSpectrogramPreprocessor.

    sortformer.py [CASE ...]    # default: every case; writes <cache>/sortformer/<case>/

The released model's geometry: 128 mel bands (no normalisation), FastConformer 18 x 512 (8 heads of 64,
feed-forward 2048, kernel 9, dw_striding by 8 with 256 channels), transformer 18 x 192 (8 heads of 24,
inner 768), 4 speakers; every layer of both stacks. The stream as its high-latency setting (chunk 124,
right context 1, FIFO 124, update period 124, cache 188 frames), written into the file. Weights as
tools/reference/sortformer_reference.py draws them (NeMo's initialisation under a fixed seed, then every
parameter redrawn at the fan-in scale, batch-norm statistics random), and the speaker head's weights
multiplied by HEAD_GAIN: the redrawn transformer leaves logits of rms 0.09, probabilities within 0.48-0.54,
where a trained diarizer's are spread between 0 and 1 (with the gain, about rms 2).

Cases: `v2-30s` (30 s of espeak-ng speech) and `v2-60s` (the same speech padded with silence to 60 s; the
stream takes any length, and at 60 s its speaker cache is compressed several times). Per case:
  features           NeMo's preprocessor on the audio (both runs of frontend_maker_reference.nemo_pair),
                     [frames, 128], the frames its length keeps, as NeMo's forward cuts them
  T.encoder          the FastConformer over all frames at once (before the projection), [frames, 512]
  T.offline          forward_infer's speaker probabilities over all frames at once, [frames, 4]
  T.probs            forward_streaming's speaker probabilities, [frames, 4]
each on the weights as file type T stores them, float64 run stored with its float32 spread (common.Golden).

The shift of F16 and Q8_0 is the larger of two float64 runs' distance from the float64 run on the F32
weights: the run on the file's weights alone, and the run that also rounds every linear layer's input as
the product kernels do for that layer's stored weight (to F16 for F16 weights, to Q8_0 blocks of 32 for
Q8_0 weights). In this head the weights' rounding mostly averages out and the inputs' rounding does not,
so the weights-only shift alone would be short of the library's products.
"""

import contextlib
import sys

import numpy as np
import soundfile
import torch
from omegaconf import OmegaConf

import common

import frontend_maker_reference as maker  # noqa: E402  (tools/reference, on the path through common)
import sortformer as converter  # noqa: E402  (tools/convert)
import sortformer_reference as reference  # noqa: E402

SEED = 1234  # sortformer_reference.build_model's own seeds draw the weights; this one only stamps
STREAM = (124, 1, 124, 124, 188)  # chunk, right context, FIFO, update period, cache
GEOMETRY = dict(n_mels=128, d=512, n_layers=18, n_heads=8, channels=256, tf_d=192, tf_layers=18, tf_heads=8,
                tf_inner=768, stream=STREAM)
HEAD_GAIN = 25.0
CASES = {"v2-30s": 30, "v2-60s": 60}


def gguf_name(key):
    if key.startswith("preprocessor.") or key == "encoder.pos_enc.pe":
        return None
    return converter._names().target(key)


def q8_0(x):
    """`x` as the Q8_0 products quantise their input: blocks of 32 along the last axis, each 8-bit steps of
    its largest magnitude / 127, the step stored as F16."""
    blocks = x.reshape(*x.shape[:-1], -1, 32)
    step = blocks.abs().amax(-1, keepdim=True) / 127
    inverse = torch.where(step > 0, 1 / step, torch.zeros_like(step))
    scaled = blocks * inverse
    q = torch.sign(scaled) * torch.floor(scaled.abs() + 0.5)  # roundf: halves away from zero
    return (q * step.to(torch.float16).to(x.dtype)).reshape(x.shape)


def f16(x):
    return x.to(torch.float16).to(x.dtype)


@contextlib.contextmanager
def rounded_inputs(model, path):
    """While open, every linear layer whose weight the file at `path` stores as F16 or Q8_0 has its input
    rounded as the product kernels round it."""
    from gguf import GGMLQuantizationType, GGUFReader
    roundings = {GGMLQuantizationType.F16: f16, GGMLQuantizationType.Q8_0: q8_0}
    types = {t.name: t.tensor_type for t in GGUFReader(str(path)).tensors}
    handles = []
    for name, module in model.named_modules():
        rounding = isinstance(module, torch.nn.Linear) and roundings.get(types.get(gguf_name(f"{name}.weight")))
        if rounding:
            handles.append(module.register_forward_pre_hook(
                lambda _, args, rounding=rounding: (rounding(args[0]), *args[1:])))
    print(f"{path.name}: {len(handles)} linear layers' inputs rounded", flush=True)
    try:
        yield
    finally:
        for handle in handles:
            handle.remove()


class Golden(common.Golden):
    """common.Golden whose shift is also measured on the run with rounded inputs (the larger is kept)."""

    def quantity(self, file_type, name, f64, f32, rounded=None):
        self.rounded = None if rounded is None else np.asarray(rounded, dtype=np.float64)
        super().quantity(file_type, name, f64, f32)

    def _spread(self, key, f64, f32, base):
        if base is None or self.rounded is None:
            return super()._spread(key, f64, f32, base)
        weights_only = float(np.abs(f64 - base).max())
        with_inputs = float(np.abs(self.rounded - base).max())
        print(f"   {key} shift: weights {weights_only:.3g}, weights and inputs {with_inputs:.3g}", flush=True)
        spread = float(np.abs(f32 - f64).max())
        self.writer.tensor(f"{key}.spread", np.array([spread]))
        self.writer.tensor(f"{key}.shift", np.array([max(weights_only, with_inputs)]))
        self.report.append((key, spread, max(weights_only, with_inputs), float(np.abs(f64).max())))


def run(model, mel, length, dtype):
    """The reference's quantities in `dtype` on features [mels, frames]."""
    saved = torch.get_default_dtype()
    torch.set_default_dtype(dtype)  # NeMo makes its streaming buffers in the default type
    try:
        model.to(dtype)
        x = torch.from_numpy(mel).to(dtype)[None]
        n = torch.tensor([length])
        with torch.no_grad():
            enc, enc_len = model.encoder(audio_signal=x, length=n)
            emb = model.sortformer_modules.encoder_proj(enc.transpose(1, 2))
            offline = model.forward_infer(emb, enc_len)
            probs = model.forward_streaming(x, n)
    finally:
        torch.set_default_dtype(saved)
    return {"encoder": enc[0].T.double().numpy(), "offline": offline[0].double().numpy(),
            "probs": probs[0].double().numpy()}


def generate(case, stamp):
    folder = common.cache_dir("sortformer") / case
    folder.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(4)
    common.speech(folder / "audio.wav", CASES[case])
    audio, _ = soundfile.read(str(folder / "audio.wav"), dtype="float64")
    model = reference.build_model(reference.config(**GEOMETRY))
    with torch.no_grad():
        model.sortformer_modules.single_hidden_to_spks.weight.mul_(HEAD_GAIN)
    cfg = OmegaConf.to_container(model.cfg, resolve=True)
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), cfg, str(path), file_type.lower(), variant=f"real-geometry-{case}")

    f32, f64 = maker.nemo_pair("NA")(audio)
    length = f64.shape[0] - 1  # the frame past the audio, zeroed, which NeMo's forward cuts off
    f64, f32 = f64[:length], f32[:length]
    golden = Golden(folder / "golden.gguf", f"sortformer-{case}-real-geometry")
    golden.features(f64, f32)
    mel = np.ascontiguousarray(f64.T)
    for file_type in common.FILE_TYPES:
        common.load_stored(model, None, files, gguf_name, file_type)
        ref, low = run(model, mel, length, torch.float64), run(model, mel, length, torch.float32)
        rounded = None
        if file_type != "F32":
            with rounded_inputs(model, files[file_type]):
                rounded = run(model, mel, length, torch.float64)
        for name in ("encoder", "offline", "probs"):
            golden.quantity(file_type, name, ref[name], low[name], None if rounded is None else rounded[name])
        common.activation_norms(f"{case} {file_type}", features=f64, **ref)
        p = ref["probs"]
        print(f"{case} {file_type}: {p.shape[0]} frames, probabilities in [{p.min():.3g}, {p.max():.3g}], "
              f"{float(np.mean((p > 0.05) & (p < 0.95))):.2f} of them between 0.05 and 0.95", flush=True)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    common.run_cases(argv, "sortformer", CASES, generate,
                     [__file__, converter.__file__, reference.__file__, maker.__file__], SEED)


if __name__ == "__main__":
    main(sys.argv[1:])
