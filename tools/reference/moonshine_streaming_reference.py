"""Golden outputs of transformers' MoonshineStreamingForConditionalGeneration for the streaming Moonshine tests.

    moonshine_streaming_reference.py

Two seeded random models, converted by tools/convert/moonshine_streaming.py into
speech/src/arch/moonshine_streaming/tests/golden/NAME-F32.gguf, with NAME_reference.gguf holding their outputs
on one stretch of random audio (a multiple of 320 samples):
- small: encoder d 32, 2 layers, windows (4, 2) and (3, 0), 4 heads of 8, ffn 64; decoder d 64 (the adapter
  projects), 2 layers, 4 heads of 16, ffn 64, 64 tokens, 256 positions, frame_len 80;
- equal: encoder and decoder d 40, 2 heads of 20, head dimension padded to a multiple of 32.

Stored per model: `audio`, `encoder_out` (final norm output, d_e x T), `adapted` (positions added and projected,
d x T), `first_logits` (the decoder on the start token), `tokens` (greedy `generate`, start token excluded) and
`margins` (top-two logit margin of every generated step).

Where the class differs from a plain reading of it, and how the comparison handles that:
- without an attention mask the encoder applies no sliding windows; an all-ones mask is passed;
- the decoder adds the positions into the encoder output in place; the adapter input is a clone;
- the encoder norms scale by gamma + 1, and the random init makes gamma 0 (which hides mapping faults):
  every weight and norm is drawn at random here, and the converter writes gamma + 1;
- the compression's log_k is drawn near log 0.75.
"""

import sys
from pathlib import Path

import numpy as np
import torch
from transformers import MoonshineStreamingConfig, MoonshineStreamingForConditionalGeneration

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "convert"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import moonshine_streaming  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = ROOT / "speech" / "src" / "arch" / "moonshine_streaming" / "tests" / "golden"
torch.set_num_threads(2)

MODELS = {
    "small": dict(
        encoder_config=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
                            num_key_value_heads=4, sliding_windows=[[4, 2], [3, 0]]),
        hidden_size=64, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=4,
    ),
    "equal": dict(
        encoder_config=dict(hidden_size=40, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
                            num_key_value_heads=2, sliding_windows=[[4, 2], [3, 0]]),
        hidden_size=40, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2, num_key_value_heads=2,
        pad_head_dim_to_multiple_of=32,
    ),
}
COMMON = dict(vocab_size=64, max_position_embeddings=256, decoder_start_token_id=1, bos_token_id=1, eos_token_id=2,
              pad_token_id=0)
# Seeds whose greedy tokens vary (a seed repeating one token tests little).
SEEDS = {"small": 1, "equal": 7}
N_SAMPLES = 320 * 24
MAX_NEW_TOKENS = 24


def randomise(model, seed):
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("log_k"):
                p.copy_(torch.log(torch.tensor(0.75)) + 0.05 * torch.randn(p.shape, generator=gen))
            elif name.endswith(".gamma"):
                p.copy_(0.5 * torch.randn(p.shape, generator=gen))
            elif "norm" in name:
                p.copy_(1.0 + 0.3 * torch.randn(p.shape, generator=gen))
            elif name.endswith("bias"):
                p.copy_(0.1 * torch.randn(p.shape, generator=gen))
            else:
                scale = 1.0 if "embed_tokens" in name or "pos_emb" in name else p.shape[-1] ** -0.5
                p.copy_(scale * torch.randn(p.shape, generator=gen))


def build(name, seed):
    torch.manual_seed(seed)
    cfg = MoonshineStreamingConfig(**MODELS[name], **COMMON)
    model = MoonshineStreamingForConditionalGeneration(cfg).eval()
    randomise(model, seed)
    return model


def outputs(model, audio):
    x = torch.from_numpy(audio)[None]
    mask = torch.ones_like(x, dtype=torch.long)
    with torch.no_grad():
        enc = model.model.encoder(x, attention_mask=mask).last_hidden_state
        dec = model.model.decoder
        adapted = dec.proj(enc.clone() + dec.pos_emb(torch.arange(enc.shape[1])))
        start = torch.tensor([[model.config.decoder_start_token_id]])
        first = model(input_values=x, attention_mask=mask, decoder_input_ids=start).logits[0, -1]
        gen = model.generate(input_values=x, attention_mask=mask, max_new_tokens=MAX_NEW_TOKENS, do_sample=False,
                             output_scores=True, return_dict_in_generate=True)
    scores = torch.stack(gen.scores)[:, 0]
    top = torch.topk(scores, 2, dim=-1).values
    return dict(encoder_out=enc[0], adapted=adapted[0], first_logits=first, tokens=gen.sequences[0, 1:],
                margins=top[:, 0] - top[:, 1])


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(47)
    audio = (0.3 * rng.standard_normal(N_SAMPLES)).astype(np.float32)
    pieces = ["<unk>", "<s>", "</s>"] + [f"\u2581w{i}" for i in range(3, COMMON["vocab_size"])]
    for name, seed in SEEDS.items():
        model = build(name, seed)
        moonshine_streaming.convert(model.state_dict(), model.config.to_dict(), str(OUT / f"{name}-F32.gguf"),
                                    "f32", pieces=pieces, variant=f"moonshine-streaming-{name}")
        out = outputs(model, audio)
        w = GoldenWriter(str(OUT / f"{name}_reference.gguf"), "moonshine_streaming")
        w.tensor("audio", audio)
        for key, value in out.items():
            w.tensor(key, value)
        w.close()
        print(name, "T", out["encoder_out"].shape[0], "tokens", out["tokens"].tolist(),
              "min margin %.4g" % float(out["margins"].min()))


if __name__ == "__main__":
    main()
