"""Facts of the models in the built-in catalog, in catalog order.

Each row: id, display name, family, languages (as the catalog writes them), capabilities, parameter
count, licence, file set, description ("" lets the application write one) and role. Revisions, file
sizes and digests of our converted files live in files.json; see generate.py.
"""

WHISPER_99 = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg "
    "lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so "
    "af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su"
).split()
WHISPER_100 = WHISPER_99 + ["yue"]
EUROPEAN_25 = (
    "bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro sk sl es sv ru uk"
).split()
CANARY_4 = ["en", "de", "es", "fr"]
QWEN3_30 = (
    "zh en yue ar de fr es pt id it ko ru th vi ja tr hi ms nl sv da fi pl cs fil fa el hu mk ro"
).split()
FUNASR_MLT_31 = (
    "zh en yue ja ko vi id th ms fil ar hi bg hr cs da nl et fi el hu ga lv lt mt pl pt ro sk sl sv"
).split()
COHERE_14 = "en fr de it es pt el nl pl zh ja ko vi ar".split()
VOXTRAL_8 = "en es fr pt hi de nl it".split()
VOXTRAL_REALTIME_13 = "en zh hi es ar fr pt ru de ja ko it nl".split()
GRANITE_6 = "en fr de es pt ja".split()
VOXLINGUA_107 = (
    "ab af am ar as az ba be bg bn bo br bs ca ceb cs cy da de el en eo es et eu fa fi fo fr gl gn gu gv "
    "ha haw hi hr ht hu hy ia id is it iw ja jw ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt "
    "my ne nl nn no oc pa pl ps pt ro ru sa sco sd si sk sl sn so sq sr su sv sw ta te tg th tk tl tr tt "
    "uk ur uz vi war yi yo zh"
).split()

# File sets: quantisation keys of the converted files.
FULL = ("F32", "F16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M")
BF16 = ("BF16", "F16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M")
NO_F32 = ("F16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M")
SMALL = ("F32", "F16", "Q8_0")
VAD = ("F32",)


def caps(streaming=False, translate=False, detect=False, timestamps=False):
    return {"streaming": streaming, "translate": translate, "languageDetection": detect,
            "timestamps": timestamps}


CC_BY = "cc-by-4.0"
CC_BY_NC = "cc-by-nc-4.0"
NVIDIA_OPEN = "nvidia-open-model-license"
APACHE = "apache-2.0"
MIT = "mit"
MOONSHINE_COMMUNITY = "moonshine-community-license"
FUNASR = "funasr-model-license"
HAI_DEF = "health-ai-developer-foundations"

WHISPER_CAPS = caps(translate=True, detect=True, timestamps=True)
EN_ONLY_WHISPER = caps(timestamps=True)

