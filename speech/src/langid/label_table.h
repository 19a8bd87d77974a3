#pragma once

// The languages a language-identification model tells apart: codes in logit order, display names, and
// the lookup of codes and aliases.

#include "murmex.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace murmex {

struct LabelTable {
    std::vector<std::string> codes; // position = label index = logit position
    std::vector<std::string> names;
    std::map<std::string, int32_t> index; // every code and alias; byte-wise order

    // Entries of `aliases` read "alias=code". 0, or 4 with one error line naming `family`; `table`
    // changes only on success.
    static murmex_status build(std::vector<std::string> codes, std::vector<std::string> names,
                               const std::vector<std::string> & aliases, const char * family,
                               LabelTable & table);

    // The label index of a code or alias (exact, case-sensitive), -1 for null or unknown text.
    static int32_t find(const LabelTable & table, const char * text);
};

} // namespace murmex
