"""Parakeet streaming reference: tiny streaming models converted from transformers and their outputs.

Writes, under speech/tests/golden/:
  parakeet_stream_rnnt.gguf       NemotronAsrStreamingForRNNT with random weights (cache-aware: causal
                                  subsampling, chunked-limited attention, lookahead menu [2, 1, 0])
  parakeet_stream_prompt.gguf     Nemotron3_5AsrForRNNT with random weights: the same encoder kind with a
                                  language prompt fused into every frame (prompted with de-DE, lookahead 1)
  parakeet_buffered_rnnt.gguf     ParakeetForRNNT with random weights, marked for buffered streaming
  parakeet_stream_reference.gguf  the espeak-ng speech of the run tests as log-mel features and, per menu
                                  entry r, the class's encoder output of every chunk (key/value caches
                                  carried by the class) and the tokens of its streaming generate();
                                  for the buffered model, each window's encoder output over the kept frames
                                  and the tokens of ParakeetForRNNT's decoder and joint on them

Cache-aware: the features are cut as the class requires (1 + 8 r mel frames first, then 8 (r + 1)); the
remainder that makes no whole chunk is left out, since the class refuses a short final chunk.

Buffered: no transformers class streams with left, chunk and right context, so ParakeetEncoder's own
modules run over each window of audio with the chunked attention mask as a 4-D attention mask; the window
arithmetic and the mask are the library's (computed here the same way), the modules transformers'. The
kept frames of every window are then decoded greedily with ParakeetForRNNT's decoder and joint, the
predictor carried from window to window.

The models run in float64. The blank row of the predictor embedding is zeroed: our transducer starts from
a zero input, transformers embeds the blank (as NeMo's padding index keeps that row zero in real
checkpoints).
"""

import math
import os
import sys

import numpy as np
import soundfile
import torch
from transformers import (Nemotron3_5AsrConfig, Nemotron3_5AsrForRNNT, NemotronAsrStreamingConfig, NemotronAsrStreamingFeatureExtractor, NemotronAsrStreamingForRNNT,
                          ParakeetFeatureExtractor, ParakeetForRNNT, ParakeetRNNTConfig)
from transformers.models.parakeet.generation_parakeet import ParakeetRNNTDecoderCache
from transformers.models.parakeet.modeling_parakeet import ParakeetEncoderModelOutput

from golden_gguf import GoldenWriter
from parakeet_reference import AUDIO, BLANK, GOLDEN, PIECES, V, converter, randomise

SEED = 20261218
MENU = [2, 1, 0]
SLIDING_WINDOW = 9  # left context 8
STREAM_ENCODER = dict(hidden_size=64, num_hidden_layers=2, num_attention_heads=4, intermediate_size=128,
                      conv_kernel_size=9, subsampling_conv_channels=16, num_mel_bins=128, sliding_window=SLIDING_WINDOW,
                      default_num_lookahead_tokens=MENU[0], dropout=0.0, dropout_positions=0.0, layerdrop=0.0,
                      activation_dropout=0.0, attention_dropout=0.0)
DECODER = dict(vocab_size=V, decoder_hidden_size=32, num_decoder_layers=1, blank_token_id=BLANK, pad_token_id=BLANK,
               max_symbols_per_step=10, hidden_act="relu")
ENCODER_GAIN = 3.0
PREDICTOR_GAIN = 3.0
BLANK_BIAS = 3.0

# Buffered model: (L, C, R) in encoder frames of 80 ms.
BUFFERED_ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64,
                        conv_kernel_size=5, subsampling_conv_channels=8, num_mel_bins=16, scale_input=True,
                        dropout=0.0, dropout_positions=0.0, layerdrop=0.0, activation_dropout=0.0,
                        attention_dropout=0.0)
BUFFERED_MENU = dict(left=[4], chunk=[2, 3], right=[0, 2])
BUFFERED = (4, 3, 2)
FRAME = 8 * 160


# The streaming class's attention reads its mask as booleans; under "eager" the masking utilities hand it
# an additive float mask, which masks every key. Under "sdpa" the mask is boolean.
ATTENTION = "sdpa"


def finish(model, generator, blank=BLANK):
    model.config._attn_implementation = ATTENTION
    randomise(model, generator)
    model.double().eval()
    with torch.no_grad():
        model.decoder.embedding.weight[blank].zero_()
        model.encoder_projector.weight.mul_(ENCODER_GAIN)  # the frames decide most steps
        model.decoder.decoder_projector.weight.mul_(PREDICTOR_GAIN)  # the tokens so far some of them
        model.joint.head.bias[blank] += BLANK_BIAS  # and most frames emit nothing, as in speech
    model.generation_config.decoder_start_token_id = blank
    return model


def tokens_of(out, blank=BLANK):
    steps, advances = out.sequences[0].tolist(), out.durations[0].tolist()
    tokens, t = [], 0
    for k, advance in zip(steps[1:], advances[1:]):
        if k != blank:
            tokens.append((k, t, 1))
        t += advance
    return tokens


