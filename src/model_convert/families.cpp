#include "model_convert/family.h"

#include "model_convert/families/builders.h"
#include "model_convert/families/canary.h"
#include "model_convert/families/cohere.h"
#include "model_convert/families/ecapa_tdnn.h"
#include "model_convert/families/parakeet.h"
#include "model_convert/families/sortformer.h"

#include <array>

namespace sonvera::model_convert {
namespace {

// The files each family reads, as the makers publish them.
const std::array<SourceFile, 4> whisper_files{{
    {"config.json", true},
    {"generation_config.json", true},
    {"tokenizer.json", true},
    {"model.safetensors", true},
}};

// NeMo publishes one archive named after the repository; any one .nemo in the folder is read.
const std::array<SourceFile, 1> sortformer_files{{
    {"diar_streaming_sortformer_4spk-v2.1.nemo", true},
}};

const std::array<SourceFile, 4> parakeet_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", false},
    {"preprocessor_config.json", false},
}};

const std::array<SourceFile, 3> ecapa_tdnn_files{{
    {"embedding_model.ckpt", true},
    {"classifier.ckpt", true},
    {"label_encoder.txt", true},
}};

const std::array<SourceFile, 3> moonshine_streaming_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", false},
}};

const std::array<SourceFile, 3> moonshine_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", true},
}};

// FunASR's published folders.
const std::array<SourceFile, 4> sensevoice_files{{
    {"model.pt", true},
    {"config.yaml", true},
    {"am.mvn", true},
    {"chn_jpn_yue_eng_ko_spectok.bpe.model", true},
}};

// NVIDIA's Canary archives, each named after its repository.
const std::array<SourceFile, 1> canary_files{{
    {"canary-1b-flash.nemo", true},
}};

const std::array<SourceFile, 5> cohere_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", false},
    {"tokenizer.model", false},
    {"processor_config.json", false},
}};

// The LLM's files sit in its own folder of the published tree.
const std::array<SourceFile, 5> funasr_nano_files{{
    {"model.pt", true},
    {"config.yaml", true},
    {"Qwen3-0.6B/config.json", true},
    {"Qwen3-0.6B/tokenizer.json", true},
    {"Qwen3-0.6B/tokenizer_config.json", false},
}};

// Qwen3-ASR: tokenizer.json, or the maker's vocab.json, merges.txt and tokenizer_config.json.
const std::array<SourceFile, 7> qwen3_asr_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", false},
    {"vocab.json", false},
    {"merges.txt", false},
    {"tokenizer_config.json", false},
    {"preprocessor_config.json", false},
}};

// Voxtral: the maker's tekken.json, or a tokenizer.json converted from it.
const std::array<SourceFile, 5> voxtral_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"preprocessor_config.json", true},
    {"tekken.json", false},
    {"tokenizer.json", false},
}};

// Voxtral realtime: the maker keeps the extractor's settings in processor_config.json.
const std::array<SourceFile, 6> voxtral_realtime_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"preprocessor_config.json", false},
    {"processor_config.json", false},
    {"tekken.json", false},
    {"tokenizer.json", false},
}};

const std::array<SourceFile, 4> moss_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"preprocessor_config.json", true},
    {"tokenizer.json", true},
}};

// Granite Speech families and MedASR: transformers save_pretrained layouts (an index and its shards stand
// in for model.safetensors).
const std::array<SourceFile, 5> granite_speech_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", true},
    {"tokenizer_config.json", false},
    {"chat_template.jinja", false},
}};

const std::array<SourceFile, 4> granite_speech5_ctc_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", true},
    {"preprocessor_config.json", true},
}};

// The layout the NAR converter reads; the maker's own file names are not known.
const std::array<SourceFile, 3> granite_speech_nar_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", true},
}};

const std::array<SourceFile, 4> medasr_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", true},
    {"preprocessor_config.json", true},
}};

// The gigaam package names its checkpoints after the model (v3_ctc.ckpt, v3_rnnt.ckpt); a folder's one
// .ckpt is read, whatever its name.
const std::array<SourceFile, 1> gigaam_files{{
    {"v3_ctc.ckpt", true},
}};

const auto all_families = std::to_array<Family>({
    {"whisper", build_whisper, whisper_files},
    {"moonshine", build_moonshine, moonshine_files},
    {"moonshine_streaming", build_moonshine_streaming, moonshine_streaming_files},
    {"sortformer", build_sortformer, sortformer_files},
    {"parakeet", build_parakeet, parakeet_files},
    {"ecapa_tdnn", build_ecapa_tdnn, ecapa_tdnn_files},
    {"sensevoice", build_sensevoice, sensevoice_files},
    {"canary", build_canary, canary_files},
    {"cohere_asr", build_cohere, cohere_files},
    {"funasr_nano", build_funasr_nano, funasr_nano_files},
    {"qwen3_asr", build_qwen3_asr, qwen3_asr_files},
    {"voxtral", build_voxtral, voxtral_files},
    {"voxtral_realtime", build_voxtral_realtime, voxtral_realtime_files},
    {"moss", build_moss, moss_files},
    {"granite_speech", build_granite_speech, granite_speech_files},
    {"granite_speech5_ctc", build_granite_speech5_ctc, granite_speech5_ctc_files},
    {"granite_speech_nar", build_granite_speech_nar, granite_speech_nar_files},
    {"medasr", build_medasr, medasr_files},
    {"gigaam", build_gigaam, gigaam_files},
});

} // namespace

std::span<const Family> families() {
    return all_families;
}

const Family * find_family(std::string_view converter) {
    for (const Family & family : all_families) {
        if (family.converter == converter) {
            return &family;
        }
    }
    return nullptr;
}

} // namespace sonvera::model_convert
