"""Prompt layouts from the makers' own prompt code, for the families whose prompt our library composes.

    tools/reference/.venv/bin/python tools/reference/prompt_maker_reference.py [canary_qwen|canary|voxtral|voxtral_realtime ...]

Writes speech/src/arch/canary_qwen/tests/golden/prompt_maker.gguf: the transcription prompt of Canary-Qwen
as NeMo's SALM builds it for `generate` (PromptFormatter "qwen", the model's prompt format, over the
tokenizer with the audio locator tag added as a special token, one user turn "Transcribe the following:
<tag>"), on the vocabulary of the small test model (canary_qwen_reference.vocabulary, checked piece for
piece against canary_qwen.gguf): "nemo.before" / "nemo.after" the ids before and after the audio
placeholder, "nemo.placeholders" how many placeholders the prompt holds (the encoder's rows replace them).

Writes speech/src/arch/canary/tests/golden/prompt_maker.gguf: "nemo.<case>" the canary2 prompt of each of
canary_reference.py's cases on its one SentencePiece vocabulary (canary_sp/single.model, special pieces
inside, as canary-1b-v2 keeps them) as NeMo's Canary2PromptFormatter encodes it over NeMo's
CanaryBPETokenizer: the user turn (no decoder context, emotion undefined, source and target language, pnc,
no itn, no timestamps, no diarization) and, with a prefix, the user_prefix turn. The first prompt format
and the joined vocabulary are left out: NeMo pairs the first with an aggregate tokenizer whose special
pieces are a model of their own, which neither of our small files has.
"""

import json
import os
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import canary_qwen_reference  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

# Canary-Qwen's audio locator tag.
AUDIO_TAG = "<|audioplaceholder|>"
INSTRUCTION = "Transcribe the following: "


def canary_qwen():
    from gguf import GGUFReader
    from nemo.collections.common.prompts.formatter import PromptFormatter
    from nemo.collections.common.tokenizers import AutoTokenizer
    from transformers import PreTrainedTokenizerFast

    tok, pieces, _, _ = canary_qwen_reference.vocabulary()
    model = GGUFReader(os.path.join(canary_qwen_reference.OUT, "canary_qwen.gguf"))
    field = model.fields["tokenizer.ggml.tokens"]
    held = [bytes(field.parts[i]).decode() for i in field.data]
    if held != pieces:
        raise SystemExit("canary_qwen.gguf holds another vocabulary; regenerate it first")
    with tempfile.TemporaryDirectory() as tmp:
        PreTrainedTokenizerFast(tokenizer_object=tok).save_pretrained(tmp)
        nemo_tok = AutoTokenizer(tmp, use_fast=True)
    # As SALM sets its tokenizer up: the locator tag becomes one special token.
    nemo_tok.add_special_tokens({"additional_special_tokens": [AUDIO_TAG]})
    formatter = PromptFormatter.resolve("qwen")(nemo_tok)
    ids = formatter.encode_dialog(turns=[{"role": "user", "content": INSTRUCTION + AUDIO_TAG}])["input_ids"].tolist()
    tag = nemo_tok.token_to_id(AUDIO_TAG)
    at = ids.index(tag)
    w = GoldenWriter(os.path.join(canary_qwen_reference.OUT, "prompt_maker.gguf"), "canary_qwen")
    w.tensor("nemo.before", np.array(ids[:at], dtype=np.int32))
    w.tensor("nemo.after", np.array(ids[at + 1:], dtype=np.int32))
    w.i32("nemo.placeholders", ids.count(tag))
    w.close()
    print("canary_qwen: NeMo qwen prompt", ids)


def canary():
    import canary_reference
    from nemo.collections.common.prompts.formatter import PromptFormatter
    from nemo.collections.common.tokenizers.canary_tokenizer import CanaryBPETokenizer

    tok = CanaryBPETokenizer(os.path.join(canary_reference.OUT, "canary_sp", "single.model"))
    formatter = PromptFormatter.resolve("canary2")(tok)
    w = GoldenWriter(os.path.join(canary_reference.OUT, "prompt_maker.gguf"), "canary")
    for key, model, lang, target, task, pnc, prefix in canary_reference.CASES:
        if model != "single" or key.startswith("v1_"):
            continue
        target = (target or lang) if task == 1 else lang
        turns = [{"role": "user", "slots": {"decodercontext": "", "emotion": "<|emo:undefined|>",
                                            "source_lang": lang, "target_lang": target,
                                            "pnc": "yes" if pnc == 2 else "no", "itn": "no", "timestamp": "no",
                                            "diarize": "no"}}]
        if prefix:
            turns.append({"role": "user_prefix", "slots": {"prefix": prefix}})
        ids = formatter.encode_dialog(turns=turns)["input_ids"].tolist()
        w.tensor(f"nemo.{key}", np.array(ids, dtype=np.int32))
        print(f"canary {key}: NeMo canary2 prompt", ids)
    w.close()


