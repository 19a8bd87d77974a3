"""The transformers side of the Parakeet streaming benchmark, on the weights parakeet_stream_model.py saved.

    python parakeet_stream_vs_transformers.py HF_DIR AUDIO.wav THREADS RIGHT|buffered

Cache-aware (NemotronAsrStreamingForRNNT): the class's own streaming generate() over the mel chunks it
requires (1 + 8 r frames, then 8 (r + 1)); a chunk's time is the interval between two chunk requests (its
encoding and the decoding of its frames). The log-mel of the whole audio is computed once beforehand and
reported apart. Buffered (ParakeetForRNNT): the reference loop of tools/reference/parakeet_stream_reference.py
over the windows of (L, C, R) = (70, 13, 13): the feature extractor and ParakeetEncoder's modules over each
window with the chunked attention mask, then greedy decoding of the kept frames with the model's decoder and
joint. Prints one line in the format of parakeet_stream_bench.
"""

import os
import resource
import sys
import time

import numpy as np
import soundfile
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "reference"))
import parakeet_stream_reference as ref  # noqa: E402
from transformers import (NemotronAsrStreamingFeatureExtractor, NemotronAsrStreamingForRNNT,  # noqa: E402
                          ParakeetFeatureExtractor, ParakeetForRNNT)
from transformers.models.parakeet.generation_parakeet import ParakeetRNNTDecoderCache  # noqa: E402
from transformers.models.parakeet.modeling_parakeet import ParakeetEncoderModelOutput  # noqa: E402


def cache_aware(model_dir, audio, right):
    model = NemotronAsrStreamingForRNNT.from_pretrained(model_dir, attn_implementation="sdpa").float().eval()
    model.generation_config.decoder_start_token_id = model.config.blank_token_id
    n_mels = model.config.encoder_config.num_mel_bins
    t = time.perf_counter()
    features = NemotronAsrStreamingFeatureExtractor(feature_size=n_mels)(
        audio, sampling_rate=16000, return_tensors="pt").input_features.float()
    mel_s = time.perf_counter() - t
    bounds = ref.chunks_of(features, right)
    marks = []

    def pieces():
        for start, size in bounds:
            marks.append(time.perf_counter())
            yield features[:, start:start + size]
        marks.append(time.perf_counter())

    start = time.perf_counter()
    with torch.no_grad():
        out = model.generate(input_features=pieces(), num_lookahead_tokens=right)
    wall = time.perf_counter() - start
    if len(marks) == len(bounds):  # generate stopped without asking past the last chunk
        marks.append(start + wall)
    times = [b - a for a, b in zip(marks, marks[1:])]
    tokens = sum(1 for k in out.sequences[0].tolist()[1:] if k != model.config.blank_token_id)
    return times, wall, mel_s, tokens


def buffered(model_dir, audio):
    model = ParakeetForRNNT.from_pretrained(model_dir, attn_implementation="sdpa").float().eval()
    ref.BUFFERED = (70, 13, 13)
    blank, vocab = model.config.blank_token_id, model.config.vocab_size
    extractor = ParakeetFeatureExtractor(feature_size=model.config.encoder_config.num_mel_bins)
    encoder = model.encoder
    cache = ParakeetRNNTDecoderCache(model.config)
    last = torch.tensor([[blank]])
    times, tokens, mel_s = [], 0, 0.0
    start = time.perf_counter()
    with torch.no_grad():
        for begin, length, skip, keep in ref.buffered_windows(len(audio)):
            t = time.perf_counter()
            piece = np.zeros(length, dtype=np.float32)
            lo, hi = max(begin, 0), min(begin + length, len(audio))
            piece[lo - begin:hi - begin] = audio[lo:hi]
            features = extractor(piece, sampling_rate=16000, return_tensors="pt").input_features.float()
            mel_s += time.perf_counter() - t
            hidden = encoder.subsampling(features) * encoder.input_scale
            positions = encoder.encode_positions(hidden)
            n = hidden.shape[1]
            valid = length // ref.FRAME
            mask = torch.from_numpy(ref.buffered_mask(n, *ref.BUFFERED, valid))[None, None]
            for layer in encoder.layers:
                hidden = layer(hidden, attention_mask=mask, position_embeddings=positions)
            keep = n - skip if keep is None else min(n - skip, keep)
            pooler = model.encoder_projector(hidden[:, skip:skip + keep])
            for f in range(keep):
                for _ in range(model.config.max_symbols_per_step):
                    step = model(encoder_outputs=ParakeetEncoderModelOutput(pooler_output=pooler[:, f:f + 1]),
                                 decoder_input_ids=last, decoder_cache=cache)
                    k = int(torch.argmax(step.logits[0, -1, :vocab]))
                    if k == blank:
                        last = torch.tensor([[blank]])
                        break
                    tokens += 1
                    last = torch.tensor([[k]])
            times.append(time.perf_counter() - t)
    return times, time.perf_counter() - start, mel_s, tokens


def main():
    model_dir, wav, threads, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    torch.set_num_threads(threads)
    audio, rate = soundfile.read(wav, dtype="float32")
    assert rate == 16000
    if mode == "buffered":
        times, wall, mel_s, tokens = buffered(model_dir, audio)
    else:
        times, wall, mel_s, tokens = cache_aware(model_dir, audio, int(mode))
    steady = sorted(times[1:])[len(times[1:]) // 2] if len(times) > 1 else 0.0
    audio_s = len(audio) / 16000
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"torch {'buffered' if mode == 'buffered' else 'cache-aware'} threads={threads} "
          f"right={'LCR' if mode == 'buffered' else mode} audio={audio_s:.1f}s first_chunk={times[0] * 1000:.1f}ms "
          f"steady_chunk={steady * 1000:.1f}ms chunks={len(times)} rtf={wall / audio_s:.4f} "
          f"mel={mel_s * 1000:.0f}ms tokens={tokens} peak_rss={peak:.0f}MiB")


if __name__ == "__main__":
    main()
