"""Round trip of the Canary converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_canary.py

Checks that each source tensor lands under its name with its values, the positional table equals the
class's scaled buffer, the special and language ids point at their pieces, a joined vocabulary's prefix
encodes to its language model's ids plus the offset, and that states the file cannot hold are refused.
The NeMo archive of the converter fixtures, restored by NeMo itself, gives the vocabulary, the special ids,
the position table and the trimmed embedding the archive's conversion must carry.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import sentencepiece as spm
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "reference"))
import canary  # noqa: E402
import canary_reference as ref  # noqa: E402


def read(path):
    reader = gguf.GGUFReader(path)
    tensors = {}
    for t in reader.tensors:
        shape = tuple(int(n) for n in reversed(t.shape.tolist()))
        tensors[t.name] = gguf.quants.dequantize(t.data, t.tensor_type).reshape(shape)
    return tensors, {f.name: f for f in reader.fields.values()}


def scalar(field):
    return field.parts[field.data[0]].tolist()[0]


def strings(field):
    return [bytes(field.parts[i]).decode() for i in field.data]


class CanaryRoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        torch.set_num_threads(2)
        cls.sp = {name: spm.SentencePieceProcessor(model_proto=ref.train(*args)) for name, args in {
            "single": (ref.EN + ref.DE, ref.VOCAB, ref.SPECIAL), "en": (ref.EN, 60, ref.SPECIAL),
            "de": (ref.DE, 40)}.items()}

    def convert(self, state, config, processors, tmp, **kw):
        path = os.path.join(tmp, "model.gguf")
        canary.convert(state, config, path, processors, **kw)
        return read(path)

    def test_single_vocabulary(self):
        state, config = ref.model(64, 1)[:2]
        with tempfile.TemporaryDirectory() as tmp:
            tensors, keys = self.convert(state, config, [(None, self.sp["single"])], tmp, languages=["en", "de"])
        expected = canary.tensors_of(state, config)
        self.assertEqual(set(tensors), set(expected))
        for name, value in expected.items():
            np.testing.assert_array_equal(tensors[name], value, name)
        from transformers import CanaryForConditionalGeneration, CanaryConfig
        table = CanaryForConditionalGeneration(CanaryConfig(**config)).model.decoder.pos_emb
        np.testing.assert_allclose(tensors["dec.embed.pos_enc"], (table(torch.arange(256))).numpy(), atol=1e-6)
        sp = self.sp["single"]
        self.assertEqual(scalar(keys["stt.canary.special.startoftranscript_id"]),
                         sp.piece_to_id("<|startoftranscript|>"))
        self.assertEqual(scalar(keys["stt.canary.special.pad_id"]), sp.piece_to_id("<pad>"))
        self.assertEqual(scalar(keys["stt.canary.special.lang.de_id"]), sp.piece_to_id("<|de|>"))
        self.assertNotIn("stt.canary.special.spkchange_id", keys)
        self.assertNotIn("stt.canary.tokenizer.lang_codes", keys)
        self.assertTrue(scalar(keys["stt.canary.tokenizer.single_sp"]))
        self.assertFalse(scalar(keys["stt.canary.decoder.encoder_decoder_proj"]))

    def test_joined_vocabularies_and_projection(self):
        state, config = ref.model(48, 2)[:2]
        with tempfile.TemporaryDirectory() as tmp:
            tensors, keys = self.convert(state, config, [("en", self.sp["en"]), ("de", self.sp["de"])], tmp)
        self.assertEqual(strings(keys["stt.canary.tokenizer.lang_codes"]), ["en", "de"])
        self.assertEqual(keys["stt.canary.tokenizer.lang_offsets"].contents(), [0, 60])
        self.assertEqual(keys["stt.canary.tokenizer.lang_sizes"].contents(), [60, 40])
        self.assertEqual(tensors["enc.proj.weight"].shape, (64, 48))
        pieces = strings(keys["tokenizer.ggml.tokens"])
        ids = [i + 60 for i in self.sp["de"].encode("hallo welt")]
        self.assertEqual("".join(pieces[i] for i in ids), "".join(self.sp["de"].encode("hallo welt", out_type=str)))

    def test_states_the_file_cannot_hold_are_refused(self):
        state, config = ref.model(64, 1)[:2]
        single = [(None, self.sp["single"])]
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaisesRegex(ValueError, "model.decoder.layers.0.adapter.weight"):
                self.convert(dict(state, **{"model.decoder.layers.0.adapter.weight": torch.zeros(2)}), config,
                             single, tmp)
            narrow, narrow_config = ref.model(48, 2)[:2]
            del narrow["model.encoder_decoder_proj.weight"], narrow["model.encoder_decoder_proj.bias"]
            with self.assertRaisesRegex(ValueError, "widths differ"):
                self.convert(narrow, narrow_config, single, tmp)
            wide_heads = dict(config, decoder_config=dict(config["decoder_config"], head_dim=128))
            with self.assertRaisesRegex(ValueError, "head_dim"):
                self.convert(state, wide_heads, single, tmp)
            with self.assertRaisesRegex(ValueError, "pieces"):
                self.convert(state, config, [("en", self.sp["en"])], tmp)


NEMO_FIXTURE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "src", "model_convert", "tests", "fixtures",
                            "canary_nemo", "source", "canary-tiny.nemo")


class CanaryNemo(unittest.TestCase):
    def test_archive_as_nemo_reads_it(self):
        from nemo.collections.asr.models import EncDecMultiTaskModel

        model = EncDecMultiTaskModel.restore_from(NEMO_FIXTURE, map_location="cpu").eval()
        state, config, frontend, processors, prompt_format, positions = canary.from_nemo(NEMO_FIXTURE)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            canary.convert(state, config, path, processors, prompt_format=prompt_format, frontend=frontend,
                           positions=positions)
            tensors, keys = read(path)
        tok = model.tokenizer
        pieces = strings(keys["tokenizer.ggml.tokens"])
        self.assertEqual(pieces, list(tok.vocabulary))
        self.assertEqual(keys["stt.canary.tokenizer.lang_offsets"].contents(), list(tok.token_id_offset.values()))
        for name, piece in (("startoftranscript", "<|startoftranscript|>"), ("endoftext", "<|endoftext|>"),
                            ("pad", "<pad>"), ("nospeech", "<|nospeech|>"), ("lang.de", "<|de|>")):
            self.assertEqual(scalar(keys[f"stt.canary.special.{name}_id"]), tok.special_tokens[piece], name)
        self.assertEqual(strings(keys["general.languages"]), ["en", "de"])
        # NeMo pads the embedding to 80 rows; the file keeps the 79 the vocabulary fills.
        embedding = model.transf_decoder._embedding.token_embedding.weight.detach().numpy()
        self.assertEqual(embedding.shape[0], 80)
        np.testing.assert_array_equal(tensors["dec.embed.token.weight"], embedding[:79])
        np.testing.assert_array_equal(tensors["dec.head.bias"], model.log_softmax.mlp.layer0.bias.detach().numpy()[:79])
        np.testing.assert_array_equal(tensors["dec.embed.pos_enc"],
                                      model.transf_decoder._embedding.position_embedding.pos_enc.numpy())
        self.assertEqual(scalar(keys["stt.frontend.num_mels"]), model.cfg.preprocessor.features)

    def test_configs_the_file_cannot_hold_are_refused(self):
        import yaml
        import tarfile

        with tarfile.open(NEMO_FIXTURE) as tar:
            cfg = yaml.safe_load(next(tar.extractfile(m) for m in tar.getmembers()
                                      if m.name.endswith("model_config.yaml")).read())
        dec = cfg["transf_decoder"]["config_dict"]
        for change, message in (({"transf_encoder": {"num_layers": 2}}, "transformer encoder"),
                                ({"transf_decoder": {"config_dict": dict(dec, learn_positional_encodings=True)}},
                                 "learnt decoder positions"),
                                ({"transf_decoder": {"config_dict": dict(dec, pre_ln=False)}}, "pre-norm"),
                                ({"tokenizer": {"type": "wpe"}}, "tokenizer type")):
            with self.assertRaisesRegex(ValueError, message):
                changed = dict(cfg, **change)
                canary.config_from_nemo(changed)
                canary._nemo_tokenizers(changed)


if __name__ == "__main__":
    unittest.main()
