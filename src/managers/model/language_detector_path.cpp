/*
 * Finds the language detector's file on disk, trying the hub cache roots before the models folder.
 * The overload without a spec takes the catalog's own detector and passes it to the other one;
 * neither downloads anything.
 */
#include "managers/model/language_detector_path.h"

#include "catalog/catalog.h"
#include "managers/model/file_checks.h"
#include "managers/model/hub_cache.h"
#include "managers/model/model_manager.h"

namespace sonvera::models {

std::optional<std::filesystem::path> language_detector_path(const ModelManager & manager) {
    const auto & detector = catalog::catalog_language_detector();
    if (!detector)
        return std::nullopt;
    return language_detector_path(manager, *detector);
}

std::optional<std::filesystem::path> language_detector_path(const ModelManager & manager,
                                                            const catalog::LanguageDetectorSpec & detector) {
    // Joined to the models folder, an empty name would yield the folder itself, so it ends the
    // search here.
    if (detector.filename.empty())
        return std::nullopt;
    if (auto cached = first_existing_file(manager.hub_cache_roots(), detector.repository, detector.revision,
                                          detector.filename))
        return cached;
    std::filesystem::path local = manager.models_dir() / detector.filename;
    if (is_regular_file_following_links(local))
        return local;
    return std::nullopt;
}

} // namespace sonvera::models
