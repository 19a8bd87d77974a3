#include "model_convert/families/nemo_source.h"

#include <fmt/format.h>

namespace sonvera::model_convert {

std::expected<NemoSource, std::string> open_nemo_source(const std::filesystem::path & source_dir) {
    std::filesystem::path found;
    std::error_code ec;
    for (const auto & entry : std::filesystem::directory_iterator(source_dir, ec)) {
        if (entry.path().extension() != ".nemo")
            continue;
        if (!found.empty())
            return std::unexpected(fmt::format("{} holds more than one .nemo archive", source_dir.string()));
        found = entry.path();
    }
    if (ec)
        return std::unexpected(fmt::format("cannot list {}: {}", source_dir.string(), ec.message()));
    if (found.empty())
        return std::unexpected(fmt::format("{} holds no .nemo archive", source_dir.string()));
    auto archive = open_nemo_archive(found);
    if (!archive)
        return std::unexpected(archive.error());
    auto config = read_nemo_config(*archive);
    if (!config)
        return std::unexpected(config.error());
    if (!config->is_object())
        return std::unexpected("model_config.yaml is not a mapping");
    auto weights = open_nemo_weights(*archive);
    if (!weights)
        return std::unexpected(weights.error());
    return NemoSource{found, std::move(*archive), JsonFile{"model_config.yaml", std::move(*config)},
                      std::make_shared<const TorchCheckpointReader>(std::move(*weights))};
}

} // namespace sonvera::model_convert
