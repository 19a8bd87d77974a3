"""MedASR goldens from transformers' LasrForCTC with a small random configuration.

    tools/reference/.venv/bin/python tools/reference/medasr_reference.py

Writes speech/src/arch/medasr/tests/golden/:
- small.gguf: the random model (2 blocks 32 wide, 4 heads, feed-forward 64, conv kernel 4, subsampling
  kernel 3 with 16 channels, 16 mels, vocabulary 32 with blank 0) converted by tools/convert/medasr.py;
- reference.gguf: on speech/tests/golden/audio/speech.wav, LasrFeatureExtractor's log-mel features
  ("mel" [T, 16]), the subsampler output, the encoder output after its final norm, the CTC logits
  ([T_enc, V] each), the per-frame argmax, the greedy ids and LasrTokenizer.decode's text with
  skip_special_tokens (key "text").

Where transformers and our model files differ (the comparison accounts for it): the reference drops
special pieces when decoding, while our decoder drops ids 1 to 3 whatever they hold; its default vocabulary
puts "▁" at id 3, a piece our decoder never emits. The 40 ms token times and the rotary-range warning
have no counterpart here.
"""

import os
import sys
import wave

import numpy as np
import torch

torch.set_num_threads(2)

from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC, LasrTokenizer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import medasr  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "medasr", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "golden", "audio", "speech.wav")
ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64,
               conv_kernel_size=4, subsampling_conv_kernel_size=3, subsampling_conv_channels=16, num_mel_bins=16)
VOCAB = 32


def pieces():
    words = ["\u2581the", "\u2581pa", "tient", "\u2581has", "\u2581a", "\u2581mild", "\u2581fe", "ver", "\u2581and",
             "\u2581cough", "s", "ed", "\u2581no", "\u2581pain", "\u2581in", "\u2581chest", "\u2581blood", "\u2581pres",
             "sure", "\u2581is", "\u2581nor", "mal", "\u2581heart", "\u2581rate", "\u2581of", "\u2581seven", "ty",
             "\u2581beats"]
    return ["<pad>", "</s>", "<unk>", "\u2581"] + words[: VOCAB - 4]


def read_wav(path):
    with wave.open(path) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    return data.astype(np.float32) / 32768.0


def model():
    torch.manual_seed(7)
    config = LasrCTCConfig(encoder_config=ENCODER, vocab_size=VOCAB, pad_token_id=0)
    m = LasrForCTC(config).eval()
    with torch.no_grad():
        for p in m.parameters():
            p.normal_(0.0, 0.2)
        for layer in m.encoder.layers:
            bn = layer.conv.norm
            bn.running_mean.normal_(0.0, 0.2)
            bn.running_var.uniform_(0.5, 1.5)
            bn.weight.uniform_(0.8, 1.2)
            for norm in (layer.norm_feed_forward1, layer.norm_self_att, layer.norm_conv, layer.norm_feed_forward2,
                         layer.norm_out):
                norm.weight.uniform_(0.8, 1.2)
        m.encoder.out_norm.weight.uniform_(0.8, 1.2)
    return m


def main():
    os.makedirs(OUT, exist_ok=True)
    m = model()
    vocab = pieces()
    tokenizer = LasrTokenizer(vocab=[(p, 0.0 if i < 4 else -float(i)) for i, p in enumerate(vocab)], extra_ids=0)
    extractor = LasrFeatureExtractor(feature_size=16)
    state = {k: v for k, v in m.state_dict().items()}
    medasr.convert(state, m.config.to_dict(), os.path.join(OUT, "small.gguf"), vocab, extractor.mel_filters.numpy(),
                   variant="medasr-small-random")

    audio = read_wav(AUDIO)
    features = extractor(audio, sampling_rate=16000, return_tensors="pt")["input_features"]
    captured = {}
    m.encoder.subsampler.register_forward_hook(lambda mod, i, o: captured.__setitem__("sub", o))
    m.encoder.out_norm.register_forward_hook(lambda mod, i, o: captured.__setitem__("out", o))
    with torch.no_grad():
        logits = m(input_features=features.float()).logits[0]
    argmax = logits.argmax(-1)
    ids, prev = [], -1
    for k in argmax.tolist():
        if k != prev and k != 0:
            ids.append(k)
        prev = k
    text = tokenizer.decode(argmax.tolist(), skip_special_tokens=True)
    top2 = torch.topk(logits, 2, dim=-1).values

    g = GoldenWriter(os.path.join(OUT, "reference.gguf"), "medasr")
    g.writer.add_string("text", text)
    g.tensor("mel", features[0])
    g.tensor("enc.subsampling.out", captured["sub"][0])
    g.tensor("enc.out_norm.out", captured["out"][0])
    g.tensor("ctc_logits", logits)
    g.tensor("argmax", argmax)
    g.tensor("margin", top2[:, 0] - top2[:, 1])
    g.tensor("audio", torch.from_numpy(audio))
    g.close()
    print(f"T={features.shape[1]} T_enc={logits.shape[0]} ids={len(ids)} text={text!r}")


if __name__ == "__main__":
    main()
