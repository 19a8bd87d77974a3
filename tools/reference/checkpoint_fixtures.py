"""Small torch checkpoints for the converter's reader tests, with what torch itself reads back from them.

Writes, under src/model_convert/tests/data/:
  state_dict.pt        torch.save of {"state_dict": OrderedDict, "cfg": {...}}: a Parameter, F16 and BF16
                       tensors, a transposed and a sliced view (strides and offsets), two tensors sharing
                       one storage, an integer scalar
  state_dict.json      per tensor (dotted name): shape and values as torch reads them
  past_storage.pt      a tensor whose storage file was cut short (its view reaches past it)
  dictconfig.pt        torch.save of {"state_dict": ..., "cfg": an omegaconf DictConfig} as the gigaam
                       package and Lightning save them
  dictconfig.json      that config as omegaconf's own to_container gives it
  tokenizer.model      a small SentencePiece BPE model trained as NeMo trains its tokenizers (with
                       control and user-defined pieces)
  tokenizer.json       its pieces, scores and types as the sentencepiece library reports them
"""

import collections
import json
import os
import zipfile

import torch

here = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(os.path.dirname(here)), "src", "model_convert", "tests", "data")


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(7)
    base = torch.arange(24, dtype=torch.float32).reshape(4, 6) / 4
    sd = collections.OrderedDict()
    sd["layer.weight"] = torch.nn.Parameter(torch.randn(3, 5))
    sd["layer.half"] = torch.randn(7).half()
    sd["layer.bf16"] = torch.randn(2, 3).bfloat16()
    sd["view.transposed"] = base.t()
    sd["view.sliced"] = base[1:3, 2:5]
    sd["view.row"] = base[3]
    sd["count"] = torch.tensor(5)
    path = os.path.join(OUT, "state_dict.pt")
    torch.save({"state_dict": sd, "cfg": {"n": 1, "items": [1.5, "z", None, True]}}, path)

    back = torch.load(path, weights_only=True)["state_dict"]
    expected = {f"state_dict.{k}": {"shape": list(v.shape), "values": v.double().flatten().tolist()}
                for k, v in back.items()}
    with open(os.path.join(OUT, "state_dict.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, indent=1)

    cut = os.path.join(OUT, "past_storage.pt")
    torch.save({"w": torch.ones(4, 4)}, cut)
    with zipfile.ZipFile(cut) as z:
        members = [(i, z.read(i.filename)) for i in z.infolist()]
    with zipfile.ZipFile(cut, "w", zipfile.ZIP_STORED) as z:
        for info, data in members:
            z.writestr(info.filename, data[:20] if info.filename.endswith("/data/0") else data)
    write_dictconfig()
    write_sentencepiece()
    print("wrote", OUT)


def write_dictconfig():
    from omegaconf import OmegaConf

    plain = {"model_name": "tiny", "encoder": {"n_layers": 2, "d_model": 16, "scale": 0.5, "flash": False,
                                               "kernel": [3, 5], "extra": None},
             "decoding": {"vocabulary": [" ", "a", "b"], "nested": [{"x": 1}, [2.5, "y"]]}}
    cfg = OmegaConf.create(plain)
    torch.save({"state_dict": {"w": torch.ones(2, 3)}, "cfg": cfg}, os.path.join(OUT, "dictconfig.pt"))
    back = torch.load(os.path.join(OUT, "dictconfig.pt"), weights_only=False)["cfg"]
    with open(os.path.join(OUT, "dictconfig.json"), "w", encoding="utf-8") as f:
        json.dump(OmegaConf.to_container(back), f, indent=1)


def write_sentencepiece():
    import io
    import sentencepiece as spm

    text = ["the quick brown fox jumps over the lazy dog", "Grüße aus Köln und München",
            "a dictation application writes what you say"] * 20
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(text), model_writer=model, vocab_size=64,
                                   model_type="bpe", character_coverage=1.0, user_defined_symbols=["<sep>"],
                                   control_symbols=["<ctl>"], bos_id=-1, eos_id=-1,
                                   normalization_rule_name="identity")
    with open(os.path.join(OUT, "tokenizer.model"), "wb") as f:
        f.write(model.getvalue())
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    types = []
    for i in range(sp.get_piece_size()):
        types.append(2 if sp.is_unknown(i) else 3 if sp.is_control(i) else 5 if sp.is_unused(i)
                     else 6 if sp.is_byte(i) else 4 if sp.id_to_piece(i) == "<sep>" else 1)
    pieces = [{"piece": sp.id_to_piece(i), "score": sp.get_score(i), "type": types[i]}
              for i in range(sp.get_piece_size())]
    with open(os.path.join(OUT, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(pieces, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
