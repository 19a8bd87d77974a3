/*
 * Holds the fixed tables of built-in Whisper models and retired models and turns the Whisper rows
 * into ModelInfo records. Each Whisper row feeds two lookups: builtin_whisper_models uses it for
 * the record shown to the user, and builtin_maker_road returns the catalog model and quantisation
 * its file is converted from. Keeping both in one row stops the record and its conversion source
 * from drifting apart. The tables are constant data, so the spans and string views handed out stay
 * valid for the whole run.
 */
#include "managers/model/builtin_models.h"

#include "catalog/catalog.h"

#include <array>
#include <fmt/format.h>

namespace sonvera::models {
namespace {

// The array size is written out, so a code added without raising it fails to compile, while a code
// removed without lowering it leaves an empty code at the end.
constexpr std::array<std::string_view, 100> whisper_codes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// Rows are filled by position. The four leading strings share one type, as do accuracy and speed,
// so swapping neighbours compiles and only shows up as wrong data.
struct WhisperRow {
    std::string_view id, name, description, filename;
    std::uint64_t size_mb;
    float accuracy, speed;
    bool translation;
    BuiltinMakerRoad maker;
};

// The converter writes neither Q4_1 nor Q5_0: those files get its K-quant mix of the same width, as the Q5_K
// file does; the two files whose names carry no type were F16.
constexpr std::array<WhisperRow, 5> whisper_rows = {{
    {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", 465, 0.6f, 0.85f, true,
     {"whisper-small", "F16"}},
    {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin", 469, 0.75f, 0.6f,
     true, {"whisper-medium", "Q4_K_M"}},
    {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin", 1549, 0.8f, 0.4f,
     false, {"whisper-large-v3-turbo", "F16"}},
    {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", 1031, 0.85f, 0.3f, true,
     {"whisper-large-v3", "Q5_K_M"}},
    {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.",
     "breeze-asr-q5_k.bin", 1030, 0.85f, 0.35f, false, {"Breeze-ASR-25", "Q5_K_M"}},
}};

} // namespace

std::span<const std::string_view> whisper_language_codes() {
    return whisper_codes;
}

// Finds the row by exact id and yields nothing for an id outside the built-in table. For example,
// "medium" gives the catalog model "whisper-medium" at "Q4_K_M", although the file name says q4_1.
std::optional<BuiltinMakerRoad> builtin_maker_road(std::string_view model_id) {
    for (const WhisperRow & row : whisper_rows)
        if (row.id == model_id)
            return row.maker;
    return std::nullopt;
}

std::vector<ModelInfo> builtin_whisper_models() {
    // Built once and then copied into each record, so it must not be moved from inside the loop.
    std::vector<std::string> languages(whisper_codes.begin(), whisper_codes.end());
    std::vector<ModelInfo> models;
    for (const WhisperRow & row : whisper_rows) {
        ModelInfo m;
        m.id = row.id;
        m.name = row.name;
        m.description = row.description;
        m.filename = row.filename;
        // The direct-download source marks these as the older downloads to the front end; nothing is
        // fetched from that address any more (the download converts the maker's checkpoint, checked
        // against the hub's digests), so no digest is named for it.
        m.source = UrlSource{fmt::format("{}/{}", model_download_base_url, row.filename), std::nullopt};
        // The size comes from the table, not from a file on disk, so it is there before anything
        // has been downloaded.
        m.size_mb = row.size_mb;
        m.accuracy_score = row.accuracy;
        m.speed_score = row.speed;
        m.supports_translation = row.translation;
        m.supported_languages = languages;
        m.supports_language_selection = true;
        m.supports_language_detection = true;
        // The model can only be fetched if its maker's checkpoint can, so the reason comes from
        // that catalog entry. A maker id the catalog does not know leaves the field at its
        // default.
        if (const catalog::CatalogModel * maker = catalog::catalog_model(row.maker.catalog_model_id))
            m.download_unavailable = catalog::download_unavailable_reason(*maker);
        models.push_back(std::move(m));
    }
    return models;
}

// Each row gives the id, the name, the old paths, the replacement repository and the size in that
// order. A model may have several old paths, as "gigaam-v3-e2e-ctc" does, with one name ending in
// ".onnx" and one without. The repository is given without its organisation.
std::span<const RetiredModel> retired_models() {
    // The rows hold vectors, so the table is built on the first call and kept as a static; the
    // returned span points into it and needs no owner.
    static const std::vector<RetiredModel> rows = {
        {"parakeet-tdt-0.6b-v2",
         "Parakeet V2",
         {"parakeet-tdt-0.6b-v2-int8"},
         "parakeet-tdt-0.6b-v2-gguf",
         451},
        {"parakeet-tdt-0.6b-v3",
         "Parakeet V3",
         {"parakeet-tdt-0.6b-v3-int8"},
         "parakeet-tdt-0.6b-v3-gguf",
         456},
        {"moonshine-base", "Moonshine Base", {"moonshine-base"}, "moonshine-base-gguf", 55},
        {"moonshine-tiny-streaming-en",
         "Moonshine V2 Tiny",
         {"moonshine-tiny-streaming-en"},
         "moonshine-streaming-tiny-gguf",
         31},
        {"moonshine-small-streaming-en",
         "Moonshine V2 Small",
         {"moonshine-small-streaming-en"},
         "moonshine-streaming-small-gguf",
         99},
        {"moonshine-medium-streaming-en",
         "Moonshine V2 Medium",
         {"moonshine-medium-streaming-en"},
         "moonshine-streaming-medium-gguf",
         192},
        {"sense-voice-int8", "SenseVoice", {"sense-voice-int8"}, "SenseVoiceSmall-gguf", 152},
        {"gigaam-v3-e2e-ctc",
         "GigaAM v3",
         {"giga-am-v3-int8", "giga-am-v3.int8.onnx"},
         "gigaam-v3-e2e-ctc-gguf",
         151},
        {"canary-180m-flash", "Canary 180M Flash", {"canary-180m-flash"}, "canary-180m-flash-gguf", 146},
        {"canary-1b-v2", "Canary 1B v2", {"canary-1b-v2"}, "canary-1b-v2-gguf", 691},
        {"cohere-int8", "Cohere", {"cohere-int8"}, "cohere-transcribe-03-2026-gguf", 1708},
    };
    return rows;
}

} // namespace sonvera::models
