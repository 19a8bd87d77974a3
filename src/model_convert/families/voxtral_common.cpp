/*
 * Finds the audio and text sections of a parsed config.json and works out a section's rotary base,
 * turning a missing section or a rotary type other than the default into an error string.
 */
#include "model_convert/families/voxtral_common.h"

#include "model_convert/try_assign.h"

#include <fmt/format.h>

namespace sonvera::model_convert {

std::expected<VoxtralParts, std::string> read_voxtral_parts(const JsonFile & config) {
    // The two pointers refer into config.root, so config must outlive the result.
    VoxtralParts p{member(config.root, "audio_config"), member(config.root, "text_config")};
    if (p.audio == nullptr || !p.audio->is_object() || p.text == nullptr || !p.text->is_object()) {
        return std::unexpected("config.json lacks audio_config or text_config");
    }
    return p;
}

std::expected<double, std::string> voxtral_rope_theta(const JsonFile & config, const json::Value & part,
                                                      double fallback) {
    // A rope_theta set directly on the part wins, and rope_parameters, its type included, is then
    // not looked at.
    if (member(part, "rope_theta") != nullptr) {
        return number_member_or(config, part, "rope_theta", fallback);
    }
    const json::Value * params = member(part, "rope_parameters");
    if (params == nullptr || !params->is_object()) {
        return fallback;
    }
    std::string type;
    MODEL_CONVERT_TRY_ASSIGN(type, string_member_or(config, *params, "rope_type", "default"));
    if (type != "default") {
        return std::unexpected(fmt::format("rope type '{}': only the default rotary positions", type));
    }
    return number_member_or(config, *params, "rope_theta", fallback);
}

} // namespace sonvera::model_convert