def chunks_of(features, r):
    first, later = 1 + 8 * r, 8 * (r + 1)
    bounds, start, size = [], 0, first
    while start + size <= features.shape[1]:
        bounds.append((start, size))
        start, size = start + size, later
    return bounds


def cache_aware(out, audio):
    model = finish(NemotronAsrStreamingForRNNT(NemotronAsrStreamingConfig(encoder_config=STREAM_ENCODER, **DECODER)),
                   torch.Generator().manual_seed(SEED))
    config = model.config.to_dict()
    config["lookahead_menu"] = MENU
    converter.convert(model.state_dict(), config, os.path.join(GOLDEN, "parakeet_stream_rnnt.gguf"), pieces=PIECES,
                      variant="reference-stream-rnnt")
    extractor = NemotronAsrStreamingFeatureExtractor(feature_size=STREAM_ENCODER["num_mel_bins"])
    features = extractor(audio, sampling_rate=16000, return_tensors="pt").input_features.double()
    out.tensor("stream.mel", features[0].T.contiguous())  # ggml [T, n_mels]
    for r in MENU:
        bounds = chunks_of(features, r)
        cache, padding = None, None
        for j, (start, size) in enumerate(bounds):
            enc = model.encoder(input_features=features[:, start:start + size], past_key_values=cache,
                                padding_cache=padding, use_cache=True, num_lookahead_tokens=r)
            cache, padding = enc.past_key_values, enc.padding_cache
            out.tensor(f"stream.r{r}.enc.{j}", enc.last_hidden_state[0])
        pieces = (features[:, start:start + size] for start, size in bounds)
        tokens = tokens_of(model.generate(input_features=pieces, num_lookahead_tokens=r))
        out.i32(f"stream.r{r}.chunks", len(bounds))
        out.tensor(f"stream.r{r}.tokens", np.array(tokens, dtype=np.int32).reshape(-1, 3))
        print(f"cache-aware r={r}: {len(bounds)} chunks, {len(tokens)} tokens:", tokens)


PROMPTS = {"en-US": 2, "de-DE": 3}
PROMPT_LOOKAHEAD = 1


def prompted(out, audio):
    """The language-prompt model: encoder, prompt fusion and tokens, prompted with de-DE."""
    config = Nemotron3_5AsrConfig(encoder_config=dict(STREAM_ENCODER, model_type="nemotron_asr_streaming_encoder"),
                                  num_prompts=4, prompt_intermediate_size=16, default_prompt_id=1, **DECODER)
    model = finish(Nemotron3_5AsrForRNNT(config), torch.Generator().manual_seed(SEED + 2))
    settings = model.config.to_dict()
    settings.update(lookahead_menu=MENU, prompt_dictionary=PROMPTS)
    converter.convert(model.state_dict(), settings, os.path.join(GOLDEN, "parakeet_stream_prompt.gguf"),
                      pieces=PIECES, variant="reference-stream-prompt")
    extractor = NemotronAsrStreamingFeatureExtractor(feature_size=STREAM_ENCODER["num_mel_bins"])
    features = extractor(audio, sampling_rate=16000, return_tensors="pt").input_features.double()
    r = PROMPT_LOOKAHEAD
    prompt = torch.tensor([PROMPTS["de-DE"]])
    bounds = chunks_of(features, r)
    cache, padding = None, None
    for j, (start, size) in enumerate(bounds):
        enc = model.encoder(input_features=features[:, start:start + size], past_key_values=cache,
                            padding_cache=padding, use_cache=True, num_lookahead_tokens=r)
        cache, padding = enc.past_key_values, enc.padding_cache
        hidden = enc.last_hidden_state
        one_hot = torch.nn.functional.one_hot(prompt, num_classes=4).to(hidden.dtype)[:, None].expand(-1, hidden.shape[1], -1)
        out.tensor(f"prompt.enc.{j}", model.prompt_projector(torch.cat([hidden, one_hot], dim=-1))[0])
    pieces = (features[:, start:start + size] for start, size in bounds)
    tokens = tokens_of(model.generate(input_features=pieces, num_lookahead_tokens=r, prompt_ids=prompt))
    out.i32("prompt.chunks", len(bounds))
    out.tensor("prompt.tokens", np.array(tokens, dtype=np.int32).reshape(-1, 3))
    print(f"prompted r={r}: {len(bounds)} chunks, {len(tokens)} tokens:", tokens)