# (id, name, family, languages, capabilities, parameters, licence, files, description, role)
MODELS = [
    ("parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", "parakeet", ["en"],
     caps(streaming=True, timestamps=True), 600e6, CC_BY, FULL,
     "English transducer from NVIDIA for live and batch dictation alike.", "asr"),
    ("nemotron-3.5-asr-streaming-0.6b", "Nemotron 3.5 ASR Streaming 0.6B", "parakeet", ["en"],
     caps(streaming=True, timestamps=True), 600e6, NVIDIA_OPEN, FULL,
     "Low-latency English streaming recognition from NVIDIA.", "asr"),
    ("canary-180m-flash", "Canary 180M Flash", "canary", CANARY_4,
     caps(translate=True, timestamps=True), 182e6, CC_BY, FULL,
     "Small and fast: English, German, Spanish and French, with translation.", "asr"),
    ("cohere-transcribe-03-2026", "Cohere Transcribe", "cohere_asr", COHERE_14,
     caps(), 2e9, APACHE, BF16,
     "Cohere's transcription model for 14 languages.", "asr"),
    ("whisper-medium", "Whisper Medium", "whisper", WHISPER_99, WHISPER_CAPS, 769e6, MIT, FULL,
     "OpenAI's multilingual Whisper at medium size: good accuracy, medium speed.", "asr"),
    ("Voxtral-Mini-4B-Realtime-2602", "Voxtral Mini 4B Realtime", "voxtral_realtime", VOXTRAL_REALTIME_13,
     caps(streaming=True), 4.4e9, APACHE, BF16,
     "Mistral's realtime model: text appears while you speak.", "asr"),
    ("parakeet-ultra", "Parakeet Ultra", "parakeet", ["en"], caps(timestamps=True), 600e6, CC_BY, FULL,
     "", "asr"),
    ("parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3", "parakeet", EUROPEAN_25,
     caps(detect=True, timestamps=True), 618e6, CC_BY, FULL,
     "Fast multilingual transducer for 25 European languages.", "asr"),
    ("parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B v2", "parakeet", ["en"], caps(timestamps=True), 618e6,
     CC_BY, FULL, "Fast and accurate English transducer.", "asr"),
    ("Qwen3-ASR-0.6B", "Qwen3-ASR 0.6B", "qwen3_asr", QWEN3_30, caps(detect=True), 0.9e9, APACHE, BF16,
     "Qwen's compact recognizer for 30 languages and Chinese dialects.", "asr"),
    ("Fun-ASR-MLT-Nano-2512", "Fun-ASR MLT Nano", "funasr_nano", FUNASR_MLT_31, caps(detect=True), 0.8e9,
     APACHE, BF16, "Fun-ASR Nano for 31 languages.", "asr"),
    ("canary-1b-v2", "Canary 1B v2", "canary", EUROPEAN_25, caps(translate=True, timestamps=True), 978e6,
     CC_BY, FULL, "Canary for 25 European languages, with translation to and from English.", "asr"),
    ("canary-qwen-2.5b", "Canary-Qwen 2.5B", "canary_qwen", ["en"], caps(), 2.5e9, CC_BY, BF16,
     "English recognizer that pairs a FastConformer encoder with a Qwen language model.", "asr"),
    ("cohere-transcribe-arabic-07-2026", "Cohere Transcribe Arabic", "cohere_asr", ["ar", "en"], caps(),
     2e9, APACHE, BF16, "", "asr"),
    ("Fun-ASR-Nano-2512", "Fun-ASR Nano", "funasr_nano", ["zh", "en", "ja"], caps(), 0.8e9, APACHE, BF16,
     "Fun-ASR Nano for Chinese, English and Japanese.", "asr"),
    ("gigaam-v3-e2e-ctc", "GigaAM v3 E2E CTC", "gigaam", ["ru"], caps(), 220e6, MIT, FULL, "", "asr"),
    ("gigaam-v3-e2e-rnnt", "GigaAM v3 E2E RNN-T", "gigaam", ["ru"], caps(), 220e6, MIT, FULL, "", "asr"),
    ("granite-speech-5.0-470m-turboctc", "Granite Speech 5.0 470M TurboCTC", "granite5_ctc", ["en"],
     caps(), 470e6, APACHE, BF16, "", "asr"),
    ("granite-speech-4.1-2b", "Granite Speech 4.1 2B", "granite_speech", GRANITE_6, caps(translate=True),
     2e9, APACHE, BF16, "IBM's Granite speech model with translation.", "asr"),
    ("medasr", "MedASR", "medasr", ["en"], caps(), 105e6, HAI_DEF, BF16,
     "Google's English model for medical dictation.", "asr"),
    ("parakeet-tdt_ctc-110m", "Parakeet TDT-CTC 110M", "parakeet", ["en"], caps(timestamps=True), 114e6,
     CC_BY, FULL, "Small English transducer, quick on any machine.", "asr"),
    ("multitalker-parakeet-streaming-0.6b-v1", "Multitalker Parakeet Streaming 0.6B", "parakeet", ["en"],
     caps(streaming=True, timestamps=True), 600e6, CC_BY, FULL,
     "Streaming English transcription that keeps overlapping speakers apart.", "asr"),
    ("Qwen3-ASR-1.7B", "Qwen3-ASR 1.7B", "qwen3_asr", QWEN3_30, caps(detect=True), 2e9, APACHE, BF16,
     "Qwen's larger recognizer for 30 languages and Chinese dialects.", "asr"),
    ("SenseVoiceSmall", "SenseVoice Small", "sensevoice", ["zh", "en", "yue", "ja", "ko"], caps(detect=True),
     234e6, FUNASR, FULL, "Fast recognizer for Chinese, Cantonese, English, Japanese and Korean.", "asr"),
    ("Voxtral-Mini-3B-2507", "Voxtral Mini 3B", "voxtral", VOXTRAL_8, caps(translate=True, detect=True),
     4.7e9, APACHE, BF16, "Mistral's speech-understanding model for 8 languages.", "asr"),
    ("whisper-small", "Whisper Small", "whisper", WHISPER_99, WHISPER_CAPS, 244e6, MIT, FULL,
     "Fast and fairly accurate multilingual Whisper.", "asr"),
    ("whisper-large-v3-turbo", "Whisper Large v3 Turbo", "whisper", WHISPER_100,
     caps(detect=True, timestamps=True), 809e6, MIT, NO_F32,
     "Whisper Large v3 with a pruned decoder: balanced accuracy and speed.", "asr"),
    ("Breeze-ASR-25", "Breeze ASR 25", "whisper", ["zh", "en"], caps(timestamps=True), 1550e6, APACHE, FULL,
     "Optimized for Taiwanese Mandarin, with code-switching support.", "asr"),
    ("whisper-large-v3", "Whisper Large v3", "whisper", WHISPER_100, WHISPER_CAPS, 1550e6, MIT, NO_F32,
     "OpenAI's most accurate Whisper; slow on the CPU.", "asr"),
    ("canary-1b", "Canary 1B", "canary", CANARY_4, caps(translate=True), 1e9, CC_BY_NC, FULL, "", "asr"),
    ("canary-1b-flash", "Canary 1B Flash", "canary", CANARY_4, caps(translate=True, timestamps=True), 883e6,
     CC_BY, FULL, "", "asr"),
    ("gigaam-v3-ctc", "GigaAM v3 CTC", "gigaam", ["ru"], caps(), 220e6, MIT, FULL, "", "asr"),
    ("gigaam-v3-rnnt", "GigaAM v3 RNN-T", "gigaam", ["ru"], caps(), 220e6, MIT, FULL, "", "asr"),
    ("granite-4.0-1b-speech", "Granite 4.0 1B Speech", "granite_speech", GRANITE_6, caps(translate=True),
     1e9, APACHE, BF16, "", "asr"),
    ("granite-speech-4.1-2b-nar", "Granite Speech 4.1 2B NAR", "granite_speech_nar", GRANITE_6, caps(), 2e9,
     APACHE, BF16, "", "asr"),
    ("granite-speech-4.1-2b-plus", "Granite Speech 4.1 2B Plus", "granite_speech", GRANITE_6,
     caps(translate=True), 2e9, APACHE, BF16, "", "asr"),
    ("granite-speech-5.0-470m-turboctc-nc", "Granite Speech 5.0 470M TurboCTC NC", "granite5_ctc", ["en"],
     caps(), 470e6, APACHE, BF16, "", "asr"),
    ("moonshine-base", "Moonshine Base", "moonshine", ["en"], caps(), 61e6, MIT, SMALL,
     "Small English model that runs fast on any CPU.", "asr"),
]
for lang, name in [("ar", "Arabic"), ("ja", "Japanese"), ("ko", "Korean"), ("uk", "Ukrainian"),
                   ("vi", "Vietnamese"), ("zh", "Chinese")]:
    MODELS.append((f"moonshine-base-{lang}", f"Moonshine Base {name}", "moonshine", [lang], caps(), 61e6,
                   MOONSHINE_COMMUNITY, SMALL, "", "asr"))
