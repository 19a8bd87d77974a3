"""Writes a CTranslate2 Whisper model in the layout its maker publishes on the model hub (config.json,
generation_config.json, tokenizer.json, model.safetensors in float16), with numpy alone: the download
tests serve it as a maker's repository.

    whisper_checkpoint.py CT2_DIR OUT_DIR
"""

import json
import os
import shutil
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whisper_ct2  # noqa: E402


def write_safetensors(path, tensors):
    """A safetensors file of float16 tensors, in name order."""
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        data = np.ascontiguousarray(tensors[name], dtype="<f2").tobytes()
        header[name] = {"dtype": "F16", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for data in blobs:
            f.write(data)


def write_checkpoint(ct2_dir, out_dir):
    """Writes the model in the layout its maker publishes (config.json, generation_config.json,
    tokenizer.json, model.safetensors in float16) with numpy alone, for tests that serve it as a maker's
    repository. The output head is tied to the token embedding, as in the published checkpoints."""
    variables, aliases = whisper_ct2.read_model_bin(os.path.join(ct2_dir, "model.bin"))
    state, heads, n_enc, n_dec = whisper_ct2.to_state_dict(variables, aliases)
    del state["proj_out.weight"]
    with open(os.path.join(ct2_dir, "config.json")) as f:
        cfg = json.load(f)
    with open(os.path.join(ct2_dir, "tokenizer.json"), encoding="utf-8") as f:
        ids = {a["content"]: a["id"] for a in json.load(f)["added_tokens"]}
    multilingual = "<|transcribe|>" in ids
    end, start = ids["<|endoftext|>"], ids["<|startoftranscript|>"]
    suppress, begin = cfg.get("suppress_ids", []), cfg.get("suppress_ids_begin", [])
    config = {
        "architectures": ["WhisperForConditionalGeneration"], "model_type": "whisper",
        "activation_function": "gelu", "tie_word_embeddings": True, "scale_embedding": False,
        "vocab_size": state["model.decoder.embed_tokens.weight"].shape[0],
        "num_mel_bins": state["model.encoder.conv1.weight"].shape[1],
        "d_model": state["model.encoder.conv1.weight"].shape[0],
        "encoder_layers": n_enc, "decoder_layers": n_dec,
        "encoder_attention_heads": heads["encoder"], "decoder_attention_heads": heads["decoder"],
        "encoder_ffn_dim": state["model.encoder.layers.0.fc1.weight"].shape[0],
        "decoder_ffn_dim": state["model.decoder.layers.0.fc1.weight"].shape[0],
        "max_source_positions": state["model.encoder.embed_positions.weight"].shape[0],
        "max_target_positions": state["model.decoder.embed_positions.weight"].shape[0],
        "decoder_start_token_id": start, "eos_token_id": end, "pad_token_id": end, "bos_token_id": end,
        "suppress_tokens": suppress, "begin_suppress_tokens": begin,
    }
    generation = {
        "decoder_start_token_id": start, "eos_token_id": end, "pad_token_id": end, "bos_token_id": end,
        "suppress_tokens": suppress, "begin_suppress_tokens": begin,
        "no_timestamps_token_id": ids["<|notimestamps|>"], "is_multilingual": multilingual,
        "max_length": config["max_target_positions"],
    }
    if multilingual:
        generation["lang_to_id"] = {name: i for name, i in ids.items() if i in cfg.get("lang_ids", [])}
        generation["task_to_id"] = {"transcribe": ids["<|transcribe|>"], "translate": ids["<|translate|>"]}
    os.makedirs(out_dir, exist_ok=True)
    for name, value in (("config.json", config), ("generation_config.json", generation)):
        with open(os.path.join(out_dir, name), "w") as f:
            json.dump(value, f, indent=2)
    shutil.copy(os.path.join(ct2_dir, "tokenizer.json"), os.path.join(out_dir, "tokenizer.json"))
    write_safetensors(os.path.join(out_dir, "model.safetensors"), state)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    write_checkpoint(sys.argv[1], sys.argv[2])
