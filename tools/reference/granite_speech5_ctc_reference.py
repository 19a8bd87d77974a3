"""Granite Speech 5 CTC goldens from transformers' GraniteSpeech5ForCTC with a small random configuration.

    tools/reference/.venv/bin/python tools/reference/granite_speech5_ctc_reference.py

Writes speech/src/arch/granite5_ctc/tests/golden/:
- small.gguf: the random model (4 blocks 32 wide, 2 heads, 16 mels, context 4, max positions 8, kernel 5,
  subsampling in block 1, 24 pieces with blank 0) converted by tools/convert/granite_speech5_ctc.py, with
  a Metaspace `tokenizers` vocabulary;
- reference.gguf: on speech/tests/golden/audio/speech.wav, GraniteSpeech5FeatureExtractor's features
  ("features" [T_enc, 64]), every block output ("enc.block.N.out"), the mid-stack CTC logits, the encoder
  output ("enc.out") and the CTC logits ([T_out, V]), the per-frame argmax, the top-two margin, the
  collapsed ids and `tokenizers`' decoding of them (key "text"); the features of the first 479, 480 and
  481 samples ("features.479" ...), which exercise the even-frame extension; the CTC logits of the first
  8000 samples ("ctc_logits.8000"), an odd length at the subsampling block.

The reference fixes self-conditioning after L / 2 blocks, which the converter writes. Its padded batch
takes deltas and the log-mel maximum across utterance ends, so no batch is written: the library's batches
are compared with its own single runs.
"""

import json
import os
import sys
import wave

import numpy as np
import torch

torch.set_num_threads(2)

from tokenizers import Tokenizer, decoders, models, pre_tokenizers  # noqa: E402
from transformers import (GraniteSpeech5CTCConfig, GraniteSpeech5FeatureExtractor,  # noqa: E402
                          GraniteSpeech5ForCTC)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import granite_speech5_ctc  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "granite5_ctc", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "golden", "audio", "speech.wav")
VOCAB = 24
ENCODER = dict(vocab_size=VOCAB, hidden_size=32, intermediate_size=64, num_hidden_layers=4, num_attention_heads=2,
               num_mel_bins=16, max_position_embeddings=8, context_size=4, conv_kernel_size=5,
               conv_expansion_factor=2, subsample_layers=[1])
PIECES = ["<blank>", "<unk>", "\u2581the", "\u2581a", "\u2581is", "\u2581of", "\u2581to", "s", "ed", "ing", "er",
          "\u2581and", "\u2581in", "\u2581it", "\u2581speech", "\u2581te", "st", "\u2581on", "e", "o", "\u2581",
          "n", "t", "\u2581we"]


def read_wav(path):
    with wave.open(path) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    return data.astype(np.float32) / 32768.0


def tokenizer():
    vocab = [(p, 0.0 if i < 2 else -float(i)) for i, p in enumerate(PIECES)]
    t = Tokenizer(models.Unigram(vocab, unk_id=1))
    t.pre_tokenizer = pre_tokenizers.Metaspace()
    t.decoder = decoders.Metaspace()
    return t


def model():
    torch.manual_seed(17)
    config = GraniteSpeech5CTCConfig(encoder_config=ENCODER, vocab_size=VOCAB, pad_token_id=0)
    m = GraniteSpeech5ForCTC(config).eval()
    with torch.no_grad():
        for name, p in m.named_parameters():
            if not name.startswith("ctc_head."):
                p.normal_(0.0, 0.2)
        for layer in m.encoder.layers:
            bn = layer.conv.norm
            bn.running_mean.normal_(0.0, 0.2)
            bn.running_var.uniform_(0.5, 1.5)
            bn.weight.uniform_(0.8, 1.2)
            for norm in (layer.norm_feed_forward1, layer.norm_self_att, layer.norm_conv, layer.norm_feed_forward2,
                         layer.norm_out):
                norm.weight.uniform_(0.8, 1.2)
        # A projection wider than the rest lets the frames disagree, so the collapse has work to do.
        m.encoder.out.weight.normal_(0.0, 1.0)
        m.encoder.out.bias.normal_(0.0, 0.05)
        # The head is tied to the encoder's projection.
        m.ctc_head.weight.copy_(m.encoder.out.weight)
        m.ctc_head.bias.copy_(m.encoder.out.bias)
    return m


def main():
    os.makedirs(OUT, exist_ok=True)
    m = model()
    tok = tokenizer()
    extractor = GraniteSpeech5FeatureExtractor(num_mel_bins=16)
    pieces, tok_model = granite_speech5_ctc.tokenizer_pieces(tok.to_str())
    assert pieces == PIECES
    granite_speech5_ctc.convert(m.state_dict(), m.config.to_dict(), os.path.join(OUT, "small.gguf"), pieces,
                                extractor.mel_filters.mel_scale.fb.numpy(), variant="granite5-ctc-small-random",
                                tokenizer_model=tok_model)

    audio = read_wav(AUDIO)
    features = extractor(audio, sampling_rate=16000, return_tensors="pt")["input_features"]
    captured = {}
    for i, layer in enumerate(m.encoder.layers):
        layer.register_forward_hook(lambda mod, inp, out, i=i: captured.__setitem__(f"enc.block.{i}.out", out))
    def first_projection(mod, inp, out):
        # The first call of the projection in a forward pass is the self-conditioning one.
        captured.setdefault("enc.ctc.mid_logits", out)

    m.encoder.out.register_forward_hook(first_projection)
    with torch.no_grad():
        out = m(input_features=features, output_hidden_states=False)
        enc_out = m.encoder(input_features=features).last_hidden_state
    logits = out.logits[0]
    argmax = logits.argmax(-1)
    ids, prev = [], -1
    for k in argmax.tolist():
        if k != prev and k != 0:
            ids.append(k)
        prev = k
    text = tok.decode(ids, skip_special_tokens=False)
    top2 = torch.topk(logits, 2, dim=-1).values

    g = GoldenWriter(os.path.join(OUT, "reference.gguf"), "granite5_ctc")
    g.writer.add_string("text", text)
    g.writer.add_string("pieces", json.dumps(PIECES))
    g.tensor("features", features[0])
    for name, value in captured.items():
        g.tensor(name, value[0])
    g.tensor("enc.out", enc_out[0])
    g.tensor("ctc_logits", logits)
    g.tensor("argmax", argmax)
    g.tensor("margin", top2[:, 0] - top2[:, 1])
    g.tensor("ids", torch.tensor(ids if ids else [-1], dtype=torch.int32))
    g.tensor("audio", torch.from_numpy(audio))
    # An odd frame count at the subsampling block (25 encoder frames).
    short = extractor(audio[:8000], sampling_rate=16000, return_tensors="pt")["input_features"]
    with torch.no_grad():
        g.tensor("ctc_logits.8000", m(input_features=short).logits[0])
    for n in (479, 480, 481):
        g.tensor(f"features.{n}", extractor(audio[:n], sampling_rate=16000, return_tensors="pt")["input_features"][0])
    g.close()
    print(f"T_enc={features.shape[1]} T_out={logits.shape[0]} ids={len(ids)} text={text!r}")


if __name__ == "__main__":
    main()