MODELS += [
    ("moonshine-streaming-medium", "Moonshine Streaming Medium", "moonshine_streaming", ["en"],
     caps(streaming=True), 245e6, MIT, SMALL, "", "asr"),
    ("moonshine-streaming-small", "Moonshine Streaming Small", "moonshine_streaming", ["en"],
     caps(streaming=True), 123e6, MIT, SMALL, "", "asr"),
    ("moonshine-streaming-tiny", "Moonshine Streaming Tiny", "moonshine_streaming", ["en"],
     caps(streaming=True), 34e6, MIT, SMALL, "", "asr"),
    ("moonshine-tiny", "Moonshine Tiny", "moonshine", ["en"], caps(), 27e6, MIT, SMALL,
     "The smallest English model: instant on any CPU.", "asr"),
]
for lang, name in [("ar", "Arabic"), ("ja", "Japanese"), ("ko", "Korean"), ("uk", "Ukrainian"),
                   ("vi", "Vietnamese"), ("zh", "Chinese")]:
    MODELS.append((f"moonshine-tiny-{lang}", f"Moonshine Tiny {name}", "moonshine", [lang], caps(), 27e6,
                   MOONSHINE_COMMUNITY, SMALL, "", "asr"))
MODELS += [
    ("MOSS-Transcribe-Diarize", "MOSS Transcribe Diarize", "moss", ["zh", "en"], caps(timestamps=True),
     8e9, APACHE, BF16, "Transcription with speaker labels for Chinese and English.", "asr"),
    ("nemotron-speech-streaming-en-0.6b", "Nemotron Speech Streaming EN 0.6B", "parakeet", ["en"],
     caps(streaming=True, timestamps=True), 600e6, NVIDIA_OPEN, FULL, "", "asr"),
    ("orukeet", "Orukeet", "parakeet", ["en"], caps(timestamps=True), 600e6, CC_BY, FULL, "", "asr"),
    ("parakeet-ctc-0.6b", "Parakeet CTC 0.6B", "parakeet", ["en"], caps(timestamps=True), 600e6, CC_BY,
     FULL, "", "asr"),
    ("parakeet-ctc-1.1b", "Parakeet CTC 1.1B", "parakeet", ["en"], caps(timestamps=True), 1.1e9, CC_BY,
     FULL, "", "asr"),
    ("parakeet-primeline", "Parakeet Primeline", "parakeet", ["de"], caps(timestamps=True), 600e6, CC_BY,
     FULL, "Parakeet fine-tuned for German.", "asr"),
    ("parakeet-rnnt-0.6b", "Parakeet RNN-T 0.6B", "parakeet", ["en"], caps(timestamps=True), 600e6, CC_BY,
     FULL, "", "asr"),
    ("parakeet-rnnt-1.1b", "Parakeet RNN-T 1.1B", "parakeet", ["en"], caps(timestamps=True), 1.1e9, CC_BY,
     FULL, "", "asr"),
    ("parakeet-tdt_ctc-1.1b", "Parakeet TDT-CTC 1.1B", "parakeet", ["en"], caps(timestamps=True), 1.1e9,
     CC_BY, FULL, "", "asr"),
    ("parakeet-tdt-1.1b", "Parakeet TDT 1.1B", "parakeet", ["en"], caps(timestamps=True), 1.1e9, CC_BY,
     FULL, "", "asr"),
    ("Voxtral-Small-24B-2507", "Voxtral Small 24B", "voxtral", VOXTRAL_8, caps(translate=True, detect=True),
     24.3e9, APACHE, BF16, "Mistral's large speech-understanding model; needs a lot of memory.", "asr"),
    ("whisper-base", "Whisper Base", "whisper", WHISPER_99, WHISPER_CAPS, 74e6, MIT, FULL, "", "asr"),
    ("whisper-base.en", "Whisper Base EN", "whisper", ["en"], EN_ONLY_WHISPER, 74e6, MIT, FULL, "", "asr"),
    ("whisper-large", "Whisper Large", "whisper", WHISPER_99, WHISPER_CAPS, 1550e6, MIT, FULL, "", "asr"),
    ("whisper-large-v2", "Whisper Large v2", "whisper", WHISPER_99, WHISPER_CAPS, 1550e6, MIT, FULL, "",
     "asr"),
    ("whisper-medium.en", "Whisper Medium EN", "whisper", ["en"], EN_ONLY_WHISPER, 769e6, MIT, FULL, "",
     "asr"),
    ("whisper-small.en", "Whisper Small EN", "whisper", ["en"], EN_ONLY_WHISPER, 244e6, MIT, FULL, "", "asr"),
    ("whisper-tiny", "Whisper Tiny", "whisper", WHISPER_99, WHISPER_CAPS, 39e6, MIT, FULL, "", "asr"),
    ("whisper-tiny.en", "Whisper Tiny EN", "whisper", ["en"], EN_ONLY_WHISPER, 39e6, MIT, FULL, "", "asr"),
    ("lang-id-voxlingua107-ecapa", "VoxLingua107 ECAPA-TDNN", "ecapa_tdnn", VOXLINGUA_107, caps(detect=True),
     21e6, APACHE, SMALL, "Spoken-language identification for 107 languages.", "langid"),
    ("silero-vad-v6.2", "Silero VAD v6.2", "silero_vad", [], caps(), 0.31e6, MIT, VAD,
     "Voice-activity detection.", "vad"),
    ("diar_streaming_sortformer_4spk-v2.1", "Streaming Sortformer 4 Speakers v2.1", "sortformer", ["en"],
     caps(streaming=True), 117e6, NVIDIA_OPEN, SMALL, "Streaming speaker diarization for up to four speakers.",
     "diarize"),
]
