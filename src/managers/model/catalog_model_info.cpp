/*
 * Turns a catalog entry and one of its quantised files into the ModelInfo record used by the rest
 * of model management. default_quant_file decides which file stands for the entry, and that choice
 * governs whether the record carries the plain name and the recommendation. The download state is
 * passed in by the caller, as nothing here looks at the disk.
 */
#include "managers/model/catalog_model_info.h"

#include <fmt/format.h>

namespace sonvera::models {

// The result points into entry.quants, so it must not outlive the entry.
const catalog::CatalogQuantFile * default_quant_file(const catalog::CatalogEntry & entry) {
    for (const catalog::CatalogQuantFile & q : entry.quants)
        if (q.quant == entry.quant)
            return &q;
    return entry.quants.empty() ? nullptr : &entry.quants.front();
}

ModelInfo model_info_from_catalog_entry(const catalog::CatalogEntry & entry,
                                        const catalog::CatalogQuantFile * file, DownloadStatus status) {
    const catalog::CatalogQuantFile * default_file = default_quant_file(entry);
    const bool is_default = file == nullptr || entry.quants.empty() ||
                            (default_file != nullptr && file->filename == default_file->filename);
    ModelInfo m;
    m.source = entry.source;
    const auto * hub = catalog::hugging_face_source(entry.source);
    // Files of one hub repository get separate ids, such as "org/repo/model-Q4.gguf"; without a
    // hub source or a file the entry's own id is used.
    m.id = (hub != nullptr && file != nullptr) ? hub->repo_id + "/" + file->filename : entry.id;
    m.name = is_default ? entry.name : fmt::format("{} ({})", entry.name, file->quant);
    m.description = entry.description;
    m.filename = file != nullptr ? file->filename : std::string();
    // Shifting by 20 divides by 1048576 and rounds down.
    m.size_mb = file != nullptr ? file->size >> 20 : 0;
    m.supported_languages = collect_language_codes(entry.languages);
    m.supports_language_selection = m.supported_languages.size() > 1;
    m.partial_size = status.partial_size;
    m.is_downloaded = status.is_downloaded;
    m.is_downloading = status.is_downloading;
    m.accuracy_score = entry.accuracy_score;
    m.speed_score = entry.speed_score;
    m.supports_translation = entry.supports_translation;
    m.supports_streaming = entry.supports_streaming;
    m.supports_language_detection = entry.supports_language_detection;
    // Only the default file is recommended, so one entry does not recommend several of its
    // quantisations.
    m.is_recommended = is_default && entry.is_recommended;
    m.is_custom = false;
    m.download_unavailable = entry.unavailable;
    return m;
}

} // namespace sonvera::models
