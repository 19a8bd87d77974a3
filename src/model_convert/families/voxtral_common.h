#pragma once

// What the two Voxtral families share: the config's two parts, their rotary theta, and the names
// transformers saves their checkpoints under.

#include "model_convert/config_json.h"
#include "model_convert/families/saved_names.h"

#include <expected>
#include <string>

namespace sonvera::model_convert {

struct VoxtralParts {
    const json::Value * audio = nullptr;
    const json::Value * text = nullptr;
};

// config.json's audio_config and text_config.
std::expected<VoxtralParts, std::string> read_voxtral_parts(const JsonFile & config);

// A part's rope_theta, else its rope_parameters' (whose type must be the default), else `fallback`.
std::expected<double, std::string> voxtral_rope_theta(const JsonFile & config, const json::Value & part,
                                                      double fallback);

// audio_tower., multi_modal_projector., language_model.model. and language_model.lm_head. as saved.
inline constexpr SavedPrefix voxtral_saved_prefixes[] = {
    {"audio_tower.", "model.audio_tower."},
    {"multi_modal_projector.", "model.multi_modal_projector."},
    {"language_model.model.", "model.language_model."},
    {"language_model.lm_head.", "lm_head."}};

} // namespace sonvera::model_convert
