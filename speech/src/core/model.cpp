/*
 * Keeps a model's language lists twice: as strings the model owns and as pointer arrays that its
 * capabilities image exposes to C callers. Each language setter replaces the strings, rebuilds the
 * pointers and then updates the count and array address, so the lists must be changed through the
 * setters. Translation pairs are not part of that image and are consulted through
 * allows_translation_pair.
 */
#include "core/model.h"

#include <cstring>
#include <utility>

namespace {

// The pointers borrow the storage of `texts`, so they hold only until that vector or its strings
// change.
void rebuild_pointers(const std::vector<std::string> & texts, std::vector<const char *> & pointers) {
    pointers.clear();
    pointers.reserve(texts.size());
    for (const auto & text : texts) {
        pointers.push_back(text.c_str());
    }
}

}  // namespace

namespace murmex {

const char * arch_name_for_messages(const ArchOps * ops) {
    return (ops != nullptr && ops->name != nullptr && ops->name[0] != '\0') ? ops->name : "(unknown)";
}

}  // namespace murmex

murmex_model::murmex_model() {
    murmex_capabilities_init(&capabilities);
}

murmex_model::~murmex_model() = default;

void murmex_model::set_languages(std::vector<std::string> codes) {
    languages_ = std::move(codes);
    rebuild_pointers(languages_, language_ptrs_);
    capabilities.n_languages = static_cast<int32_t>(languages_.size());
    capabilities.languages = languages_.empty() ? nullptr : language_ptrs_.data();
}

void murmex_model::set_target_languages(std::vector<std::string> codes) {
    target_languages_ = std::move(codes);
    rebuild_pointers(target_languages_, target_language_ptrs_);
    capabilities.n_translate_target_languages = static_cast<int32_t>(target_languages_.size());
    capabilities.translate_target_languages = target_languages_.empty() ? nullptr : target_language_ptrs_.data();
}

void murmex_model::set_translation_pairs(std::vector<std::string> pairs) {
    translation_pairs_ = std::move(pairs);
}

bool murmex_model::allows_translation_pair(const char * source, const char * target) const {
    // Without a pair list nothing is restricted, so even null codes pass.
    if (translation_pairs_.empty()) {
        return true;
    }
    if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') {
        return false;
    }
    // Pairs match as exact, directed text: "en" and "de" give "en>de", which does not allow
    // "de>en".
    const std::string pair = std::string(source) + ">" + target;
    for (const auto & allowed : translation_pairs_) {
        if (allowed == pair) {
            return true;
        }
    }
    return false;
}
