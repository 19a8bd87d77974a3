/*
 * Serves the built-in catalog and answers questions about it. catalog() parses the embedded text
 * once, and the cached answers are computed from it through functions that take a catalog and so
 * work on any other catalog too. The cached values are function-local statics, so each is
 * initialised once, thread-safely, and after whatever it depends on.
 */
#include "catalog/catalog.h"

#include "catalog/catalog_parse.h"
#include "settings/locale.h"

#include <cstdio>
#include <cstdlib>

namespace sonvera::catalog {

Catalog load_catalog() {
    auto parsed = parse_catalog(embedded_catalog_text());
    if (!parsed) {
        std::fprintf(stderr, "fatal: %s\n", parsed.error().c_str());
        std::abort();
    }
    // *parsed is an lvalue, so without the move the whole catalog would be copied.
    return std::move(*parsed);
}

const Catalog & catalog() {
    static const Catalog value = load_catalog();
    return value;
}

// The pointer refers into `model` and lasts no longer than it does.
const CatalogFile * catalog_default_file(const CatalogModel & model) {
    auto found = model.files.find(model.quant);
    return found == model.files.end() ? nullptr : &found->second;
}

const CatalogModel * catalog_model(std::string_view id) {
    // The first match wins when an id is repeated. The pointer stays good because the catalog is
    // const once loaded.
    for (const CatalogModel & model : catalog().models)
        if (model.id == id)
            return &model;
    return nullptr;
}

bool is_usable_asr_model(const CatalogModel & model) {
    if (model.role != "asr")
        return false;
    const CatalogFile * file = catalog_default_file(model);
    return file != nullptr && file->filename.find('/') == std::string::npos;
}

std::optional<std::string> download_unavailable_reason(const CatalogModel & model) {
    if (model.source)
        return std::nullopt;
    // The parser accepts a model with neither a source nor a reason; such a model gets the general
    // reason here.
    return model.unavailable.value_or(std::string(unavailable_files_unknown));
}

std::optional<LanguageDetectorSpec> language_detector_of(const Catalog & catalog) {
    if (!catalog.languageDetector)
        return std::nullopt;
    for (const CatalogModel & model : catalog.models) {
        if (model.id != *catalog.languageDetector || model.role != "langid")
            continue;
        // The first matching model decides, even when it has no default file.
        const CatalogFile * file = catalog_default_file(model);
        if (file == nullptr)
            return std::nullopt;
        return LanguageDetectorSpec{model.repository, model.revision,  file->filename,
                                    file->sha256,     model.languages, file->size,
                                    model.source,     model.license,   model.quant};
    }
    return std::nullopt;
}

std::set<std::string> asr_languages_of(const Catalog & catalog) {
    std::set<std::string> codes;
    for (const CatalogModel & model : catalog.models) {
        if (model.role != "asr")
            continue;
        for (const std::string & code : model.languages)
            codes.insert(settings::lowercase_language_code(code));
    }
    return codes;
}

const std::optional<LanguageDetectorSpec> & catalog_language_detector() {
    static const std::optional<LanguageDetectorSpec> value = language_detector_of(catalog());
    return value;
}

const std::vector<std::string> & catalog_detector_languages() {
    static const std::vector<std::string> value = [] {
        // Keeps the detector's own order and any repeats, unlike the sorted set of speech-model
        // codes.
        std::vector<std::string> codes;
        if (const auto & detector = catalog_language_detector())
            for (const std::string & code : detector->languages)
                codes.push_back(settings::lowercase_language_code(code));
        return codes;
    }();
    return value;
}

const std::set<std::string> & catalog_asr_languages() {
    static const std::set<std::string> value = asr_languages_of(catalog());
    return value;
}

bool is_supported_language_code(std::string_view code) {
    // Looked up exactly as given: the set holds lower-cased codes, so the caller must have
    // lower-cased this one.
    return catalog_asr_languages().contains(std::string(code));
}

} // namespace sonvera::catalog
