"""Parakeet stream from raw audio: the streaming class's tokens when its feature extractor is fed audio pieces.

    tools/reference/.venv/bin/python tools/reference/parakeet_stream_feed_reference.py

Writes speech/tests/golden/parakeet_stream_feed_reference.gguf: per lookahead r of the menu, the tokens
(id, frame, 1) of NemotronAsrStreamingForRNNT's streaming generate() on the espeak-ng speech of the
Parakeet tests cut to SAMPLES[r] samples, with the weights of parakeet_stream_rnnt.gguf (rebuilt here from
the same seed; the script checks its first chunk gives that model's committed encoder output).

The mel chunks come from raw audio the way the class's processor cuts it: the first chunk's samples with
center=True, every later chunk from hop * frame - n_fft / 2 with center=False, and the rest of the audio
as the last chunk with is_last_audio_chunk=True. That last chunk is short; generate() refuses short
chunks, so its length check is lifted for the final one only and the class's own encoder and decoder run
it as they are (no padding), which is what a stream's finalize does.
"""

import os
import sys

import gguf
import numpy as np
import soundfile
import torch
from transformers import NemotronAsrStreamingConfig, NemotronAsrStreamingFeatureExtractor, NemotronAsrStreamingForRNNT

from golden_gguf import GoldenWriter
from parakeet_reference import AUDIO, GOLDEN
import parakeet_stream_reference as stream


class Golden:
    def __init__(self, path):
        self.tensors = {t.name: t for t in gguf.GGUFReader(path).tensors}

    def get_tensor(self, name):
        t = self.tensors[name]
        return np.asarray(t.data).reshape([int(n) for n in reversed(t.shape)])


# The speech cut per lookahead to whole frames and 37 samples: for r = 2 and 1 the last chunk then has 15
# frames; at r = 0 the class's subsampling takes no chunk shorter than the usual 8 frames, so there the
# audio ends on a whole chunk and the stream's finalize must add nothing.
SAMPLES = {2: 296 * 160 + 37, 1: 296 * 160 + 37, 0: 297 * 160 + 37}


def mel_chunks(extractor, audio, r):
    """The mel chunks of `audio` for lookahead r, cut from raw audio as the processor cuts it."""
    hop, n_fft = extractor.hop_length, extractor.n_fft
    first, later = 1 + 8 * r, 8 * (r + 1)
    features = lambda piece, **kw: extractor(piece, sampling_rate=16000, return_tensors="pt", **kw).input_features
    first_samples = (first - 1) * hop + extractor.win_length // 2
    chunks = [features(audio[:first_samples], center=True)[:, :first]]
    frame = first
    # A chunk that starts before the audio (r = 0) reads the zeros a centred pass pads with.
    audio = np.concatenate([np.zeros(n_fft // 2, dtype=audio.dtype), audio])
    while True:
        start = hop * frame
        need = later * hop + extractor.win_length
        if start + need <= len(audio):
            chunks.append(features(audio[start:start + need], center=False)[:, :later])
            frame += later
            continue
        rest = features(audio[start:], center=False, is_last_audio_chunk=True)
        total = (len(audio) - n_fft // 2) // hop  # the frames a center=True pass over the whole utterance counts
        rest = rest[:, :total - frame]
        if rest.shape[1] > 0:
            chunks.append(rest)
        return chunks


def generate(model, chunks, r, lift_last_check, blank=stream.BLANK):
    check = model._validate_stream_chunk
    if lift_last_check:
        # Every chunk before the last is whole, so a short chunk can only be the last one.
        short = chunks[-1].shape[1]
        model._validate_stream_chunk = lambda chunk, is_first_chunk: None if chunk.shape[1] == short else check(
            chunk, is_first_chunk)
    try:
        pieces = (c.to(model.dtype) for c in chunks)
        return stream.tokens_of(model.generate(input_features=pieces, num_lookahead_tokens=r), blank)
    finally:
        model._validate_stream_chunk = check


def main():
    torch.set_num_threads(1)
    audio, rate = soundfile.read(AUDIO, dtype="float32")
    assert rate == 16000
    model = stream.finish(NemotronAsrStreamingForRNNT(NemotronAsrStreamingConfig(
        encoder_config=stream.STREAM_ENCODER, **stream.DECODER)), torch.Generator().manual_seed(stream.SEED))
    extractor = NemotronAsrStreamingFeatureExtractor(feature_size=stream.STREAM_ENCODER["num_mel_bins"])
    whole = extractor(audio, sampling_rate=16000, return_tensors="pt").input_features
    out = GoldenWriter(os.path.join(GOLDEN, "parakeet_stream_feed_reference.gguf"), "parakeet_stream_feed")
    committed_golden = Golden(os.path.join(GOLDEN, "parakeet_stream_reference.gguf"))
    with torch.no_grad():
        for r in stream.MENU:
            out.i32(f"feed.r{r}.samples", SAMPLES[r])
            chunks = mel_chunks(extractor, audio[:SAMPLES[r]], r)
            cut = torch.cat(chunks, dim=1)
            valid = whole[:, :cut.shape[1]]
            print(f"r={r}: {len(chunks)} chunks, last {chunks[-1].shape[1]} frames, {cut.shape[1]} of "
                  f"{whole.shape[1]} frames, largest difference from one pass {float((cut - valid).abs().max()):.3g}")
            # The rebuilt model is the committed one: its first chunk gives the committed encoder output.
            enc = model.encoder(input_features=chunks[0].double(), use_cache=True, num_lookahead_tokens=r)
            committed = committed_golden.get_tensor(f"stream.r{r}.enc.0")
            assert np.abs(enc.last_hidden_state[0].numpy() - committed).max() < 1e-5, "not the committed model"
            tokens = generate(model, chunks, r, True)
            print(f"  {len(tokens)} tokens:", tokens)
            out.tensor(f"feed.r{r}.tokens", np.array(tokens, dtype=np.int32).reshape(-1, 3))
    out.close()


if __name__ == "__main__":
    sys.exit(main())
