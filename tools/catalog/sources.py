"""Where each catalog model's checkpoint comes from: the maker's hub repository, converted on the user's
machine, or the reason it cannot be downloaded.

A source row: repository, revision, layout and the files the family converter reads. The revision is a
full commit only where the maker's listing at that commit showed every file the converter needs;
elsewhere it is "main", and every file is still checked against the hub's own digest when fetched.
Reasons (the front end words them): "maker-not-found" (no maker repository known), "gated" (the maker
shares it only on request), "files-unknown" (the repository is known but not which files it publishes),
"no-converter" (no converter for its layout yet), "not-on-hub" (published outside the model hub).
"""

WHISPER_FILES = ["config.json", "generation_config.json", "tokenizer.json", "model.safetensors"]
MOONSHINE_FILES = ["config.json", "generation_config.json", "tokenizer.json", "model.safetensors"]
MOONSHINE_STREAMING_FILES = ["config.json", "tokenizer.json", "model.safetensors"]
PARAKEET_HF_FILES = ["config.json", "tokenizer.json", "model.safetensors"]
ECAPA_FILES = ["embedding_model.ckpt", "classifier.ckpt", "label_encoder.txt"]
# Granite Speech families and MedASR: the files save_pretrained writes for the model and its processor.
GRANITE_SPEECH_FILES = ["config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"]
CTC_PROCESSOR_FILES = ["config.json", "preprocessor_config.json", "tokenizer.json", "model.safetensors"]


def source(repository, revision, layout, converter, files):
    return {"repository": repository, "revision": revision, "files": list(files), "format": layout,
            "converter": converter}


def whisper(repository, revision="main"):
    return source(repository, revision, "transformers", "whisper", WHISPER_FILES)


def parakeet_nemo(name, revision="main"):
    """An offline Parakeet archive of NVIDIA's, named after its repository."""
    return source(f"nvidia/{name}", revision, "nemo", "parakeet", [f"{name}.nemo"])


