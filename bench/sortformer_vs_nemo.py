"""NeMo's SortformerEncLabelModel.forward_streaming on the benchmark's features, on the CPU.

    python bench/sortformer_vs_nemo.py MODEL.pt SECONDS PRESET THREADS

MODEL.pt is what bench/sortformer_model.py writes. The log-mel features are the deterministic pattern
bench/sortformer_bench.cpp builds (128 bins, 100 frames per second); PRESET is high_latency or
low_latency. Prints one line like the library's bench: real-time factor (wall time of the stream / audio
time), the same from the median time of a streaming step times the step count, and the process's peak
resident memory.
"""

import resource
import sys
import time

import numpy as np
import torch
from omegaconf import OmegaConf

PRESETS = {  # chunk, right context, FIFO, update period, cache
    "very_high_latency": (340, 40, 40, 300, 188),
    "high_latency": (124, 1, 124, 124, 188),
    "low_latency": (6, 7, 188, 144, 188),
}


def features(n_mels, n_frames):
    i = np.arange(n_mels * n_frames, dtype=np.int64)
    return (np.sin(0.37 * (i % 977)) + 0.1 * (i % 7)).astype(np.float32).reshape(n_mels, n_frames)


def main():
    from nemo.collections.asr.models import SortformerEncLabelModel

    path, seconds, preset, threads = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    torch.set_num_threads(threads)
    saved = torch.load(path, weights_only=False)
    model = SortformerEncLabelModel(cfg=OmegaConf.create(saved["cfg"]))
    model.load_state_dict(saved["state"])
    model.eval()
    m = model.sortformer_modules
    m.chunk_len, m.chunk_right_context, m.fifo_len, m.spkcache_update_period, m.spkcache_len = PRESETS[preset]
    mel = torch.from_numpy(features(128, int(seconds * 100)))[None]
    steps = []
    step = model.forward_streaming_step

    def timed_step(*args, **kwargs):
        t0 = time.perf_counter()
        out = step(*args, **kwargs)
        steps.append(time.perf_counter() - t0)
        return out

    model.forward_streaming_step = timed_step
    with torch.inference_mode():
        start = time.perf_counter()
        probs = model.forward_streaming(mel, torch.tensor([mel.shape[2]]))
        wall = time.perf_counter() - start
    median = sorted(steps)[len(steps) // 2]
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"nemo {preset} {seconds:.0f}s threads {threads}: rtf {wall / seconds:.4f} ({wall:.2f} s) "
          f"median-chunk rtf {median * len(steps) / seconds:.4f} ({len(steps)} chunks) frames {probs.shape[1]} "
          f"peak {peak_mb:.0f} MB")


if __name__ == "__main__":
    main()
