#pragma once

// Renaming a checkpoint's tensors into ours. A rule pairs a source pattern with our pattern; `{i}` (any
// one lower-case letter in braces) stands for a layer number. Every source tensor must be claimed by a
// rule or listed as ignored, so a checkpoint with parts a converter does not know is refused instead of
// converted without them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

struct NameRule {
    std::string_view source;
    std::string_view target;
};

class NameMap {
public:
    NameMap(std::vector<NameRule> rules, std::vector<std::string_view> ignored = {});

    // Our name for `source`; nullopt for an ignored tensor; an error for one no rule claims.
    std::expected<std::optional<std::string>, std::string> target(std::string_view source) const;

private:
    std::vector<NameRule> rules_;
    std::vector<std::string_view> ignored_;
};

struct Renamed {
    std::string source;
    std::string target;
};

// Our names for every source name; refuses unknown tensors all at once (the first twenty, sorted) and two
// source tensors that map to one name.
std::expected<std::vector<Renamed>, std::string> rename_all(const NameMap & map,
                                                            const std::vector<std::string> & sources);

} // namespace sonvera::model_convert
