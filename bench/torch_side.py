"""What the benchmarks beside PyTorch share: espeak-ng speech of an exact length, timing a callable the
way our bench programs time a run (a warm-up, then the median), and reading one JSON line from a child.

Each measurement runs in a process of its own, and so does the writing of the models: on Linux a child
inherits its parent's peak resident memory, which would hide the child's own figure.
"""

import json
import os
import resource
import subprocess
import time

TEXT = ("The quick brown fox jumps over the lazy dog while seven ships sail past the harbour. "
        "Numbers such as forty two and names like Margaret and Oliver make the sentence longer. ")


def write_speech(folder, seconds):
    """espeak-ng speech at 16 kHz, 16-bit mono, cut or padded with silence to exactly `seconds`."""
    import numpy as np
    import soundfile

    raw, wav = os.path.join(folder, "raw.wav"), os.path.join(folder, f"speech-{seconds}s.wav")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, TEXT * (1 + seconds // 8)], check=True)
    subprocess.run(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
    audio, _ = soundfile.read(wav, dtype="int16")
    audio = np.pad(audio, (0, max(0, seconds * 16000 - len(audio))))[: seconds * 16000]
    soundfile.write(wav, audio, 16000, subtype="PCM_16")
    return wav


def timed(run, audio_s, runs):
    """One JSON line as the bench programs print it: the median of `runs` after a warm-up."""
    seconds = []
    for i in range(runs + 1):
        start = time.perf_counter()
        run()
        if i > 0:
            seconds.append(time.perf_counter() - start)
    seconds.sort()
    median = seconds[len(seconds) // 2]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"audio_s": audio_s, "run_s": median, "rtf": median / audio_s, "peak_rss_mb": peak}))


def run_json(argv):
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def compare(argv, script, family, seconds, write_models, torch_side, reference="PyTorch"):
    """The command line of a benchmark beside PyTorch. With "--write-models FOLDER" or "--torch-side
    FOLDER WAV THREADS RUNS" the script is the child that does that one thing; otherwise it writes the
    models and the speech into a temporary folder and prints one table row per weight type, length and
    thread count: ours as `{family}-{f32,q8_0}.gguf` through bench/moonshine_bench (a plain timed
    murmex_run of any model), theirs through `torch_side`."""
    import sys
    import tempfile

    if argv and argv[0] == "--torch-side":
        torch_side(argv[1], argv[2], int(argv[3]), int(argv[4]))
        return
    if argv and argv[0] == "--write-models":
        write_models(argv[1])
        return
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = argv[0] if argv and not argv[0].startswith("--") else os.path.join(root, "build", "release")
    runs = argv[argv.index("--runs") + 1] if "--runs" in argv else "3"
    threads = [int(t) for t in (argv[argv.index("--threads") + 1] if "--threads" in argv else "2,8").split(",")]
    ours = os.path.join(build, "bench", "moonshine_bench")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, script, "--write-models", folder], check=True)
        speech = {s: write_speech(folder, s) for s in seconds}
        print(f"load average at the start: {os.getloadavg()[0]:.1f}")
        print(f"| weights | audio | threads | RTF (murmex / {reference}) | speed-up | peak MB (murmex / {reference}) |")
        print("|---|---|---|---|---|---|")
        for t in threads:
            for s, wav in speech.items():
                theirs = run_json([sys.executable, script, "--torch-side", folder, wav, str(t), runs])
                for kind in ("f32", "q8_0"):
                    a = run_json([ours, os.path.join(folder, f"{family}-{kind}.gguf"), wav, str(t), runs])
                    print(f"| {kind.upper()} | {s} s | {t} | {a['rtf']:.4f} / {theirs['rtf']:.4f} | "
                          f"{theirs['rtf'] / a['rtf']:.2f}x | {a['peak_rss_mb']:.0f} / {theirs['peak_rss_mb']:.0f} |",
                          flush=True)
        print(f"load average at the end: {os.getloadavg()[0]:.1f}")
