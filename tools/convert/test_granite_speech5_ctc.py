"""Round trip of the Granite Speech 5 CTC converter: a random GraniteSpeech5ForCTC in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_granite_speech5_ctc.py

Checks the stacked key/value projection, the CTC projection and bypass names, the self-conditioning layer
and subsampling list, and that an untied CTC head is refused. The library's side is
speech/src/arch/granite5_ctc/tests.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from transformers import GraniteSpeech5CTCConfig, GraniteSpeech5FeatureExtractor, GraniteSpeech5ForCTC

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import granite_speech5_ctc  # noqa: E402

ENCODER = dict(vocab_size=12, hidden_size=16, intermediate_size=32, num_hidden_layers=2, num_attention_heads=2,
               num_mel_bins=8, max_position_embeddings=4, context_size=4, conv_kernel_size=3, subsample_layers=[1])
PIECES = ["<blank>", "<unk>"] + [f"\u2581p{i}" for i in range(10)]


def model(tied=True):
    torch.manual_seed(3)
    config = GraniteSpeech5CTCConfig(encoder_config=ENCODER, vocab_size=12, tie_word_embeddings=tied)
    m = GraniteSpeech5ForCTC(config).eval()
    with torch.no_grad():
        m.ctc_head.weight.copy_(m.encoder.out.weight)
        m.ctc_head.bias.copy_(m.encoder.out.bias)
    return m


class RoundTrip(unittest.TestCase):
    def convert(self, m):
        fb = GraniteSpeech5FeatureExtractor(num_mel_bins=8).mel_filters.mel_scale.fb.numpy()
        path = os.path.join(self.dir.name, "m.gguf")
        granite_speech5_ctc.convert(m.state_dict(), m.config.to_dict(), path, PIECES, fb)
        return gguf.GGUFReader(path)

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def test_tensors_and_keys(self):
        m = model()
        r = self.convert(m)
        tensors = {t.name: t for t in r.tensors}
        attn = m.encoder.layers[1].self_attn
        kv = np.concatenate([attn.k_proj.weight.detach().numpy(), attn.v_proj.weight.detach().numpy()], 0)
        np.testing.assert_array_equal(tensors["enc.blocks.1.attn.kv.weight"].data, kv)
        np.testing.assert_array_equal(tensors["enc.ctc_bypass.weight"].data, m.encoder.out_mid.weight.detach().numpy())
        self.assertEqual(list(tensors["frontend.mel_filterbank"].shape), [257, 8])
        key = r.fields["stt.granite5_ctc.encoder.self_cond_layer"]
        self.assertEqual(int(key.parts[key.data[0]][0]), 1)
        key = r.fields["stt.granite5_ctc.encoder.subsample_layers"]
        self.assertEqual([int(key.parts[i][0]) for i in key.data], [1])

    def test_untied_head_is_refused(self):
        m = model(tied=False)
        with torch.no_grad():
            m.ctc_head.bias.add_(1.0)
        with self.assertRaisesRegex(ValueError, "untied"):
            self.convert(m)


if __name__ == "__main__":
    unittest.main()