VOXTRAL = os.path.join(ROOT, "src", "model_convert", "tests", "fixtures", "voxtral", "source")
VOXTRAL_OUT = os.path.join(ROOT, "speech", "src", "arch", "voxtral", "tests", "golden")
SPEECH = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
# One second, and one sample past a 30 s window (the speech repeated), which pads to two windows.
VOXTRAL_CLIPS = (16000, 480001)


def voxtral_clip(n):
    with wave.open(SPEECH) as f:
        fox = np.frombuffer(f.readframes(f.getnframes()), dtype=np.int16).astype(np.float32) / 32768.0
    return np.tile(fox, n // len(fox) + 1)[:n]


def mistral_tokenizer(tmp):
    """mistral-common's tokenizer over the fixture's tekken.json; the count of control pieces it adds."""
    from mistral_common.tokens.tokenizers.base import SpecialTokens
    from mistral_common.tokens.tokenizers.mistral import MistralTokenizer

    with open(os.path.join(VOXTRAL, "tekken.json"), encoding="utf-8") as f:
        data = json.load(f)
    named = {s["token_str"] for s in data["special_tokens"]}
    held = data["config"]["default_num_special_tokens"]
    if len(named) > held:
        raise SystemExit("tekken.json names more control pieces than it holds")
    extra = [t.value for t in SpecialTokens if t.value not in named]
    data["special_tokens"] += [{"rank": len(named) + i, "token_str": s, "is_control": True}
                               for i, s in enumerate(extra)]
    wider = len(data["special_tokens"])
    data["config"]["default_num_special_tokens"] = wider
    data["config"]["default_vocab_size"] += wider - held
    data["audio"] = {"sampling_rate": 16000, "frame_rate": 12.5, "chunk_length_s": 30.0,
                     "audio_encoding_config": {"num_mel_bins": 16, "hop_length": 160, "window_size": 400}}
    path = os.path.join(tmp, "tekken.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f)
    return MistralTokenizer.from_file(path), held, wider


def voxtral():
    import subprocess

    from mistral_common.protocol.instruct.chunk import RawAudio
    from mistral_common.protocol.transcription.request import TranscriptionRequest
    from mistral_common.tokens.tokenizers.audio import Audio
    from transformers import WhisperFeatureExtractor

    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "convert", "voxtral.py"), VOXTRAL,
                    os.path.join(VOXTRAL_OUT, "tekken_fixture.gguf")], check=True)
    fe = WhisperFeatureExtractor.from_pretrained(VOXTRAL)
    w = GoldenWriter(os.path.join(VOXTRAL_OUT, "prompt_maker.gguf"), "voxtral")
    with tempfile.TemporaryDirectory() as tmp:
        tok, held, wider = mistral_tokenizer(tmp)
        for n in VOXTRAL_CLIPS:
            audio = RawAudio.from_audio(Audio(audio_array=voxtral_clip(n), sampling_rate=16000, format="wav"))
            for key, lang in (("en", "en"), ("none", None)):
                req = TranscriptionRequest(model="voxtral", audio=audio, language=lang)
                out = tok.encode_transcription(req)
                ids = [i - wider + held if i >= wider else i for i in out.tokens]
                w.tensor(f"ids.{n}.{key}", np.array(ids, dtype=np.int32))
                print(f"voxtral {n} {key}: mistral-common prompt of {len(ids)}, text ids",
                      [i for i in ids if i != 5])
            padded = out.audios[0].audio_array
            w.tensor(f"samples.{n}", np.array([len(padded)], dtype=np.int32))
            # VoxtralProcessor's extraction: the whole padded clip, then cut into windows of 3000 frames.
            mel = fe(padded, sampling_rate=16000, padding=True, truncation=False, pad_to_multiple_of=480000,
                     return_tensors="np")["input_features"]
            mel = mel.reshape(fe.feature_size, -1, 3000).transpose(1, 0, 2)
            w.tensor(f"mel.{n}", mel.astype(np.float32))
            print(f"voxtral {n}: padded to {len(padded)} samples, features {mel.shape}")
    w.close()


