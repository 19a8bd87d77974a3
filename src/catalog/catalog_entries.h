#pragma once

#include "catalog/catalog_records.h"
#include "catalog/model_source.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::catalog {

struct CatalogQuantFile {
    std::string filename;
    std::string quant;
    std::uint64_t size = 0;
};

// A usable speech-recognition model of the catalog as model management knows it.
struct CatalogEntry {
    ModelSource source;
    std::string id; // repository, "/", default file name
    std::string name;
    std::string description;
    std::vector<CatalogQuantFile> quants; // largest first
    std::vector<std::string> languages;   // as written
    bool supports_streaming = false;
    bool supports_translation = false;
    bool supports_language_detection = false;
    std::string quant;
    std::optional<std::uint32_t> display_position;
    float speed_score = 0;
    float accuracy_score = 0;
    bool is_recommended = false;
    std::string family;
    std::optional<std::string> license;
    std::optional<MakerSource> maker;       // the checkpoint the files are converted from
    std::optional<std::string> unavailable; // why it cannot be downloaded, when `maker` is none
};

struct FeaturedModel {
    std::string_view catalog_id;
    std::uint32_t display_position;
    bool recommended;
};

// The models the model list shows first, by catalog model id.
std::span<const FeaturedModel> featured_models();

CatalogEntry catalog_entry_from_model(const CatalogModel & model, const Catalog & catalog);
std::vector<CatalogEntry> catalog_entries_of(const Catalog & catalog);

// Entries of the built-in catalog, in catalog order, built once.
const std::vector<CatalogEntry> & build_catalog_asr_entries();

// "99-language speech-to-text with translation." and the like, for models without a description.
std::string generated_description(const CatalogModel & model);

} // namespace sonvera::catalog
