#!/usr/bin/env python3
"""The library's streaming Moonshine (F32 and Q8_0) beside transformers `generate` on the CPU with the same
weights: the default geometry (d 320, 6 + 6 layers, 8 heads, vocabulary 32768) with seeded random weights
and the end-of-text row of the head zeroed, so both decode to the budget. One run per measurement, each in
its own process: single run on 10 s and 60 s at 2 and 8 threads (real-time factor, peak memory), then the
library's stream: 20 ms feed latency over the first 10 s and one decode pass at 10, 30 and 60 s.

    tools/reference/.venv/bin/python bench/moonshine_streaming_vs_transformers.py [BUILD_DIR] [--threads 2,8]
        [--seconds 10,60] [--stream-threads 2,8]

An empty list (`--seconds ""`) skips that part.

Needs the reference environment (tools/reference/setup). The models go to a temporary folder.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "reference"))
EOS = 2


def budget(samples, positions):
    return min(13 * samples // 32000 + 24, positions)


def peak_mib():
    """The high-water mark of this process image (ru_maxrss would carry the parent's across exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def torch_run(model_dir, audio_path, seconds, threads):
    import torch
    from transformers import MoonshineStreamingForConditionalGeneration

    torch.set_num_threads(threads)
    model = MoonshineStreamingForConditionalGeneration.from_pretrained(model_dir).eval()
    audio = np.fromfile(audio_path, dtype=np.float32)[: int(seconds * 16000)]
    x = torch.from_numpy(audio)[None]
    n = budget(len(audio), model.config.max_position_embeddings)
    with torch.no_grad():
        start = time.perf_counter()
        out = model.generate(input_values=x, attention_mask=torch.ones_like(x, dtype=torch.long),
                             max_new_tokens=n, min_new_tokens=n, do_sample=False, num_beams=1)
        took = time.perf_counter() - start
    peak = peak_mib()
    print(json.dumps({"audio_s": seconds, "run_s": took, "rtf": took / seconds,
                      "tokens": int(out.shape[1] - 1), "peak_mib": peak}))


def make_model(folder):
    import torch
    from moonshine_streaming_reference import randomise
    from transformers import MoonshineStreamingConfig, MoonshineStreamingForConditionalGeneration

    torch.manual_seed(320)
    config = MoonshineStreamingConfig(encoder_config=dict(num_key_value_heads=8), num_key_value_heads=8,
                                      decoder_start_token_id=1)
    model = MoonshineStreamingForConditionalGeneration(config).eval()
    randomise(model, 320)
    with torch.no_grad():
        model.proj_out.weight[EOS].zero_()
    model_dir = os.path.join(folder, "hf")
    model.save_pretrained(model_dir)
    files = {}
    for kind in ("f32", "q8_0"):
        files[kind] = os.path.join(folder, "moonshine-streaming-%s.gguf" % kind)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "convert", "moonshine_streaming.py"),
                        model_dir, files[kind], "--type", kind], check=True, capture_output=True)
    return model_dir, files


def run_json(argv, env=None):
    out = subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv):
    if argv and argv[0] == "--torch":
        torch_run(argv[1], argv[2], float(argv[3]), int(argv[4]))
        return
    build = argv[0] if argv and not argv[0].startswith("--") else os.path.join(ROOT, "build", "release")
    def numbers(flag, default):
        text = argv[argv.index(flag) + 1] if flag in argv else default
        return [int(t) for t in text.split(",") if t]

    threads = numbers("--threads", "2,8")
    seconds_list = numbers("--seconds", "10,60")
    stream_threads = numbers("--stream-threads", ",".join(str(t) for t in threads))
    ours = os.path.join(build, "bench", "moonshine_streaming_bench")
    env = dict(os.environ, MURMEX_NO_REPETITION_GUARD="1")
    with tempfile.TemporaryDirectory() as folder:
        model_dir, files = make_model(folder)
        audio = os.path.join(folder, "audio.f32")
        (0.1 * np.random.default_rng(60).standard_normal(60 * 16000)).astype(np.float32).tofile(audio)
        print("| audio | threads | RTF murmex F32 / Q8_0 / transformers | transformers ÷ murmex F32, Q8_0 "
              "| peak MiB murmex F32 / Q8_0 / transformers | tokens |")
        print("|---|---|---|---|---|---|")
        for seconds in seconds_list:
            for t in threads:
                a = run_json([ours, "run", files["f32"], audio, str(seconds), str(t)], env)
                q = run_json([ours, "run", files["q8_0"], audio, str(seconds), str(t)], env)
                b = run_json([sys.executable, __file__, "--torch", model_dir, audio, str(seconds), str(t)])
                print("| %d s | %d | %.3f / %.3f / %.3f | %.2fx, %.2fx | %.0f / %.0f / %.0f | %d / %d / %d |" % (
                    seconds, t, a["rtf"], q["rtf"], b["rtf"], b["rtf"] / a["rtf"], b["rtf"] / q["rtf"],
                    a["peak_mib"], q["peak_mib"], b["peak_mib"], a["tokens"], q["tokens"], b["tokens"]),
                    flush=True)
        print()
        print("| model | threads | 20 ms feed median / p95 / max ms | decode pass ms at 10 / 30 / 60 s "
              "| tokens at 10 / 30 / 60 s | peak MiB |")
        print("|---|---|---|---|---|---|")
        for kind in ("f32", "q8_0"):
            for t in stream_threads:
                s = run_json([ours, "stream", files[kind], audio, str(t)], env)
                print("| %s | %d | %.2f / %.2f / %.2f | %.1f / %.1f / %.1f | %d / %d / %d | %.0f |" % (
                    kind.upper(), t, s["feed_median_ms"], s["feed_p95_ms"], s["feed_max_ms"], s["pass_10s_ms"],
                    s["pass_30s_ms"], s["pass_60s_ms"], s["tokens_10s"], s["tokens_30s"], s["tokens_60s"],
                    s["peak_mib"]), flush=True)

if __name__ == "__main__":
    main(sys.argv[1:])
