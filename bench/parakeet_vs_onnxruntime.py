"""Parakeet's 0.6B encoder in onnxruntime beside ours, on the same random weights at the real geometry.

    python parakeet_vs_onnxruntime.py [BUILD_DIR] [--threads 2] [--seconds 10] [--reps 3] [--runs 3]
        [--work DIR] [--export dynamic|fixed] [--baseline OTHER_BUILD_DIR] [--load spin|heavy]

Writes the F16 and Q8_0 models of `parakeet_bench write`, exports the encoder of parakeet_torch_bench.py
(the F16 file's weights as float32; the subsampling front and the 24 blocks) with `torch.onnx.export`, and
makes its int8 form with onnxruntime's `quantize_dynamic` of that fp32 file. `--export dynamic` (the
default) gives the graph a free number of mel frames and output frames, as the exports users run do
(sherpa-onnx, onnx-asr): the relative positions and their projection are computed from the input's length on
every run. `--export fixed` traces the one length of `--seconds`; onnxruntime then folds the positional
projection of every block into a constant, work that no export taking any length can skip. A new export is
checked against the PyTorch module (at two lengths for the dynamic one) before it is used. Then, interleaved
for `--reps` rounds, each side in its own process: ours F16, onnxruntime fp32, ours Q8_0, onnxruntime int8,
and the same encoder in PyTorch float32 (parakeet_torch_bench.py's, on the F16 file's weights widened). A
process warms up once and times `--runs` encoder passes over the same 10 s of espeak-ng speech; ours reports
the encoder graph's time (`encode=`), onnxruntime the session's run on the log-mel features. Prints the
medians and the ratio table (onnxruntime time / ours: above 1 means ours is faster). Run with the reference
environment of tools/reference; about 5 GB of files go to a temporary folder unless --work keeps them.
--baseline adds the F16 and Q8_0 runs of another build (an older commit's) to every round, for before/after
figures. --load spin|heavy runs every round beside the load of bench/under_load.py, one generator per CPU of
the process's mask (run it under taskset: the load shares those CPUs). Ours runs with the OpenMP wait of the
application's worker (GOMP_SPINCOUNT=1000) unless the environment chooses one.
"""

import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def speech(work, seconds):
    say = work / "say.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", str(say),
                    "The settings window opens from the tray. Dictation starts when you hold the shortcut and "
                    "stops when you let go; the transcript is pasted where the cursor is."], check=True)
    out = work / f"a{seconds}.wav"
    subprocess.run(["sox", str(say), "-r", "16000", "-c", "1", "-b", "16", str(out), "repeat", "8",
                    "trim", "0", str(seconds)], check=True)
    return out


def onnx_paths(work, form, seconds):
    """The fp32 and int8 files of one export. Each form has its own folder, since the exporter writes every
    weight as a file named after its tensor beside the graph; a fixed export runs only its own length."""
    folder = work / ("onnx_dynamic" if form == "dynamic" else f"onnx_fixed_{seconds}s")
    return folder / "encoder_fp32.onnx", folder / "encoder_int8.onnx"


# Largest difference of the onnxruntime output from the PyTorch module's, relative to the output's largest
# magnitude: both are float32 and differ only in the order of their sums (6e-7 measured on 10 s and 6 s).
EXPORT_TOLERANCE = 1e-4


def features_of(f16_model, wav):
    """The log-mel features the onnxruntime and PyTorch sides run on, as [frames, mels]."""
    sys.path.insert(0, str(HERE))
    import parakeet_torch_bench as ref
    kv, _ = ref.load(str(f16_model))
    return ref.features(ref.read_wav(str(wav)), int(kv["stt.frontend.num_mels"])).numpy()


