"""Golden outputs of one Qwen2-style decoder layer from Hugging Face transformers (tiny random config).

Writes speech/tests/golden/qwen2_block.gguf: the layer's weights (the attention biases are zeroed, since the
library's block has none), two input sequences and the layer's outputs for them at positions 0 .. T-1.
"""

import os

import numpy as np
import torch
from transformers import Qwen2Config
from transformers.models.qwen2.modeling_qwen2 import Qwen2DecoderLayer, Qwen2RotaryEmbedding

from golden_gguf import GoldenWriter

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "speech", "tests", "golden", "qwen2_block.gguf")
T = 6


def main():
    torch.manual_seed(20261216)
    cfg = Qwen2Config(hidden_size=32, intermediate_size=48, num_attention_heads=4, num_key_value_heads=2,
                      num_hidden_layers=1, rms_norm_eps=1e-6, rope_theta=10000.0, max_position_embeddings=64,
                      vocab_size=16, attn_implementation="eager")
    layer = Qwen2DecoderLayer(cfg, layer_idx=0).double().eval()
    rope = Qwen2RotaryEmbedding(config=cfg).double()
    with torch.no_grad():
        for p in layer.parameters():
            p.uniform_(-0.3, 0.3)
        for norm in (layer.input_layernorm, layer.post_attention_layernorm):
            norm.weight.uniform_(0.8, 1.2)
        for proj in (layer.self_attn.q_proj, layer.self_attn.k_proj, layer.self_attn.v_proj):
            proj.bias.zero_()

    out = GoldenWriter(OUT, "qwen2_block")
    for key, value in (("hidden", cfg.hidden_size), ("intermediate", cfg.intermediate_size),
                       ("n_heads", cfg.num_attention_heads), ("n_kv_heads", cfg.num_key_value_heads),
                       ("n_ctx_orig", cfg.max_position_embeddings), ("tokens", T)):
        out.i32(key, value)
    a = layer.self_attn
    m = layer.mlp
    weights = {
        "attn_norm": layer.input_layernorm.weight, "ffn_norm": layer.post_attention_layernorm.weight,
        "q": a.q_proj.weight, "k": a.k_proj.weight, "v": a.v_proj.weight, "o": a.o_proj.weight,
        "gate": m.gate_proj.weight, "up": m.up_proj.weight, "down": m.down_proj.weight,
    }
    for name, w in weights.items():
        out.tensor(name, w)

    pos = torch.arange(T)[None]
    causal = torch.full((T, T), float("-inf"), dtype=torch.float64).triu(1)[None, None]
    with torch.no_grad():
        for name in ("a", "b"):
            x = torch.empty(1, T, cfg.hidden_size, dtype=torch.float64).uniform_(-1, 1)
            cos, sin = rope(x, pos)
            # The layer returns its hidden states alone (no tuple of extras).
            y = layer(x, attention_mask=causal, position_ids=pos, position_embeddings=(cos, sin))
            out.tensor(f"{name}.in", x[0])
            out.tensor(f"{name}.out", y[0])
    out.close()
    print("wrote", os.path.normpath(OUT), os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
