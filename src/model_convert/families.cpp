#include "model_convert/family.h"

#include <array>

namespace sonvera::model_convert {
namespace {

// One line per family; each family's build function and file list live in its own folder's files.
const std::array<Family, 0> all_families{};

} // namespace

std::span<const Family> families() {
    return all_families;
}

const Family * find_family(std::string_view converter) {
    for (const Family & family : all_families) {
        if (family.converter == converter) {
            return &family;
        }
    }
    return nullptr;
}

} // namespace sonvera::model_convert
