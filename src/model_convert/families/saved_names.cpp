/*
 * Appends renamed copies after the original rules in two passes: the first builds the new names
 * and notes their targets, the second makes rules once no name can move.
 */
#include "model_convert/families/saved_names.h"

namespace sonvera::model_convert {

std::vector<NameRule> with_saved_names(std::span<const NameRule> rules, std::span<const SavedPrefix> prefixes,
                                       std::vector<std::string> & storage) {
    storage.clear();
    storage.reserve(rules.size()); // the rules below point into it: it must not grow again
    std::vector<NameRule> out(rules.begin(), rules.end());
    std::vector<std::string_view> targets;
    for (const NameRule & rule : rules) {
        for (const SavedPrefix & p : prefixes) {
            if (rule.source.starts_with(p.ours)) {
                // Saved "audio_tower." for ours "model.audio_tower." turns "model.audio_tower.x"
                // into "audio_tower.x".
                storage.push_back(std::string(p.saved) + std::string(rule.source.substr(p.ours.size())));
                targets.push_back(rule.target);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < storage.size(); ++i) {
        out.push_back({storage[i], targets[i]});
    }
    return out;
}

} // namespace sonvera::model_convert
