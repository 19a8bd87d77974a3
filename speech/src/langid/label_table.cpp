/*
 * Builds and searches the table that maps language codes and their aliases to label indexes. Codes
 * enter the index first, then each alias is resolved against it, and the caller's table is filled
 * only after both passes succeed. A refusal is logged with the family name and returns a load
 * error.
 */
#include "langid/label_table.h"

#include "core/log.h"

#include <string>

namespace murmex {

namespace {

murmex_status refuse(const char * family, const char * reason, const std::string & value) {
    log(MURMEX_LOG_ERROR, "%s: label table: %s '%s'", family, reason, value.c_str());
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

} // namespace

murmex_status LabelTable::build(std::vector<std::string> codes, std::vector<std::string> names,
                                const std::vector<std::string> & aliases, const char * family,
                                LabelTable & table) {
    if (codes.empty() || codes.size() != names.size()) {
        log(MURMEX_LOG_ERROR, "%s: label table: %zu codes vs %zu names", family, codes.size(), names.size());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) {
            return refuse(family, "empty code at index", std::to_string(i));
        }
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) {
            return refuse(family, "duplicate code", codes[i]);
        }
    }
    for (const std::string & entry : aliases) {
        const size_t eq = entry.find('=');
        // The first '=' splits the entry, so "a=b=c" is alias "a" for code "b=c". Neither side may
        // be empty.
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
            return refuse(family, "malformed alias (want alias=code)", entry);
        }
        const std::string alias = entry.substr(0, eq);
        const std::string target = entry.substr(eq + 1);
        // The target must be a code itself, not an alias defined earlier.
        const auto found = index.find(target);
        // With code "en" at 0 and alias "eng=en", a later "e=eng" does find index 0, but codes[0]
        // is "en" and not "eng", so the entry is refused.
        if (found == index.end() || codes[static_cast<size_t>(found->second)] != target) {
            return refuse(family, "alias names an unknown code", entry);
        }
        // An alias equal to its own code, as in "en=en", counts as a collision too.
        if (!index.emplace(alias, found->second).second) {
            return refuse(family, "alias collides with a code or another alias", entry);
        }
    }
    table.codes = std::move(codes);
    table.names = std::move(names);
    table.index = std::move(index);
    return MURMEX_STATUS_OK;
}

int32_t LabelTable::find(const LabelTable & table, const char * text) {
    // The map lookup builds a std::string from the text, which must not be done with a null
    // pointer.
    if (text == nullptr) {
        return -1;
    }
    const auto found = table.index.find(text);
    return found == table.index.end() ? -1 : found->second;
}

} // namespace murmex