def buffered_mask(n, left, chunk, right, valid):
    """True where a query row may see a key. Rows of frames past the window's valid frames see only
    themselves: a row that sees nothing has no softmax."""
    mask = np.zeros((n, n), dtype=bool)
    for i in range(n):
        if i >= valid:
            mask[i, i] = True
            continue
        h = (i // chunk) * chunk
        lo, hi = max(h - left, 0), min(h + chunk - 1 + right, n - 1, valid - 1)
        mask[i, lo:hi + 1] = True
    return mask


def buffered_windows(n_samples):
    """(window start, window length, frames to skip, frames to decode) of each buffered chunk, as the
    library's stream cuts them: whole chunks while look-ahead audio is there, then the last window."""
    L, C, R = (v * FRAME for v in BUFFERED)
    left = chunk = pending = consumed = 0
    first = True
    windows = []

    def step(n, last, pad):
        nonlocal left, chunk, pending, consumed, first
        new_pending = 0 if last else pending + n - C
        excess = max(0, left + chunk + pending + n - C - L - R)
        new_chunk = (pending + n if last else C) + pad
        new_left = left + chunk - excess
        length = new_left + new_chunk + new_pending
        end = consumed + n + pad
        pending, chunk, left = new_pending, new_chunk, new_left
        windows.append((end - length, length, new_left // FRAME, None if last else new_chunk // FRAME))
        consumed += n
        first = False

    while True:
        n = C + (0 if not first else R)
        if n_samples < consumed + n:
            break
        step(n, False, 0)
    if n_samples - consumed > 0 or pending > 0:
        step(max(n_samples - consumed, 0), True, R)
    return windows


def buffered(out, audio):
    common = dict(encoder_config=BUFFERED_ENCODER, **dict(DECODER, decoder_hidden_size=16))
    model = finish(ParakeetForRNNT(ParakeetRNNTConfig(**common)), torch.Generator().manual_seed(SEED + 1))
    converter.convert(model.state_dict(), model.config.to_dict(), os.path.join(GOLDEN, "parakeet_buffered_rnnt.gguf"),
                      pieces=PIECES, variant="reference-buffered-rnnt", buffered=BUFFERED_MENU)
    extractor = ParakeetFeatureExtractor(feature_size=BUFFERED_ENCODER["num_mel_bins"])
    encoder = model.encoder
    cache = ParakeetRNNTDecoderCache(model.config)
    last = torch.tensor([[BLANK]])
    tokens, offset = [], 0
    windows = buffered_windows(len(audio))
    for j, (start, length, skip, keep) in enumerate(windows):
        piece = np.zeros(length, dtype=np.float32)
        lo, hi = max(start, 0), min(start + length, len(audio))
        piece[lo - start:hi - start] = audio[lo:hi]
        # All frames and no length mask, as the library's window encoder takes them.
        features = extractor(piece, sampling_rate=16000, return_tensors="pt").input_features.double()
        hidden = encoder.subsampling(features)
        hidden = hidden * encoder.input_scale
        positions = encoder.encode_positions(hidden)
        t = hidden.shape[1]
        valid = length // FRAME
        mask = torch.from_numpy(buffered_mask(t, *BUFFERED, valid))[None, None]
        # The library zeroes the convolution input past the valid frames, as a padding mask would.
        hooks = [layer.conv.depthwise_conv.register_forward_pre_hook(
            lambda _m, args: (args[0] * (torch.arange(args[0].shape[-1]) < valid).to(args[0].dtype),))
            for layer in encoder.layers]
        for layer in encoder.layers:
            hidden = layer(hidden, attention_mask=mask, position_embeddings=positions)
        for hook in hooks:
            hook.remove()
        frames = hidden[0]
        keep = t - skip if keep is None else min(t - skip, keep)
        kept = frames[skip:skip + keep]
        out.tensor(f"buffered.enc.{j}", kept)
        # Greedy decoding of the kept frames, the predictor carried on.
        pooler = model.encoder_projector(kept[None])
        for f in range(kept.shape[0]):
            for _ in range(model.config.max_symbols_per_step):
                step = model(encoder_outputs=ParakeetEncoderModelOutput(pooler_output=pooler[:, f:f + 1]),
                             decoder_input_ids=last, decoder_cache=cache)
                k = int(torch.argmax(step.logits[0, -1, :V]))
                if k == BLANK:
                    last = torch.tensor([[BLANK]])  # the predictor keeps its state over a blank
                    break
                tokens.append((k, offset + f, 1))
                last = torch.tensor([[k]])
        offset += kept.shape[0]
    out.i32("buffered.windows", len(windows))
    out.tensor("buffered.tokens", np.array(tokens, dtype=np.int32).reshape(-1, 3))
    print(f"buffered {BUFFERED}: {len(windows)} windows, {len(tokens)} tokens:", tokens)


def main():
    torch.set_num_threads(1)
    audio, rate = soundfile.read(AUDIO, dtype="float32")
    assert rate == 16000
    out = GoldenWriter(os.path.join(GOLDEN, "parakeet_stream_reference.gguf"), "parakeet_stream")
    with torch.no_grad():
        cache_aware(out, audio)
        prompted(out, audio)
        buffered(out, audio)
    out.close()


if __name__ == "__main__":
    sys.exit(main())
