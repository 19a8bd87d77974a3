/*
 * Adapts the application's model manager to the registry interface that transcription uses.
 * Lookups are forwarded as they are, while the facts of a loaded model are written into the
 * manager's own record.
 */
#include "managers/transcription/model_registry.h"

namespace sonvera::transcription {
namespace {

class ManagerRegistry final : public ModelRegistry {
public:
    explicit ManagerRegistry(std::shared_ptr<models::ModelManager> manager) : manager_(std::move(manager)) {}

    std::optional<models::ModelInfo> get_model_info(std::string_view id) const override {
        return manager_->get_model_info(id);
    }
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) override {
        return manager_->get_model_path(id);
    }
    void record_capabilities(std::string_view id, const worker_protocol::LoadedInfo & loaded) override {
        // The lookup and the update happen inside one callback, on the manager's own map; an id
        // that isn't in it is skipped silently.
        manager_->with_registry([&](auto & models) {
            const auto found = models.find(std::string(id));
            if (found != models.end())
                apply_loaded_capabilities(found->second, loaded);
        });
    }

private:
    std::shared_ptr<models::ModelManager> manager_;
};

} // namespace

void apply_loaded_capabilities(models::ModelInfo & record, const worker_protocol::LoadedInfo & loaded) {
    const auto & caps = loaded.capabilities;
    record.supports_streaming = caps.supports_streaming;
    record.supports_translation = caps.supports_translate;
    record.supports_language_detection = caps.supports_language_detect;
    // A model that reports no languages keeps the record's earlier language list and selection
    // flag, though the three flags above are already updated. The same holds when no code can be
    // collected from the list.
    if (caps.languages.empty())
        return;
    auto codes = models::collect_language_codes(caps.languages);
    if (codes.empty())
        return;
    // The size has to be read before the codes are moved away. One code means there is nothing to
    // select.
    record.supports_language_selection = codes.size() > 1;
    record.supported_languages = std::move(codes);
}

std::shared_ptr<ModelRegistry> make_model_registry(std::shared_ptr<models::ModelManager> manager) {
    return std::make_shared<ManagerRegistry>(std::move(manager));
}

} // namespace sonvera::transcription