SOURCES = {
    "whisper-tiny": whisper("openai/whisper-tiny", "169d4a4341b33bc18d8881c4b69c2e104e1cc0af"),
    "whisper-tiny.en": whisper("openai/whisper-tiny.en", "60c8e2222f9c090f473c11c73926baf0a56ed3f9"),
    # Its listing at 2ca60a1 shows the weights but not tokenizer.json.
    "whisper-base": whisper("openai/whisper-base"),
    "whisper-base.en": whisper("openai/whisper-base.en"),
    "whisper-small": whisper("openai/whisper-small"),
    "whisper-small.en": whisper("openai/whisper-small.en"),
    "whisper-medium": whisper("openai/whisper-medium"),
    "whisper-medium.en": whisper("openai/whisper-medium.en"),
    "whisper-large": whisper("openai/whisper-large"),
    "whisper-large-v2": whisper("openai/whisper-large-v2"),
    "whisper-large-v3": whisper("openai/whisper-large-v3"),
    "whisper-large-v3-turbo": whisper("openai/whisper-large-v3-turbo"),
    "Breeze-ASR-25": "files-unknown",
    "moonshine-tiny": source("UsefulSensors/moonshine-tiny", "main", "transformers", "moonshine",
                             MOONSHINE_FILES),
    "moonshine-base": source("UsefulSensors/moonshine-base", "f56c215ebaae64eb48b92d6f2322ce1133a11590",
                             "transformers", "moonshine", MOONSHINE_FILES),
    "moonshine-tiny-ja": source("UsefulSensors/moonshine-tiny-ja", "main", "transformers", "moonshine",
                                MOONSHINE_FILES),
    "moonshine-streaming-tiny": source("UsefulSensors/moonshine-streaming-tiny", "main", "transformers",
                                       "moonshine_streaming", MOONSHINE_STREAMING_FILES),
    "moonshine-streaming-medium": source("moonshine-ai/moonshine-streaming-medium", "main", "transformers",
                                         "moonshine_streaming", MOONSHINE_STREAMING_FILES),
    "moonshine-streaming-small": "maker-not-found",
    # NVIDIA publishes these as .nemo archives; the revision is pinned where the maker's listing showed the
    # archive at that commit.
    "parakeet-tdt-1.1b": parakeet_nemo("parakeet-tdt-1.1b", "df9cc09a90a9fb3526ff2daded112c9700a8e576"),
    "parakeet-rnnt-1.1b": parakeet_nemo("parakeet-rnnt-1.1b", "2326ee79c014e914d01b12595eacc243d2816a69"),
    "parakeet-tdt_ctc-110m": parakeet_nemo("parakeet-tdt_ctc-110m",
                                           "a63d47a60652b348a6849146b2c8304b1fb3dbe5"),
    "parakeet-tdt_ctc-1.1b": parakeet_nemo("parakeet-tdt_ctc-1.1b",
                                           "ee0a614c1782c14fbb9422fc577c86e9d145eee9"),
    "parakeet-ctc-0.6b": parakeet_nemo("parakeet-ctc-0.6b"),
    "parakeet-ctc-1.1b": parakeet_nemo("parakeet-ctc-1.1b"),
    # Its listing was not seen: the archive carries the repository's name, as NeMo names it.
    "parakeet-tdt-0.6b-v2": parakeet_nemo("parakeet-tdt-0.6b-v2"),
    # The maker added the transformers layout beside the archive.
    "parakeet-rnnt-0.6b": source("nvidia/parakeet-rnnt-0.6b", "main", "transformers", "parakeet",
                                 PARAKEET_HF_FILES),
    "parakeet-tdt-0.6b-v3": source("nvidia/parakeet-tdt-0.6b-v3", "main", "transformers", "parakeet",
                                   PARAKEET_HF_FILES),
    "nemotron-3.5-asr-streaming-0.6b": source("nvidia/nemotron-3.5-asr-streaming-0.6b", "main",
                                              "transformers", "parakeet", PARAKEET_HF_FILES),
    "parakeet-unified-en-0.6b": "files-unknown",
    "nemotron-speech-streaming-en-0.6b": "files-unknown",
    "multitalker-parakeet-streaming-0.6b-v1": "files-unknown",
    # NeMo names a repository's archive after it.
    "diar_streaming_sortformer_4spk-v2.1": source("nvidia/diar_streaming_sortformer_4spk-v2.1", "main", "nemo",
                                                  "sortformer", ["diar_streaming_sortformer_4spk-v2.1.nemo"]),
    "orukeet": "files-unknown",
    "parakeet-primeline": "files-unknown",
    "parakeet-ultra": "maker-not-found",
    "lang-id-voxlingua107-ecapa": source("speechbrain/lang-id-voxlingua107-ecapa", "main", "speechbrain",
                                         "ecapa_tdnn", ECAPA_FILES),
    "silero-vad-v6.2": "not-on-hub",
    "cohere-transcribe-03-2026": "gated",
    # Canary: NeMo archives named after their repositories (canary-1b-v2's listing was not seen).
    "canary-1b": source("nvidia/canary-1b", "e2ec44628860649c9fee47ea2f591c4ebb542c02", "nemo", "canary",
                        ["canary-1b.nemo"]),
    "canary-1b-flash": source("nvidia/canary-1b-flash", "main", "nemo", "canary", ["canary-1b-flash.nemo"]),
    "canary-180m-flash": source("nvidia/canary-180m-flash", "main", "nemo", "canary", ["canary-180m-flash.nemo"]),
    "canary-1b-v2": source("nvidia/canary-1b-v2", "main", "nemo", "canary", ["canary-1b-v2.nemo"]),
    # Transformers layout, but which tokenizer file (tokenizer.json or the SentencePiece tokenizer.model)
    # the maker publishes was not seen.
    "cohere-transcribe-arabic-07-2026": "files-unknown",
    # Granite Speech families and MedASR. save_pretrained keeps weights of these sizes in one file; 2B
    # weights may be one file or shards, and the listing does not show which.
    "granite-4.0-1b-speech": source("ibm-granite/granite-4.0-1b-speech", "main", "transformers",
                                    "granite_speech", GRANITE_SPEECH_FILES),
    "granite-speech-4.1-2b": "files-unknown",
    "granite-speech-4.1-2b-plus": "files-unknown",
    "granite-speech-4.1-2b-nar": "files-unknown",
    "granite-speech-5.0-470m-turboctc": source("ibm-granite/granite-speech-5.0-470m-turboctc", "main",
                                               "transformers", "granite_speech5_ctc", CTC_PROCESSOR_FILES),
    "granite-speech-5.0-470m-turboctc-nc": "files-unknown",
    # The gate is a guess; no maker page shows one.
    "medasr": source("google/medasr", "main", "transformers", "medasr", CTC_PROCESSOR_FILES),
}
# Qwen3-ASR in the maker's qwen-asr layout: two shards and the vocabulary as vocab.json and merges.txt (the
# 1.7B listing at 7278e1e shows merges.txt; the 0.6B's files were not seen).
SOURCES.update({
    "Qwen3-ASR-1.7B": source("Qwen/Qwen3-ASR-1.7B", "main", "qwen-asr", "qwen3_asr", [
        "config.json", "model.safetensors.index.json", "model-00001-of-00002.safetensors",
        "model-00002-of-00002.safetensors", "vocab.json", "merges.txt", "tokenizer_config.json",
        "preprocessor_config.json"]),
    "Qwen3-ASR-0.6B": "files-unknown",
    # Voxtral realtime: the transformers layout beside Mistral's own, with the maker's tekken.json.
    "Voxtral-Mini-4B-Realtime-2602": source("mistralai/Voxtral-Mini-4B-Realtime-2602", "main", "transformers",
                                            "voxtral_realtime", ["config.json", "model.safetensors",
                                                                 "processor_config.json", "tekken.json"]),
    # Which of Mistral's and transformers' files these two publish was not seen.
    "Voxtral-Mini-3B-2507": "files-unknown",
    "Voxtral-Small-24B-2507": "files-unknown",
    # One shard with its index (seen through a verbatim mirror of revision 704aa4a, not the maker's page).
    "MOSS-Transcribe-Diarize": source("OpenMOSS-Team/MOSS-Transcribe-Diarize", "main", "transformers", "moss", [
        "config.json", "model.safetensors.index.json", "model-00000-of-00001.safetensors",
        "preprocessor_config.json", "tokenizer.json"]),
})
for size in ("tiny", "base"):
    for lang in ("ar", "ko", "uk", "vi", "zh") + (("ja",) if size == "base" else ()):
        SOURCES[f"moonshine-{size}-{lang}"] = "maker-not-found"

