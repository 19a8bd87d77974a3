"""transformers' WhisperForConditionalGeneration on the CPU, timed like bench/whisper_bench: the encoder
over one 30-s window and one cached decoder step after a four-token prompt (median after a warm-up).
The weights are the CTranslate2 base model read by tools/convert/whisper_ct2.py, in float32.

    tools/reference/.venv/bin/python bench/whisper_torch_bench.py CT2_DIR THREADS [RUNS]

Prints one JSON line: encoder seconds, step milliseconds, peak resident memory.
"""

import json
import resource
import statistics
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "reference"))
import whisper_reference  # noqa: E402


def main(ct2_dir, threads, runs):
    torch.set_num_threads(threads)
    model = whisper_reference.load_base(ct2_dir)
    mel = torch.sin(torch.arange(80 * 3000, dtype=torch.float32) * 0.001).reshape(1, 80, 3000)
    times = []
    with torch.inference_mode():
        for r in range(runs + 1):
            start = time.perf_counter()
            enc = model.model.encoder(mel).last_hidden_state
            if r > 0:
                times.append(time.perf_counter() - start)
        decoder = model.model.decoder
        out = decoder(input_ids=torch.tensor([[50258, 50259, 50359, 50363]]), encoder_hidden_states=enc,
                      use_cache=True)
        past = out.past_key_values
        steps = []
        for i in range(8 * runs):
            start = time.perf_counter()
            out = decoder(input_ids=torch.tensor([[440]]), encoder_hidden_states=enc, past_key_values=past,
                          use_cache=True, position_ids=torch.tensor([[4 + i]]))
            model.proj_out(out.last_hidden_state)
            past = out.past_key_values
            steps.append(time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"encoder_s": statistics.median(times), "step_ms": 1000 * statistics.median(steps),
                      "peak_rss_mb": peak}))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 3)
