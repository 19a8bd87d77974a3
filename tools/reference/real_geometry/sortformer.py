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
"""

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
    golden = common.Golden(folder / "golden.gguf", f"sortformer-{case}-real-geometry")
    golden.features(f64, f32)
    mel = np.ascontiguousarray(f64.T)
    for file_type in common.FILE_TYPES:
        common.load_stored(model, None, files, gguf_name, file_type)
        ref, low = run(model, mel, length, torch.float64), run(model, mel, length, torch.float32)
        for name in ("encoder", "offline", "probs"):
            golden.quantity(file_type, name, ref[name], low[name])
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
