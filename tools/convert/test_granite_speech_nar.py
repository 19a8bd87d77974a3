"""Round trip of the Granite Speech NAR converter on the reference composition with a tiny configuration.

    tools/reference/.venv/bin/python tools/convert/test_granite_speech_nar.py

Checks the names of the encoder, BPE head, projector and decoder tensors, the keys that describe them, that
no front-end tensors are written without a filterbank, and that an untied language-model head is refused.
The library's side is speech/src/arch/granite_nar/tests.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "reference"))
import granite_speech_nar  # noqa: E402
import granite_speech_nar_reference as ref  # noqa: E402

CONFIG = dict(encoder_config=ref.ENCODER, projector_config=ref.PROJECTOR, text_config=ref.TEXT,
              layer_indices=ref.LAYER_INDICES, window_size=ref.WINDOW, downsample_rate=ref.RATE,
              bpe_pool_window=ref.POOL, bpe_blank_id=0)
PIECES = [f"p{i}" for i in range(ref.VOCAB)]


class RoundTrip(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        torch.manual_seed(1)
        self.m = ref.Composition().eval()

    def tearDown(self):
        self.dir.cleanup()

    def convert(self, state):
        path = os.path.join(self.dir.name, "m.gguf")
        granite_speech_nar.convert(state, CONFIG, path, PIECES, ref.BOS, ref.EOS)
        return gguf.GGUFReader(path)

    def test_names_and_keys(self):
        r = self.convert(self.m.state_dict())
        tensors = {t.name: t for t in r.tensors}
        np.testing.assert_array_equal(tensors["enc.blocks.0.attn_kv.weight"].data,
                                      self.m.encoder.layers[0].attn.to_kv.weight.detach().numpy())
        np.testing.assert_array_equal(tensors["enc.ctc_bpe.bias"].data, self.m.bpe_head.bias.detach().numpy())
        self.assertEqual(list(tensors["prj.query"].shape), [32, 3, 1])
        self.assertIn("dec.blocks.1.ffn.gate.weight", tensors)
        self.assertNotIn("frontend.mel_filterbank", tensors)
        field = r.fields["stt.granite_nar.encoder.bpe_output_dim"]
        self.assertEqual(int(field.parts[field.data[0]][0]), ref.VOCAB + 1)
        field = r.fields["stt.granite_nar.encoder.layer_indices"]
        self.assertEqual([int(field.parts[i][0]) for i in field.data], ref.LAYER_INDICES)

    def test_untied_head_is_refused(self):
        state = dict(self.m.state_dict())
        state["language_model.lm_head.weight"] = state["language_model.model.embed_tokens.weight"] + 1.0
        with self.assertRaisesRegex(ValueError, "not tied"):
            self.convert(state)


if __name__ == "__main__":
    unittest.main()
