"""The onnxruntime reference runner on speech made by espeak-ng."""

import subprocess
import unittest

import support


class MoonshineReference(unittest.TestCase):
    def test_transcribes_the_sentence_with_at_most_two_word_errors(self):
        with support.TemporaryFolder() as folder:
            wav = support.speak(folder)
            for model in ("moonshine-tiny", "moonshine-base"):
                with self.subTest(model=model):
                    result = support.run_reference("moonshine", support.onnx_path(model),
                                                   support.vocabulary_path(), wav)
                    print("%s: %s" % (model, result["text"]))
                    self.assertLessEqual(support.word_errors(support.SENTENCE, result["text"]), 2, result["text"])
                    self.assertNotIn(2, result["tokens"], "end-of-stream is not part of the transcript")


class SileroReference(unittest.TestCase):
    def test_speech_frames_score_high_and_silence_low(self):
        with support.TemporaryFolder() as folder:
            wav = support.speak(folder, silence=0.5)  # 0.5 s is 15 frames of 512 samples
            for model in ("silero_vad_v6.onnx", "silero_vad_v5.onnx"):
                with self.subTest(model=model):
                    p = support.run_reference("silero", support.onnx_path("silero-vad", model), wav)
                    self.assertTrue(all(x < 0.5 for x in p[:10]), p[:10])
                    self.assertTrue(all(x < 0.5 for x in p[-8:]), p[-8:])
                    speech = p[20:-20]
                    self.assertGreater(sum(x > 0.5 for x in speech), 0.8 * len(speech))


class ReferenceInput(unittest.TestCase):
    def test_refuses_audio_that_is_not_16_khz_mono(self):
        with support.TemporaryFolder() as folder:
            raw = folder + "/raw.wav"
            subprocess.run(["espeak-ng", "-w", raw, "No."], check=True, timeout=60)  # 22050 Hz
            result = subprocess.run(["node", support.TOOLS + "/reference.mjs", "silero",
                                     support.onnx_path("silero-vad", "silero_vad_v6.onnx"), raw],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 2)
            self.assertIn("need 16000 Hz mono, got 22050 Hz", result.stderr)
            self.assertEqual(result.stdout, "")


class WordErrors(unittest.TestCase):
    def test_counts_substitutions_insertions_and_deletions(self):
        cases = [
            ("The quick brown fox.", "the quick brown fox", 0),
            ("the quick brown fox", "the click-brown fox", 1),
            ("the quick brown fox", "the quick fox", 1),
            ("the quick brown fox", "the quick brown fox jumped", 1),
            ("jumps over the lazy dog", "jumped over the lane in on", 4),
        ]
        for reference, hypothesis, errors in cases:
            with self.subTest(hypothesis=hypothesis):
                self.assertEqual(support.word_errors(reference, hypothesis), errors)


if __name__ == "__main__":
    unittest.main()
