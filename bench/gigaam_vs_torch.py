#!/usr/bin/env python3
"""The library's GigaAM run beside the `gigaam` package's PyTorch modules on the CPU, on the same random
weights at the package's encoder defaults (16 blocks 768 wide, 16 heads, feed-forward 3072, kernel 31, 64
mels, n_fft 400, hop 160; subsampling by two Conv1d of kernel 5) with an RNN-T head of GigaAM's published
size (LSTM predictor 320, joint 320, 34 classes: 33 characters and the blank); about 240M parameters.

    tools/reference/.venv/bin/python bench/gigaam_vs_torch.py [BUILD_DIR] [--threads 2,8] [--runs N]

Both sides go from samples to text: the front end (ours; the package's FeatureExtractor), the encoder and
greedy transducer decoding (ours on the host; the package's RNNTGreedyDecoding). Each measurement (and the
writing of the models) runs in a process of its own: the median of N runs after a warm-up, its time per
stage, the real-time factor (wall time / audio time, lower is faster) and peak resident memory. The blank's
output bias is raised by 1 so that random weights emit a sparse token stream as a trained model does. The
models (F32 on both sides; ours also in Q8_0, the convolutions in F16) and 5 s and 20 s of espeak-ng speech
go into a temporary folder.
"""

import importlib.util
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from torch_side import run_json, write_speech  # noqa: E402

ENCODER = dict(feat_in=64, n_layers=16, d_model=768, subsampling_factor=4, ff_expansion_factor=4,
               self_attention_model="rotary", n_heads=16, pos_emb_max_len=5000, conv_kernel_size=31,
               subs_kernel_size=5)
HEAD = dict(decoder=dict(pred_hidden=320, pred_rnn_layers=1, num_classes=34),
            joint=dict(enc_hidden=768, pred_hidden=320, joint_hidden=320, num_classes=34))
PRE = dict(sample_rate=16000, features=64, n_fft=400, win_length=400, hop_length=160)
KINDS = ("f32", "q8_0")
VOCAB = [" "] + [chr(ord("a") + i) for i in range(26)] + ["0", "1", "2", "3", "4", "5"]  # the blank is class 33


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_model():
    import torch
    from gigaam.decoder import RNNTHead
    from gigaam.encoder import ConformerEncoder
    from gigaam.preprocess import FeatureExtractor

    ref = load("gigaam_reference", os.path.join(ROOT, "tools", "reference", "gigaam_reference.py"))
    model = torch.nn.Module()
    # The package's front end, whose window and filterbank buffers a checkpoint carries and the converter reads.
    model.preprocessor = FeatureExtractor(PRE["sample_rate"], PRE["features"])
    args = {k: v for k, v in ENCODER.items() if k != "subs_kernel_size"}
    model.encoder = ConformerEncoder(**args)
    model.encoder.pre_encode = ref.Conv1dSubsampling(ENCODER["feat_in"], ENCODER["d_model"],
                                                     ENCODER["subs_kernel_size"])
    for layer in model.encoder.layers:
        layer.conv.batch_norm = ref.ChannelLayerNorm(ENCODER["d_model"])
    model.head = RNNTHead(decoder=HEAD["decoder"], joint=HEAD["joint"])
    return model.eval()


def write_models(folder):
    import torch

    torch.manual_seed(3)
    model = build_model()  # before the converter, whose folder holds a gigaam.py of its own
    converter = load("gigaam_convert", os.path.join(ROOT, "tools", "convert", "gigaam.py"))
    with torch.no_grad():
        model.head.joint.joint_net[1].bias[-1] += 1.0
    torch.save(model.state_dict(), os.path.join(folder, "reference.pt"))
    window, fb = converter.frontend_of(model.state_dict(), PRE)
    cfg = dict(encoder=ENCODER, head=HEAD, preprocessor=PRE)
    for kind in KINDS:
        converter.convert(model.state_dict(), cfg, os.path.join(folder, f"gigaam-{kind}.gguf"), VOCAB, window, fb,
                          kind)


