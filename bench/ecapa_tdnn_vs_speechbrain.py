#!/usr/bin/env python3
"""The library's ECAPA-TDNN language identifier beside speechbrain 1.1.2 on the same weights, at the
VoxLingua107 geometry (60 mels, channels 1024 x 4 and 3072, kernels [5,3,3,3,1], dilations [1,2,3,4,1],
attention and SE 128, embedding 256, classifier 512, 107 labels) with random weights.

    tools/reference/.venv/bin/python bench/ecapa_tdnn_vs_speechbrain.py [BUILD_DIR] [--threads 2,8]
        [--seconds 3,30] [--runs N] [--type f32|f16|q8_0]

Both sides do a whole identification per call: features (speechbrain's Fbank with sentence-mean
normalisation on its side, the library's front end on ours), the embedding network and the classifier.
Each measurement runs in a process of its own: the median of N calls after a warm-up and the peak
resident memory. The model (about 85 MB in F32) and the audio go into a temporary folder.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))

N_MELS = 60
CHANNELS = [1024, 1024, 1024, 1024, 3072]
LABELS = 107


def build_models():
    import torch
    from speechbrain.lobes.models.ECAPA_TDNN import ECAPA_TDNN
    from speechbrain.lobes.models.Xvector import Classifier

    torch.manual_seed(107)
    encoder = ECAPA_TDNN(N_MELS, channels=CHANNELS, kernel_sizes=[5, 3, 3, 3, 1], dilations=[1, 2, 3, 4, 1],
                         attention_channels=128, se_channels=128, lin_neurons=256)
    classifier = Classifier(input_shape=[None, None, 256], lin_blocks=1, lin_neurons=512, out_neurons=LABELS)
    with torch.no_grad():
        for module in (encoder, classifier):
            for name, b in module.named_buffers():
                if name.endswith("running_mean"):
                    b.uniform_(-0.2, 0.2)
                elif name.endswith("running_var"):
                    b.uniform_(0.5, 1.5)
    return encoder.eval(), classifier.eval()


def signal(seconds):
    t = np.arange(int(seconds * 16000)) / 16000.0
    f0 = 140.0 + 30.0 * np.sin(2 * np.pi * 0.5 * t)
    phase = 2 * np.pi * np.cumsum(f0) / 16000.0
    voiced = sum(np.sin(h * phase) / h for h in range(1, 6)) * (np.sin(2 * np.pi * 3 * t) > -0.3)
    noise = np.random.default_rng(3).standard_normal(t.size)
    return (0.2 * voiced + 0.01 * noise).astype(np.float32)


def torch_side(folder, samples_path, threads, runs):
    """One measurement in this process: speechbrain on the saved weights."""
    import time

    import torch
    from speechbrain.lobes.features import Fbank
    from speechbrain.processing.features import InputNormalization

    torch.set_num_threads(threads)
    encoder, classifier = build_models()
    encoder.load_state_dict(torch.load(os.path.join(folder, "embedding_model.ckpt")))
    classifier.load_state_dict(torch.load(os.path.join(folder, "classifier.ckpt")))
    fbank = Fbank(n_mels=N_MELS).eval()
    norm = InputNormalization(norm_type="sentence", std_norm=False).eval()
    wav = torch.from_numpy(np.fromfile(samples_path, dtype=np.float32))[None]
    ones = torch.ones(1)
    times = []
    with torch.inference_mode():
        for i in range(runs + 1):
            start = time.perf_counter()
            feats = norm(fbank(wav), ones)
            logits = classifier(encoder(feats))
            elapsed = (time.perf_counter() - start) * 1000.0
            if i > 0:
                times.append(elapsed)
    top = int(logits[0, 0].argmax())
    peak = peak_mib()
    print(json.dumps({"ms": round(sorted(times)[len(times) // 2], 2), "peak_rss_mib": round(peak), "top": top}))


def peak_mib():
    """This process's own peak resident memory (ru_maxrss would carry the parent's over exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def run_child(command, env):
    done = subprocess.run(command, check=True, capture_output=True, text=True, env=env)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--threads", default="2,8")
    ap.add_argument("--seconds", default="3,30")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--type", default="f32", choices=("f32", "f16", "q8_0"))
    ap.add_argument("--torch-side", nargs=4, metavar=("FOLDER", "SAMPLES", "THREADS", "RUNS"),
                    help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_side:
        folder, samples, threads, runs = a.torch_side
        torch_side(folder, samples, int(threads), int(runs))
        return

    import torch
    import ecapa_tdnn as converter

    bench = os.path.join(a.build_dir, "bench", "ecapa_tdnn_bench")
    with tempfile.TemporaryDirectory() as folder:
        encoder, classifier = build_models()
        torch.save(encoder.state_dict(), os.path.join(folder, "embedding_model.ckpt"))
        torch.save(classifier.state_dict(), os.path.join(folder, "classifier.ckpt"))
        codes = [f"l{i:03d}" for i in range(LABELS)]
        model = os.path.join(folder, "model.gguf")
        geometry = converter.geometry_of(encoder.state_dict(), classifier.state_dict())
        converter.convert(encoder.state_dict(), classifier.state_dict(), geometry, codes, codes, model, a.type)
        print(f"model: {os.path.getsize(model) / 2**20:.0f} MiB ({a.type}); {a.runs} calls per line, median")
        print(f"{'audio':>6} {'threads':>7} {'murmex ms':>10} {'speechbrain ms':>15} {'ratio':>6} "
              f"{'murmex MiB':>11} {'speechbrain MiB':>16}")
        for seconds in [float(s) for s in a.seconds.split(",")]:
            samples = os.path.join(folder, f"audio_{seconds:g}.f32")
            signal(seconds).tofile(samples)
            for threads in [int(t) for t in a.threads.split(",")]:
                env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
                ours = run_child([bench, model, samples, str(threads), str(a.runs)], env)
                theirs = run_child([sys.executable, os.path.abspath(__file__), "--torch-side", folder, samples,
                                    str(threads), str(a.runs)], env)
                agree = "" if ours["top"] == codes[theirs["top"]] else "  (top labels differ)"
                print(f"{seconds:>5g}s {threads:>7} {ours['ms']:>10.1f} {theirs['ms']:>15.1f} "
                      f"{theirs['ms'] / ours['ms']:>6.2f} {ours['peak_rss_mib']:>11.0f} "
                      f"{theirs['peak_rss_mib']:>16.0f}{agree}")


if __name__ == "__main__":
    main()