# FunASR's folders: the listing at this commit shows every file the converter reads.
SOURCES.update({
    "SenseVoiceSmall": source("FunAudioLLM/SenseVoiceSmall", "3eb3b4eeffc2f2dde6051b853983753db33e35c3", "funasr",
                              "sensevoice", ["model.pt", "config.yaml", "am.mvn",
                                             "chn_jpn_yue_eng_ko_spectok.bpe.model"]),
})

# Fun-ASR-Nano: the commit 1b10e1d ("update model") lists model.pt, config.yaml and the LLM's folder with
# its config and tokenizer files. The MLT model's listing shows only multilingual.tiktoken.
SOURCES.update({
    "Fun-ASR-Nano-2512": source("FunAudioLLM/Fun-ASR-Nano-2512", "1b10e1dc9f7bf3782fe12e70d5ecf03ba84c089a",
                                "funasr", "funasr_nano",
                                ["model.pt", "config.yaml", "Qwen3-0.6B/config.json", "Qwen3-0.6B/tokenizer.json",
                                 "Qwen3-0.6B/tokenizer_config.json"]),
    "Fun-ASR-MLT-Nano-2512": "files-unknown",
})

# Canary-Qwen: NVIDIA's archive (a NeMo SALM) puts a modality adapter between the encoder and the projection,
# which our model file and the library do not have, so no published checkpoint converts.
SOURCES["canary-qwen-2.5b"] = "no-converter"

# GigaAM: the gigaam package fetches its .ckpt files from the maker's own host; which files the hub
# repository (one repository, a revision per variant) publishes was not seen. The E2E variants' SentencePiece
# vocabulary has no converter.
SOURCES.update({"gigaam-v3-ctc": "files-unknown", "gigaam-v3-rnnt": "files-unknown"})

# Licences where the maker's own page says otherwise than our first catalog did.
MAKER_LICENCES = {
    **{m: "apache-2.0" for m in ("whisper-tiny", "whisper-tiny.en", "whisper-base", "whisper-base.en",
                                 "whisper-small", "whisper-small.en", "whisper-medium", "whisper-medium.en",
                                 "whisper-large", "whisper-large-v2", "whisper-large-v3")},
    "multitalker-parakeet-streaming-0.6b-v1": "nvidia-open-model-license",
}
# Parameter counts where the maker's page says otherwise.
MAKER_PARAMETERS = {"MOSS-Transcribe-Diarize": 0.9e9}


def source_or_reason(model_id):
    """The source row of a model, or the reason it has none: families without a converter yet."""
    return SOURCES.get(model_id, "no-converter")
