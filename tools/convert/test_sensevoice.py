"""The SenseVoice converter on FunASR's published layout, against transformers' Fun-ASR-Nano encoder.

    tools/reference/.venv/bin/python tools/convert/test_sensevoice.py

A random SenseVoiceSmall saved by the funasr package (tools/reference/funasr_fixtures.py) is converted
from model.pt, config.yaml, am.mvn and the SentencePiece model. Its weights renamed into transformers'
FunAsrNanoEncoder (q, k and v split, one list of layers) give the same encoder output in both libraries and
the same converted tensors from both layouts, which holds the FunASR name table to the transformers one.
Faults (an unknown tensor, a layer past the configuration, an even kernel, a special row past the
prefix table, another model class, a broken am.mvn) are refused.
"""

import os
import sys
import tempfile
import unittest
from pathlib import Path

import gguf
import numpy as np
import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "reference"))
import funasr_fixtures  # noqa: E402
import sensevoice  # noqa: E402

G = funasr_fixtures.SENSEVOICE_TINY


def transformers_state(state):
    """FunASR's names as transformers' FunAsrNanoEncoder lists them, plus the prefix table and the head."""
    out = {k: v for k, v in state.items() if not k.startswith("encoder.")}
    stacks = [("encoders0", 1), ("encoders", G["blocks"] - 1), ("tp_encoders", G["tp_blocks"])]
    j = 0
    leaves = {"norm1": "input_layernorm", "norm2": "post_attention_layernorm",
              "self_attn.linear_out": "self_attn.o_proj", "feed_forward.w_1": "mlp.fc1",
              "feed_forward.w_2": "mlp.fc2"}
    for stack, count in stacks:
        for i in range(count):
            src, dst = f"encoder.{stack}.{i}.", f"layers.{j}."
            for a, b in leaves.items():
                for leaf in ("weight", "bias"):
                    out[dst + f"{b}.{leaf}"] = state[src + f"{a}.{leaf}"]
            for leaf in ("weight", "bias"):
                for part, value in zip("qkv", state[src + f"self_attn.linear_q_k_v.{leaf}"].chunk(3)):
                    out[dst + f"self_attn.{part}_proj.{leaf}"] = value
            out[dst + "self_attn.fsmn.conv.weight"] = state[src + "self_attn.fsmn_block.weight"]
            j += 1
    for leaf in ("weight", "bias"):
        out[f"layers.{G['blocks'] - 1}.final_layernorm.{leaf}"] = state[f"encoder.after_norm.{leaf}"]
        out[f"layers.{j - 1}.final_layernorm.{leaf}"] = state[f"encoder.tp_norm.{leaf}"]
    return out


class FunasrLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.source = Path(cls.tmp.name) / "source"
        funasr_fixtures.sensevoice_source(cls.source, G, 23)
        cls.state, cls.config, cls.pieces = sensevoice.load_funasr(str(cls.source))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def convert(self, state, config=None, weight_type="f32"):
        path = os.path.join(self.tmp.name, f"m_{weight_type}.gguf")
        sensevoice.convert(state, config or self.config, self.pieces, path, weight_type)
        return gguf.GGUFReader(path)

    def test_tensors_and_keys(self):
        r = self.convert(self.state)
        tensors = {t.name: t for t in r.tensors}
        np.testing.assert_array_equal(np.asarray(tensors["enc.encoders.0.attn.qkv.weight"].data),
                                      self.state["encoder.encoders.0.self_attn.linear_q_k_v.weight"].numpy())
        self.assertEqual(list(tensors["enc.tp_encoders.0.attn.fsmn.weight"].shape), [G["kernel"], 1, G["d_model"]])
        shift = (self.source / "am.mvn").read_text().splitlines()[4].split()[3:-1]
        np.testing.assert_array_equal(np.asarray(tensors["frontend.cmvn.shift"].data),
                                      np.array([float(v) for v in shift], dtype=np.float32))
        f = r.fields
        self.assertEqual(int(f["stt.sensevoice.encoder.n_blocks"].parts[-1][0]), G["blocks"])
        self.assertEqual(int(f["stt.frontend.win_length"].parts[-1][0]), 400)
        self.assertEqual(int(f["stt.frontend.lfr_n"].parts[-1][0]), G["lfr_n"])
        self.assertEqual(len(f["tokenizer.ggml.tokens"].data), G["pieces"])
        types = dict(zip(self.pieces, (int(f["tokenizer.ggml.token_type"].parts[i][0])
                                       for i in f["tokenizer.ggml.token_type"].data)))
        self.assertEqual((types["<|zh|>"], types["<unk>"]), (3, 1))

    def test_same_model_as_transformers(self):
        from funasr.models.sense_voice.model import SenseVoiceEncoderSmall

        import sensevoice_reference

        enc_conf = funasr_fixtures.sensevoice_config(G)["encoder_conf"]
        d_in = G["n_mels"] * G["lfr_m"]
        theirs = SenseVoiceEncoderSmall(input_size=d_in, **enc_conf).double().eval()
        theirs.load_state_dict({k[len("encoder."):]: v.double() for k, v in self.state.items()
                                if k.startswith("encoder.")})
        hf = sensevoice_reference.transformers_encoder(self.config)
        mapped = transformers_state(self.state)
        hf.load_state_dict({k: v.double() for k, v in mapped.items() if k.startswith("layers.")})
        x = torch.randn(1, 9, d_in, dtype=torch.float64, generator=torch.Generator().manual_seed(3))
        with torch.no_grad():
            a = theirs(x.clone(), torch.tensor([9]))[0]
            b = hf(input_features=x.clone(), input_features_mask=torch.ones(1, 9, dtype=torch.long)).last_hidden_state
        # FunASR builds its sinusoids in float32: a renaming fault would be off by the values themselves.
        torch.testing.assert_close(a, b, rtol=1e-3, atol=1e-4)

        ours = {t.name: bytes(t.data) for t in self.convert(self.state).tensors}
        other = {t.name: bytes(t.data) for t in self.convert({k: v.numpy() for k, v in mapped.items()}).tensors}
        self.assertEqual(ours, other)

    def test_quantised_types_keep_vectors_f32(self):
        types = {t.name: t.tensor_type for t in self.convert(self.state, weight_type="q8_0").tensors}
        self.assertEqual(types["enc.encoders.0.attn.qkv.weight"], gguf.GGMLQuantizationType.Q8_0)
        self.assertEqual(types["enc.encoders.0.attn.fsmn.weight"], gguf.GGMLQuantizationType.F16)
        self.assertEqual(types["enc.embed.weight"], gguf.GGMLQuantizationType.F32)

    def test_faults_are_refused(self):
        extra = "encoder.tp_encoders.1.norm1.weight"
        state_cases = [
            ("unknown tensor", dict(self.state, **{"encoder.extra.weight": self.state["ctc.ctc_lo.bias"]})),
            ("layer past the configuration", dict(self.state, **{extra: self.state["encoder.tp_norm.weight"]})),
        ]
        config_cases = [("even kernel", dict(self.config, kernel_size=4)),
                        ("special row", dict(self.config, special={"woitn": 16}))]
        for what, state in state_cases:
            with self.subTest(what), self.assertRaises(ValueError):
                self.convert(state)
        for what, config in config_cases:
            with self.subTest(what), self.assertRaises(ValueError):
                self.convert(self.state, config)
        yaml_cfg = funasr_fixtures.sensevoice_config(G)
        mvn = [0.0] * (G["n_mels"] * G["lfr_m"])
        for what, cfg in [("model class", dict(yaml_cfg, model="Paraformer")),
                          ("window", dict(yaml_cfg, frontend_conf=dict(yaml_cfg["frontend_conf"], window="hann")))]:
            with self.subTest(what), self.assertRaises(ValueError):
                sensevoice.config_from_funasr(cfg, mvn, mvn)
        with self.subTest("am.mvn too short"), self.assertRaises(ValueError):
            sensevoice.config_from_funasr(yaml_cfg, mvn[1:], mvn)
        with self.subTest("am.mvn without brackets"), self.assertRaises(ValueError):
            sensevoice.read_am_mvn("<AddShift> 2 2\n<LearnRateCoef> 0 1 2\n<Rescale> 2 2\n<LearnRateCoef> 0 [ 1 2 ]\n")


if __name__ == "__main__":
    unittest.main()