def torch_side(folder, raw, threads, runs):
    """Runs in its own process: the package's front end, encoder and greedy transducer on one file."""
    import numpy as np
    import torch
    from gigaam.decoding import RNNTGreedyDecoding
    from gigaam.preprocess import FeatureExtractor

    model = build_model()
    model.load_state_dict(torch.load(os.path.join(folder, "reference.pt")))
    torch.set_num_threads(threads)  # after the reference module, which sets its own count
    frontend = FeatureExtractor(PRE["sample_rate"], PRE["features"])
    decoding = RNNTGreedyDecoding(VOCAB)
    audio = torch.from_numpy(np.fromfile(raw, dtype=np.float32))[None]
    length = torch.tensor([audio.shape[-1]])
    samples = []
    for i in range(runs + 1):
        with torch.inference_mode():
            t0 = time.perf_counter()
            features, feature_lengths = frontend(audio, length)
            t1 = time.perf_counter()
            encoded, encoded_len = model.encoder(features, feature_lengths)
            t2 = time.perf_counter()
            text = decoding.decode(model.head, encoded, encoded_len)[0]
            t3 = time.perf_counter()
        if i > 0:
            samples.append((t3 - t0, t1 - t0, t2 - t1, t3 - t2, len(text)))
    samples.sort()
    run_s, frontend_s, encoder_s, decoder_s, tokens = samples[len(samples) // 2]
    audio_s = audio.shape[-1] / 16000.0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"audio_s": audio_s, "run_s": run_s, "rtf": run_s / audio_s, "peak_rss_mb": peak,
                      "frontend_s": frontend_s, "encoder_s": encoder_s, "decoder_s": decoder_s, "tokens": tokens}))


def stages(r):
    return f"{r['frontend_s']:.3f} / {r['encoder_s']:.3f} / {r['decoder_s']:.3f}"


def main(argv):
    if argv and argv[0] == "--torch-side":
        torch_side(argv[1], argv[2], int(argv[3]), int(argv[4]))
        return
    if argv and argv[0] == "--write-models":
        write_models(argv[1])
        return
    import numpy as np
    import soundfile

    build = argv[0] if argv and not argv[0].startswith("--") else os.path.join(ROOT, "build", "release")
    runs = argv[argv.index("--runs") + 1] if "--runs" in argv else "3"
    threads = [int(t) for t in (argv[argv.index("--threads") + 1] if "--threads" in argv else "2,8").split(",")]
    ours = os.path.join(build, "bench", "gigaam_bench")
    script = os.path.abspath(__file__)
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, script, "--write-models", folder], check=True)
        raws = {}
        for s in (5, 20):
            audio, _ = soundfile.read(write_speech(folder, s), dtype="float32")
            raws[s] = os.path.join(folder, f"speech-{s}s.f32")
            audio.astype(np.float32).tofile(raws[s])
        print(f"load average at the start: {os.getloadavg()[0]:.1f}")
        print("| weights | audio | threads | RTF (murmex / PyTorch) | speed-up | peak MB (murmex / PyTorch) | "
              "front end / encoder / decoder s, murmex | the same, PyTorch | tokens (murmex / PyTorch) |")
        print("|---|---|---|---|---|---|---|---|---|")
        for t in threads:
            for s, raw in raws.items():
                theirs = run_json([sys.executable, script, "--torch-side", folder, raw, str(t), runs])
                for kind in KINDS:
                    a = run_json([ours, os.path.join(folder, f"gigaam-{kind}.gguf"), raw, str(t), runs])
                    print(f"| {kind.upper()} | {s} s | {t} | {a['rtf']:.4f} / {theirs['rtf']:.4f} | "
                          f"{theirs['rtf'] / a['rtf']:.2f}x | {a['peak_rss_mb']:.0f} / {theirs['peak_rss_mb']:.0f} | "
                          f"{stages(a)} | {stages(theirs)} | {a['tokens']} / {theirs['tokens']} |", flush=True)
        print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main(sys.argv[1:])