REALTIME = os.path.join(ROOT, "src", "model_convert", "tests", "fixtures", "voxtral_realtime", "source")
REALTIME_OUT = os.path.join(ROOT, "speech", "src", "arch", "voxtral_realtime", "tests", "golden")
# Whole tokens (38 of 1280 samples), and one sample more (rounded up to 39).
REALTIME_CLIPS = (48640, 48641)
# The default delay of the source and the library's offline one.
REALTIME_DELAYS = (6, 30)
STREAMING_PAD_RANK = 32


def realtime_tokenizer(tmp):
    from mistral_common.tokens.tokenizers.base import SpecialTokens
    from mistral_common.tokens.tokenizers.mistral import MistralTokenizer

    with open(os.path.join(REALTIME, "tekken.json"), encoding="utf-8") as f:
        data = json.load(f)
    held = data["config"]["default_num_special_tokens"]
    named = {s["token_str"]: s["rank"] for s in data["special_tokens"]}
    if SpecialTokens.streaming_pad.value in named or STREAMING_PAD_RANK in named.values():
        raise SystemExit("tekken.json already places the streaming pad")
    named[SpecialTokens.streaming_pad.value] = STREAMING_PAD_RANK
    free = [r for r in range(held) if r not in named.values()]
    missing = [t.value for t in SpecialTokens if t.value not in named]
    if len(missing) > len(free):
        raise SystemExit("tekken.json has too few control ranks for mistral-common's names")
    named.update(zip(missing, free))
    data["special_tokens"] = [{"rank": r, "token_str": s, "is_control": True}
                              for s, r in sorted(named.items(), key=lambda kv: kv[1])]
    data["audio"] = {"sampling_rate": 16000, "frame_rate": 12.5, "transcription_format": "streaming",
                     "transcription_delay_ms": 480.0, "streaming_look_ahead_ms": 2.5,
                     "streaming_look_back_ms": 52.5, "streaming_n_left_pad_tokens": 32,
                     "audio_encoding_config": {"num_mel_bins": 16, "hop_length": 160, "window_size": 400}}
    path = os.path.join(tmp, "tekken.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f)
    return MistralTokenizer.from_file(path)


def voxtral_realtime():
    import subprocess

    from mistral_common.protocol.instruct.chunk import RawAudio
    from mistral_common.protocol.transcription.request import StreamingMode, TranscriptionRequest
    from mistral_common.tokens.tokenizers.audio import Audio
    from transformers import VoxtralRealtimeFeatureExtractor

    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "convert", "voxtral_realtime.py"), REALTIME,
                    os.path.join(REALTIME_OUT, "tekken_fixture.gguf")], check=True)
    fe = VoxtralRealtimeFeatureExtractor.from_pretrained(REALTIME)
    w = GoldenWriter(os.path.join(REALTIME_OUT, "prompt_maker.gguf"), "voxtral_realtime")
    with tempfile.TemporaryDirectory() as tmp:
        tok = realtime_tokenizer(tmp)
        for n in REALTIME_CLIPS:
            audio = RawAudio.from_audio(Audio(audio_array=voxtral_clip(n), sampling_rate=16000, format="wav"))
            for delay in REALTIME_DELAYS:
                req = TranscriptionRequest(model="voxtral", audio=audio, language=None,
                                           streaming=StreamingMode.OFFLINE, target_streaming_delay_ms=delay * 80.0)
                out = tok.encode_transcription(req)
                padded = out.audios[0].audio_array
                w.tensor(f"ids.{n}.{delay}", np.array(out.tokens, dtype=np.int32))
                w.tensor(f"samples.{n}.{delay}", np.array([len(padded)], dtype=np.int32))
                print(f"voxtral_realtime {n} delay {delay}: prompt {out.tokens}, padded to {len(padded)}")
                if delay == REALTIME_DELAYS[0]:
                    # As the realtime processor extracts a whole request: centred frames.
                    mel = fe(padded, sampling_rate=16000, padding=True, center=True,
                             return_tensors="np")["input_features"][0]
                    w.tensor(f"mel.{n}", mel.astype(np.float32))
                    print(f"voxtral_realtime {n}: features {mel.shape}")
    w.close()


def main():
    names = sys.argv[1:] or ["canary_qwen", "canary", "voxtral", "voxtral_realtime"]
    for name in names:
        globals()[name]()


if __name__ == "__main__":
    main()
