#pragma once

// Checkpoints of some multimodal classes are saved under the names their parts had before transformers 5
// (audio_tower. for model.audio_tower., language_model.model. for model.language_model., ...), which
// transformers 5 still writes. A family's name map then holds its rules a second time under those names.

#include "model_convert/name_map.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

struct SavedPrefix {
    std::string_view saved, ours;
};

// The rules and, for each whose source starts with one of `prefixes`' `ours` (the first that does), the
// same rule under the saved name. `storage` keeps the saved names; it must outlive the rules.
std::vector<NameRule> with_saved_names(std::span<const NameRule> rules, std::span<const SavedPrefix> prefixes,
                                       std::vector<std::string> & storage);

} // namespace sonvera::model_convert
