#pragma once

#include "catalog/catalog_entries.h"
#include "managers/model/model_info.h"

#include <cstdint>

namespace sonvera::models {

struct DownloadStatus {
    std::uint64_t partial_size = 0;
    bool is_downloaded = false;
    bool is_downloading = false;
};

// The entry's default file: the one under its `quant`, else its first (largest), else none.
const catalog::CatalogQuantFile * default_quant_file(const catalog::CatalogEntry & entry);

// The record for one file of a catalog entry (the default file when `file` is null).
ModelInfo model_info_from_catalog_entry(const catalog::CatalogEntry & entry,
                                        const catalog::CatalogQuantFile * file, DownloadStatus status);

} // namespace sonvera::models
