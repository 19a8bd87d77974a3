"""The model of the long-form and batch benchmark: ParakeetForTDT at the real 0.6B geometry with random
weights and a random VAD head, saved for transformers and converted to our F32 and Q8_0 files.

    python parakeet_longform_model.py OUT_DIR [--small]

Writes OUT_DIR/hf (save_pretrained), OUT_DIR/vad_head.pt ({"state", "settings"}, the head in torch) and
OUT_DIR/model_f32.gguf, OUT_DIR/model_q8_0.gguf through tools/convert/parakeet.py. --small writes a model
of the same shape but 4 layers and width 256, to try the scripts quickly.
"""

import os
import sys

import torch
from transformers import ParakeetForTDT, ParakeetTDTConfig

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "convert"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "reference"))
import parakeet as converter  # noqa: E402
from parakeet_reference import randomise  # noqa: E402

VOCAB = 1024  # pieces; the blank is class 1024
ENCODER = dict(hidden_size=1024, num_hidden_layers=24, num_attention_heads=8, intermediate_size=4096,
               conv_kernel_size=9, subsampling_conv_channels=256, num_mel_bins=128, scale_input=False,
               attention_bias=False, convolution_bias=False, dropout=0.0, dropout_positions=0.0, layerdrop=0.0,
               activation_dropout=0.0, attention_dropout=0.0)
DECODER = dict(vocab_size=VOCAB + 1, decoder_hidden_size=640, num_decoder_layers=2, blank_token_id=VOCAB,
               pad_token_id=VOCAB, durations=[0, 1, 2, 3, 4], max_symbols_per_step=10, hidden_act="relu")
VAD_HIDDEN = 256
VAD_KERNEL = 5
# Default segmenter: 30 s segments cut in pauses of at least 0.2 s, 120 s scan blocks.
VAD_SETTINGS = dict(max_segment_seconds=30.0, min_segment_seconds=1.0, min_pause_seconds=0.2,
                    scan_block_seconds=120.0)


def vad_head(d_model):
    head = torch.nn.ModuleDict(dict(proj=torch.nn.Linear(d_model, VAD_HIDDEN),
                                    ctx=torch.nn.Conv1d(VAD_HIDDEN, VAD_HIDDEN, VAD_KERNEL, padding=VAD_KERNEL // 2),
                                    out=torch.nn.Linear(VAD_HIDDEN, 1)))
    with torch.no_grad():
        head.out.bias.fill_(0.5)  # mostly speech, with pauses where the random head hears them
    return head.eval()


def pieces():
    return ["<unk>"] + [("\u2581" if i % 3 == 0 else "") + f"p{i}" for i in range(1, VOCAB)]


def main():
    out = sys.argv[1]
    if "--small" in sys.argv:
        ENCODER.update(hidden_size=256, num_hidden_layers=4, num_attention_heads=4, intermediate_size=1024,
                       subsampling_conv_channels=64)
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(20261217)
    model = ParakeetForTDT(ParakeetTDTConfig(encoder_config=ENCODER, **DECODER)).eval()
    # Weights that keep activations near unit scale (the initial ones leave every logit near zero), so the
    # head's decisions depend on the audio; a raised blank lets most frames emit nothing, as in speech.
    randomise(model, torch.Generator().manual_seed(20261217))
    with torch.no_grad():
        model.decoder.embedding.weight[VOCAB].zero_()  # our predictor starts from a zero vector
        model.joint.head.bias[VOCAB] += 1.0
    model.save_pretrained(os.path.join(out, "hf"))
    head = vad_head(ENCODER["hidden_size"])
    torch.save({"state": head.state_dict(), "settings": VAD_SETTINGS}, os.path.join(out, "vad_head.pt"))
    state = dict(model.state_dict(), **{"vad." + k: v for k, v in head.state_dict().items()})
    for kind in ("f32", "q8_0"):
        path = os.path.join(out, f"model_{kind}.gguf")
        converter.convert(state, model.config.to_dict(), path, kind, pieces=pieces(), variant="tdt-0.6b-bench",
                          vad=VAD_SETTINGS)
        print("wrote", path)


if __name__ == "__main__":
    main()
