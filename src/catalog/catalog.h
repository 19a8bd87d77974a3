#pragma once

#include "catalog/catalog_records.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::catalog {

// The catalog text built into the program.
std::string_view embedded_catalog_text();

// The parsed built-in catalog, read on first use by whichever thread asks first. A catalog that does not
// parse is a defect of the build and stops the program.
const Catalog & catalog();
Catalog load_catalog();

// The built-in catalog's model of that id; none when it lists no such model.
const CatalogModel * catalog_model(std::string_view id);

// The file under the model's `quant` key, if there is one.
const CatalogFile * catalog_default_file(const CatalogModel & model);

// Role "asr", a default file, and a plain file name (no "/").
bool is_usable_asr_model(const CatalogModel & model);

// Why the model cannot be downloaded; none when the catalog names its maker's checkpoint.
std::optional<std::string> download_unavailable_reason(const CatalogModel & model);

struct LanguageDetectorSpec {
    std::string repository;
    std::string revision;
    std::string filename;
    std::string sha256;
    std::vector<std::string> languages; // as written
    std::uint64_t size = 0;
    std::optional<MakerSource> maker; // the checkpoint it is converted from
    std::optional<std::string> license;
    std::string quant; // the key of its default file
};

std::optional<LanguageDetectorSpec> language_detector_of(const Catalog & catalog);
std::set<std::string> asr_languages_of(const Catalog & catalog);

// The built-in catalog's answers, computed once.
const std::optional<LanguageDetectorSpec> & catalog_language_detector();
// The detector's language codes, lower-cased; empty when the catalog names no detector.
const std::vector<std::string> & catalog_detector_languages();
const std::set<std::string> & catalog_asr_languages();
// Whether a lower-cased, normalised language code is one some speech model of the built-in catalog lists.
bool is_supported_language_code(std::string_view code);

} // namespace sonvera::catalog