def export(f16_model, onnx_path, wav, dynamic):
    """The encoder of parakeet_torch_bench as an ONNX graph with its weights as float32 initializers, checked
    against the module in onnxruntime: on `wav` and, for a dynamic graph, on a shorter cut of it. Returns the
    features of `wav`."""
    import numpy as np
    import torch
    sys.path.insert(0, str(HERE))
    import parakeet_torch_bench as ref

    kv, w = ref.load(str(f16_model))
    samples = ref.read_wav(str(wav))
    n_mels = int(kv["stt.frontend.num_mels"])
    mel = ref.features(samples, n_mels)

    class Encoder(torch.nn.Module):
        def __init__(self):
            super().__init__()
            # Registered as buffers so the exporter writes them once as initializers.
            self.names = sorted(w)
            for i, name in enumerate(self.names):
                self.register_buffer(f"w{i}", w[name].contiguous())

        def forward(self, features):
            # Under the tracer the frame count read from the input's shape stays a graph value, so the
            # positions, the views and the shift index follow the input's length.
            weights = {name: getattr(self, f"w{i}") for i, name in enumerate(self.names)}
            return ref.encoder(weights, features, kv)

    axes = {"mel": {0: "frames"}, "enc": {0: "time"}} if dynamic else None
    onnx_path.parent.mkdir(parents=True, exist_ok=True)
    with torch.inference_mode():
        torch.onnx.export(Encoder().eval(), (mel,), str(onnx_path), input_names=["mel"], output_names=["enc"],
                          opset_version=17, dynamo=False, external_data=True, dynamic_axes=axes)
        # A cut whose frame count is no multiple of the subsampling's 8 and not the traced one.
        checks = [mel, ref.features(samples[: len(samples) * 5 // 8], n_mels)] if dynamic else [mel]
        expected = [ref.encoder(w, m, kv).numpy() for m in checks]
    sess = ort_session(onnx_path, 2)
    for m, want in zip(checks, expected):
        got = sess.run(None, {"mel": m.numpy()})[0]
        err = float(np.abs(got - want).max() / np.abs(want).max()) if got.shape == want.shape else float("inf")
        print(f"export check: {m.shape[0]} mel frames -> {got.shape[0]} encoder frames, "
              f"largest difference {err:.1e} of the largest output", flush=True)
        if not err <= EXPORT_TOLERANCE:
            onnx_path.unlink()
            raise RuntimeError(f"the ONNX export differs from the PyTorch encoder on {m.shape[0]} mel frames")
    return mel.numpy()


def quantize(fp32_path, int8_path):
    from onnxruntime.quantization import QuantType, quantize_dynamic
    quantize_dynamic(str(fp32_path), str(int8_path), weight_type=QuantType.QInt8, use_external_data_format=True)


def ort_session(onnx_path, threads, profile_prefix=None):
    """The CPU session both benchmarks time: `threads` intra-op threads, sequential, all optimisations; with
    `profile_prefix`, onnxruntime's own per-node profile goes to a JSON file of that prefix."""
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    opts.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    if profile_prefix is not None:
        opts.enable_profiling = True
        opts.profile_file_prefix = str(profile_prefix)
    return ort.InferenceSession(str(onnx_path), opts, providers=["CPUExecutionProvider"])


def run_ort(onnx_path, mel_path, threads, runs):
    """One process: load, warm up, then `runs` timed passes; prints one `ort ... ms` line per pass."""
    import numpy as np
    sess = ort_session(onnx_path, threads)
    mel = np.load(mel_path)
    sess.run(None, {"mel": mel})
    for _ in range(runs):
        t0 = time.perf_counter()
        sess.run(None, {"mel": mel})
        print(f"ort encode={(time.perf_counter() - t0) * 1000:.0f}ms", flush=True)


def run_torch(f16_model, mel_path, threads, runs):
    """The same encoder in PyTorch float32 (the F16 file's weights widened), timed like run_ort."""
    import numpy as np
    import torch
    sys.path.insert(0, str(HERE))
    import parakeet_torch_bench as ref
    torch.set_num_threads(threads)
    kv, w = ref.load(str(f16_model))
    mel = torch.from_numpy(np.load(mel_path))
    with torch.inference_mode():
        ref.encoder(w, mel, kv)
        for _ in range(runs):
            t0 = time.perf_counter()
            ref.encoder(w, mel, kv)
            print(f"torch encode={(time.perf_counter() - t0) * 1000:.0f}ms", flush=True)


def ours_environment():
    """The OpenMP wait the application gives its worker, unless the environment chooses one: libgomp's
    default spin collapses when other load shares the CPUs. The peers keep their own defaults."""
    env = dict(os.environ)
    if "OMP_WAIT_POLICY" not in env and "GOMP_SPINCOUNT" not in env:
        env["GOMP_SPINCOUNT"] = "1000"
    return env


def times(cmd, env=None):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    found = [float(v) for v in re.findall(r"encode=([0-9.]+)ms", out)]
    if not found:
        raise RuntimeError(f"no encoder time in the output of {cmd[0]}: {out}")
    return found


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "ort-run":
        run_ort(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "torch-run":
        run_torch(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build" / "release"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=None, help="keep the models in this folder (written when missing)")
    ap.add_argument("--export", choices=("dynamic", "fixed"), default="dynamic",
                    help="an ONNX graph for any number of frames (as users run it) or for --seconds only")
    ap.add_argument("--baseline", default=None, help="another build folder whose runs join every round")
    ap.add_argument("--load", choices=("spin", "heavy"), default=None,
                    help="run every round beside a load of bench/under_load.py on this process's CPUs")
    args = ap.parse_args()

    bench = pathlib.Path(args.build) / "bench" / "parakeet_bench"
    work = pathlib.Path(args.work) if args.work else pathlib.Path(tempfile.mkdtemp())
    work.mkdir(parents=True, exist_ok=True)
    try:
        wav = speech(work, args.seconds)
        models = {kind: work / f"tdt_{kind}.gguf" for kind in ("f16", "q8_0")}
        for kind, path in models.items():
            if not path.exists():
                subprocess.run([str(bench), "write", str(path), kind], check=True)
        fp32, int8 = onnx_paths(work, args.export, args.seconds)
        mel_path = work / f"mel{args.seconds}.npy"
        import numpy as np
        if not fp32.exists():
            np.save(mel_path, export(models["f16"], fp32, wav, args.export == "dynamic"))
            int8.unlink(missing_ok=True)  # made from the fp32 file just replaced
        elif not mel_path.exists():
            np.save(mel_path, features_of(models["f16"], wav))
        if not int8.exists():
            quantize(fp32, int8)

        t = str(args.threads)
        sides = {
            "ours F16": [str(bench), "run", str(models["f16"]), str(wav), t, str(args.runs)],
            "ort fp32": [sys.executable, __file__, "ort-run", str(fp32), str(mel_path), t, str(args.runs)],
            "ours Q8_0": [str(bench), "run", str(models["q8_0"]), str(wav), t, str(args.runs)],
            "ort int8": [sys.executable, __file__, "ort-run", str(int8), str(mel_path), t, str(args.runs)],
            "torch fp32": [sys.executable, __file__, "torch-run", str(models["f16"]), str(mel_path), t,
                           str(args.runs)],
        }
        if args.baseline:
            other = str(pathlib.Path(args.baseline) / "bench" / "parakeet_bench")
            sides = {"baseline F16": [other, "run", str(models["f16"]), str(wav), t, str(args.runs)], **sides}
            sides["baseline Q8_0"] = [other, "run", str(models["q8_0"]), str(wav), t, str(args.runs)]
        per_round = {name: [] for name in sides}
        ours_env = ours_environment()
        loads = []
        if args.load:
            sys.path.insert(0, str(HERE))
            import under_load
            loads = under_load.start_on(args.load, os.sched_getaffinity(0), str(work))
        try:
            for rep in range(args.reps):
                for name, cmd in sides.items():
                    env = ours_env if cmd[0] != sys.executable else None
                    per_round[name].append(statistics.median(times(cmd, env)))
                    print(f"round {rep + 1} {name}: {per_round[name][-1]:.0f} ms", flush=True)
        finally:
            if loads:
                under_load.stop(loads)
        med = {name: statistics.median(v) for name, v in per_round.items()}

        beside = f", beside the {args.load} load" if args.load else ""
        print(f"\nParakeet 0.6B encoder, {args.seconds} s, {args.threads} threads{beside}, {args.export} export, "
              f"median of {args.reps} rounds (each the median of {args.runs} runs), ms:")
        print("| side | encoder ms | rounds |")
        print("|---|---|---|")
        for name, v in per_round.items():
            print(f"| {name} | {med[name]:.0f} | {' / '.join(f'{x:.0f}' for x in v)} |")
        print("\n| pair | ratio (peer / ours; > 1 ours faster) |")
        print("|---|---|")
        pairs = [("ours F16", "ort fp32"), ("ours Q8_0", "ort int8"), ("ours Q8_0", "ort fp32"),
                 ("ours Q8_0", "ours F16"), ("ours F16", "torch fp32"), ("ours Q8_0", "torch fp32")]
        if args.baseline:
            pairs += [("baseline F16", "ort fp32"), ("baseline Q8_0", "ort int8"), ("baseline Q8_0", "baseline F16"),
                      ("ours F16", "baseline F16"), ("ours Q8_0", "baseline Q8_0")]
        for ours, peer in pairs:
            print(f"| {ours} vs {peer} | {med[peer] / med[ours]:.2f}x |")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
