"""The models of the Parakeet streaming benchmark, at the real 0.6B geometry with random weights:
NemotronAsrStreamingForRNNT (cache-aware: left context 70, right contexts 13 and 1) and ParakeetForRNNT
marked for buffered streaming (L 70, C 13, R 13), each saved for transformers and converted to our F32 and
Q8_0 files.

    python parakeet_stream_model.py OUT_DIR [--small | --layers N]

Writes OUT_DIR/{stream,buffered}/hf (save_pretrained) and OUT_DIR/{stream,buffered}_{f32,q8_0}.gguf through
tools/convert/parakeet.py. --small: 4 layers of width 256, to try the scripts quickly; --layers N: the real
width with N layers (writing the 24-layer models peaks near 5 GB).
"""

import os
import sys

import torch
from transformers import NemotronAsrStreamingConfig, NemotronAsrStreamingForRNNT, ParakeetForRNNT, ParakeetRNNTConfig

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "convert"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "reference"))
import parakeet as converter  # noqa: E402
from parakeet_reference import randomise  # noqa: E402

VOCAB = 1024  # pieces; the blank is class 1024
COMMON = dict(hidden_size=1024, num_hidden_layers=24, num_attention_heads=8, intermediate_size=4096,
              conv_kernel_size=9, subsampling_conv_channels=256, num_mel_bins=128, dropout=0.0,
              dropout_positions=0.0, layerdrop=0.0, activation_dropout=0.0, attention_dropout=0.0)
DECODER = dict(vocab_size=VOCAB + 1, decoder_hidden_size=640, num_decoder_layers=2, blank_token_id=VOCAB,
               pad_token_id=VOCAB, max_symbols_per_step=10, hidden_act="relu")
MENU = [13, 1]
# As in the streaming goldens: the frames decide most steps, the tokens so far some, and most frames emit
# nothing, as in speech.
ENCODER_GAIN = 3.0
PREDICTOR_GAIN = 3.0
BLANK_BIAS = 5.7
BUFFERED = dict(left=[70], chunk=[13], right=[13])


def pieces():
    return ["<unk>"] + [("\u2581" if i % 3 == 0 else "") + f"p{i}" for i in range(1, VOCAB)]


def finish(model, seed):
    randomise(model, torch.Generator().manual_seed(seed))
    with torch.no_grad():
        model.decoder.embedding.weight[VOCAB].zero_()
        model.encoder_projector.weight.mul_(ENCODER_GAIN)
        model.decoder.decoder_projector.weight.mul_(PREDICTOR_GAIN)
        model.joint.head.bias[VOCAB] += BLANK_BIAS
    return model.eval()


def save(model, config, out, name, **extra):
    model.save_pretrained(os.path.join(out, name, "hf"))
    state = model.state_dict()
    for kind in ("f32", "q8_0"):
        converter.convert(state, config, os.path.join(out, f"{name}_{kind}.gguf"), kind, pieces=pieces(),
                          variant=f"bench-{name}", **extra)


def main():
    out = sys.argv[1]
    encoder = dict(COMMON)
    if "--layers" in sys.argv:
        encoder["num_hidden_layers"] = int(sys.argv[sys.argv.index("--layers") + 1])
    if "--small" in sys.argv:
        encoder.update(hidden_size=256, num_hidden_layers=4, num_attention_heads=4, intermediate_size=1024,
                       subsampling_conv_channels=64)
    os.makedirs(out, exist_ok=True)
    stream = finish(NemotronAsrStreamingForRNNT(NemotronAsrStreamingConfig(
        encoder_config=dict(encoder, sliding_window=71, default_num_lookahead_tokens=MENU[0]), **DECODER)), 1)
    save(stream, dict(stream.config.to_dict(), lookahead_menu=MENU), out, "stream")
    del stream
    buffered = finish(ParakeetForRNNT(ParakeetRNNTConfig(encoder_config=dict(encoder, scale_input=False),
                                                         **DECODER)), 2)
    save(buffered, buffered.config.to_dict(), out, "buffered", buffered=BUFFERED)
    print("wrote", out)


if __name__ == "__main__":
    main()
