/*
 * Turns catalog models into the entries that model management works with. catalog_entries_of keeps
 * the usable speech models, and catalog_entry_from_model fills one entry from the model, the
 * featured table and the measured results. Both scores are rounded to whole hundredths and have a
 * fixed value for models without results. The built-in list is computed once and shared.
 */
#include "catalog/catalog_entries.h"

#include "catalog/catalog.h"
#include "settings/locale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

namespace sonvera::catalog {
namespace {

// Matched by exact catalog id; a row whose id is not in the catalog has no effect on the entries.
constexpr std::array<FeaturedModel, 10> featured = {{
    {"parakeet-unified-en-0.6b", 1, true},
    {"nemotron-3.5-asr-streaming-0.6b", 2, true},
    {"canary-180m-flash", 3, true},
    {"cohere-transcribe-03-2026", 4, true},
    {"whisper-medium", 5, true},
    {"Voxtral-Mini-4B-Realtime-2602", 6, false},
    {"parakeet-tdt-0.6b-v3", 7, false},
    {"parakeet-tdt-0.6b-v2", 8, false},
    {"Qwen3-ASR-0.6B", 9, false},
    {"Fun-ASR-MLT-Nano-2512", 10, false},
}};

std::string_view language_name(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> names = {{
        {"en", "English"},
        {"ar", "Arabic"},
        {"ja", "Japanese"},
        {"ko", "Korean"},
        {"ru", "Russian"},
        {"uk", "Ukrainian"},
        {"vi", "Vietnamese"},
        {"zh", "Chinese"},
    }};
    for (const auto & [known, name] : names)
        if (known == code)
            return name;
    // An unlisted code is shown as it is. The view then borrows the caller's string, which must
    // outlive its use.
    return code;
}

// A raw percentage score, rounded half away from zero, as a fraction in 32-bit arithmetic.
float score_from_percent(double raw) {
    return static_cast<float>(std::round(raw)) / 100.0f;
}

float speed_score_of(const ModelResults * results) {
    if (results == nullptr)
        return 0.1f;
    const Performance & p = results->performance;
    // The accelerated figure is used whenever it is present, even at zero; the cpu figure stands
    // in only when it is absent.
    std::optional<double> v = p.accelerated ? p.accelerated : p.cpu;
    // Written as !(v > 0) so that NaN is caught as well as zero and negative values. The result,
    // 0.1, equals that of a model without results.
    if (!v || !(*v > 0))
        return score_from_percent(10);
    // Rises towards 1 and flattens out: a figure of 8 gives 100 * (1 - e^-1) = 63.2, rounded to
    // 63, so 0.63.
    return score_from_percent(100.0 * (1.0 - std::exp(-*v / 8.0)));
}

float accuracy_score_of(const ModelResults * results, const CatalogModel & model) {
    if (results == nullptr)
        return 0;
    auto cell = results->accuracy.find("en");
    // English is preferred; the model's first listed language is tried only when there is no "en"
    // cell.
    if (cell == results->accuracy.end() && !model.languages.empty())
        cell = results->accuracy.find(settings::lowercase_language_code(model.languages.front()));
    if (cell == results->accuracy.end())
        return 0;
    // An error of 0 gives 1.0; an error of 15 gives 100 * e^-1 = 36.8, rounded to 37, so 0.37.
    return score_from_percent(100.0 * std::exp(-cell->second.error / 15.0));
}

} // namespace

std::span<const FeaturedModel> featured_models() {
    return featured;
}

std::string generated_description(const CatalogModel & model) {
    std::vector<std::string_view> labels;
    const CatalogCaps & caps = model.capabilities;
    if (caps.translate)
        labels.push_back("translation");
    if (caps.languageDetection)
        labels.push_back("auto language detection");
    if (caps.streaming)
        labels.push_back("streaming");
    if (caps.timestamps)
        labels.push_back("timestamps");

    std::vector<std::string> codes;
    // Repeats are dropped after lower-casing, so a list of "en" and "EN" counts as one language
    // and the text names it instead of giving a number.
    for (const std::string & language : model.languages) {
        std::string code = settings::lowercase_language_code(language);
        if (std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(std::move(code));
    }
    std::string base;
    if (codes.size() >= 2)
        base = fmt::format("{}-language speech-to-text", codes.size());
    else if (codes.size() == 1)
        base = fmt::format("{} speech-to-text", language_name(codes.front()));
    else
        base = "English speech-to-text";
    if (labels.empty())
        return base + ".";
    return fmt::format("{} with {}.", base, fmt::join(labels, ", "));
}

CatalogEntry catalog_entry_from_model(const CatalogModel & model, const Catalog & catalog) {
    CatalogEntry entry;
    for (const auto & [quant, file] : model.files)
        entry.quants.push_back({file.filename, quant, file.size});
    // Files of equal size keep the order in which the model's map yields them, because the sort is
    // stable.
    std::stable_sort(entry.quants.begin(), entry.quants.end(),
                     [](const CatalogQuantFile & a, const CatalogQuantFile & b) { return a.size > b.size; });

    // Stays empty when no file has the model's quant key, and the id then ends in "/".
    // catalog_entries_of filters such models out beforehand.
    std::string default_name;
    for (const CatalogQuantFile & file : entry.quants)
        if (file.quant == model.quant) {
            default_name = file.filename;
            break;
        }
    entry.id = model.repository + "/" + default_name;
    entry.family = model.family;
    entry.license = model.license;
    entry.maker = model.source;
    entry.unavailable = download_unavailable_reason(model);
    entry.source = HuggingFaceSource{model.repository, model.revision};
    entry.name = model.name;
    entry.description = model.description.empty() ? generated_description(model) : model.description;
    entry.languages = model.languages;
    entry.supports_streaming = model.capabilities.streaming;
    entry.supports_translation = model.capabilities.translate;
    entry.supports_language_detection = model.capabilities.languageDetection;
    entry.quant = model.quant;
    // A model that is not in the table keeps no position and is not recommended.
    for (const FeaturedModel & row : featured)
        if (row.catalog_id == model.id) {
            entry.display_position = row.display_position;
            entry.is_recommended = row.recommended;
            break;
        }
    auto results = catalog.results.find(model.id);
    const ModelResults * measured = results == catalog.results.end() ? nullptr : &results->second;
    entry.speed_score = speed_score_of(measured);
    entry.accuracy_score = accuracy_score_of(measured, model);
    return entry;
}

std::vector<CatalogEntry> catalog_entries_of(const Catalog & catalog) {
    std::vector<CatalogEntry> entries;
    for (const CatalogModel & model : catalog.models)
        if (is_usable_asr_model(model))
            entries.push_back(catalog_entry_from_model(model, catalog));
    return entries;
}

const std::vector<CatalogEntry> & build_catalog_asr_entries() {
    static const std::vector<CatalogEntry> entries = catalog_entries_of(catalog());
    return entries;
}

} // namespace sonvera::catalog
