"""Round trip of the Sortformer converter: a small random NeMo SortformerEncLabelModel in, our GGUF out,
read back.

    tools/reference/.venv/bin/python tools/convert/test_sortformer.py

Checks that every tensor lands under its name with its values and layout (the batch norms raw), the keys
carry the config, unknown tensors and unsupported configurations are refused, and embedding into a
Parakeet file keeps the host's keys and tensors. The library's side (loading, streaming against NeMo)
is speech/src/arch/sortformer/tests.
"""

import copy
import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
from omegaconf import OmegaConf

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(root, "tools", "reference"))
import sortformer  # noqa: E402
from sortformer_reference import build_model  # noqa: E402

MODEL = build_model()
STATE = MODEL.state_dict()
CFG = OmegaConf.to_container(MODEL.cfg, resolve=True)


def field(reader, key):
    return reader.fields[key].contents()


class ConvertTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "out.gguf")

    def tearDown(self):
        self.dir.cleanup()

    def test_tensors_and_keys(self):
        sortformer.convert(STATE, CFG, self.path)
        r = gguf.GGUFReader(self.path)
        tensors = {t.name: t for t in r.tensors}
        self.assertEqual(field(r, "general.architecture"), "sortformer")
        self.assertEqual(field(r, "stt.sortformer.max_speakers"), 4)
        self.assertEqual(field(r, "stt.sortformer.frame_hop"), 1280)
        self.assertEqual(field(r, "stt.sortformer.encoder.d_ff"), 128)
        self.assertEqual(field(r, "stt.sortformer.stream.spkcache_len"), 24)
        self.assertEqual(field(r, "stt.frontend.normalize"), "none")
        for ours, theirs in (("enc.blocks.1.conv.bn.running_var", "encoder.layers.1.conv.batch_norm.running_var"),
                             ("enc.blocks.0.conv.depthwise.weight", "encoder.layers.0.conv.depthwise_conv.weight"),
                             ("tf.blocks.1.attn.q.weight", "transformer_encoder.layers.1.first_sub_layer.query_net.weight"),
                             ("diar.single_spk_head.weight", "sortformer_modules.single_hidden_to_spks.weight")):
            want = STATE[theirs].numpy()
            got = np.asarray(tensors[ours].data).reshape(want.shape)
            np.testing.assert_array_equal(got, want, ours)
        self.assertNotIn("enc.blocks.0.conv.bn.num_batches_tracked", tensors)
        self.assertFalse(any(n.startswith("preprocessor") for n in tensors))

    def test_refusals(self):
        extra = dict(STATE, **{"sortformer_modules.extra.weight": STATE["sortformer_modules.encoder_proj.weight"]})
        with self.assertRaises(ValueError):
            sortformer.convert(extra, CFG, self.path)
        for section, key, value in (("transformer_encoder", "pre_ln", True), ("encoder", "subsampling_factor", 4),
                                    ("encoder", "conv_norm_type", "layer_norm")):
            cfg = copy.deepcopy(CFG)
            cfg[section][key] = value
            with self.assertRaises(ValueError, msg=key):
                sortformer.convert(STATE, cfg, self.path)

    def test_embedding_into_parakeet(self):
        host = os.path.join(root, "speech", "tests", "golden", "parakeet_ctc.gguf")
        sortformer.embed_into(host, STATE, CFG, self.path)
        h, r = gguf.GGUFReader(host), gguf.GGUFReader(self.path)
        self.assertEqual(field(r, "general.architecture"), field(h, "general.architecture"))
        self.assertTrue(field(r, "stt.parakeet.diarizer.embedded"))
        self.assertEqual(field(r, "stt.frontend.num_mels"), field(h, "stt.frontend.num_mels"))
        names = {t.name for t in r.tensors}
        self.assertTrue({t.name for t in h.tensors} <= names)
        self.assertIn("sortformer.enc.pre_encode.conv.0.weight", names)
        self.assertIn("sortformer.diar.spk_head.bias", names)


if __name__ == "__main__":
    unittest.main()
