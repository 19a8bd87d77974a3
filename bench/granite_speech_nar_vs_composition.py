#!/usr/bin/env python3
"""The library's Granite Speech NAR run beside the reference composition of
tools/reference/granite_speech_nar_reference.py (transformers' GraniteSpeechCTCEncoder with a BPE-CTC
Linear, the windowed Q-Former in plain PyTorch, transformers' GraniteForCausalLM on an all-zero mask, host
steps in numpy) on the CPU, with random weights.

    tools/reference/.venv/bin/python bench/granite_speech_nar_vs_composition.py [BUILD_DIR] [--threads 2,8]
        [--runs N]

transformers has no class for the model, so the composition is the peer. The widths are those of the
Granite Speech benchmark (bench/granite_vs_transformers.py, recalled from the released 2B models): encoder
1024 wide with 16 conformer blocks (context 200, kernel 15, 80 mels), Q-Former 1024 wide with 2 blocks
(windows of 15 frames, rate 5, layers [4, -1]), decoder 2048 wide with 32/8 heads, SwiGLU 8192 and 49,160
pieces, a 49,161-class BPE-CTC head pooled over 4 frames. The decoder keeps 4 of its 40 layers so that
both sides fit the machine; GRANITE_NAR_BENCH_LAYERS="E,D" keeps E encoder blocks and D decoder layers
instead (with "4,2" every process stays below 4 GB). Each measurement (and the writing of the models) runs in a process of its own:
the median of N runs after a warm-up, real-time factor and peak resident memory, for F32 and Q8_0 files
and 10 s and 60 s of espeak-ng speech. The F32 model is about 3.4 GB; writing the models peaks near 8 GB.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
sys.path.insert(0, os.path.join(ROOT, "tools", "reference"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from torch_side import compare, timed  # noqa: E402

VOCAB = 49160
EOS = 2
POOL = 4
WINDOW, RATE = 15, 5
LAYER_INDICES = [4, -1]
ENCODER = dict(input_dim=160, num_layers=16, hidden_dim=1024, feedforward_mult=4, num_heads=8, output_dim=42,
               context_size=200, max_pos_emb=512, conv_kernel_size=15, conv_expansion_factor=2, dropout=0.0)
PROJECTOR = dict(num_layers=2, hidden_size=1024, mlp_ratio=4, num_heads=16, encoder_dim=1024, layer_norm_eps=1e-6)
TEXT = dict(vocab_size=VOCAB, hidden_size=2048, intermediate_size=8192, num_hidden_layers=4, num_attention_heads=32,
            num_key_value_heads=8, max_position_embeddings=4096, rms_norm_eps=1e-5, embedding_multiplier=12.0,
            attention_multiplier=0.015625, residual_multiplier=0.22, logits_scaling=8.0, tie_word_embeddings=True,
            bos_token_id=1, eos_token_id=EOS, pad_token_id=0)


def layer_counts():
    text = os.environ.get("GRANITE_NAR_BENCH_LAYERS", "")
    return tuple(int(v) for v in text.split(",")) if text else (ENCODER["num_layers"], TEXT["num_hidden_layers"])


ENCODER["num_layers"], TEXT["num_hidden_layers"] = layer_counts()


def composition():
    import torch

    from granite_speech_nar_reference import Composition

    torch.manual_seed(5)
    return Composition(ENCODER, PROJECTOR, TEXT, LAYER_INDICES, WINDOW, RATE).eval()


def write_models(folder):
    import torch

    import granite_speech_nar as converter

    m = composition()
    torch.save(m.state_dict(), os.path.join(folder, "composition.pt"))
    pieces = ["<pad>", "<s>", "</s>"] + [f"\u2581w{i}" for i in range(VOCAB - 3)]
    config = dict(encoder_config=ENCODER, projector_config=PROJECTOR, text_config=TEXT, layer_indices=LAYER_INDICES,
                  window_size=WINDOW, downsample_rate=RATE, bpe_pool_window=POOL, bpe_blank_id=0)
    state = dict(m.state_dict())
    for kind in ("f32", "q8_0"):
        converter.convert(state, config, os.path.join(folder, f"granite_nar-{kind}.gguf"), pieces, 1, EOS,
                          weight_type=kind)


def torch_side(folder, wav, threads, runs):
    """Runs in its own process: the composition over one WAV; prints one JSON line."""
    import soundfile
    import torch

    from granite_speech_nar_reference import features, transcribe

    torch.set_num_threads(threads)
    m = composition()
    m.load_state_dict(torch.load(os.path.join(folder, "composition.pt"), mmap=True), assign=True)
    audio, _ = soundfile.read(wav, dtype="float32")

    def once():
        with torch.inference_mode():
            x, _ = features(audio, 80)
            return transcribe(m, x, POOL, RATE, TEXT["embedding_multiplier"], EOS)["ids"]

    timed(once, len(audio) / 16000.0, runs)


def main(argv):
    compare(argv, os.path.abspath(__file__), "granite_nar", (10, 60), write_models, torch_side,
            reference="composition")


if __name__ == "__main__":
    main(sys.argv[1:])
