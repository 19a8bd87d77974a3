/*
 * Forwards the UTF-8 check and the lossy conversion to the general utf8 functions.
 */
#include "managers/model/utf8.h"

#include "utf8/utf8.h"

namespace sonvera::models {

bool is_valid_utf8(std::string_view bytes) {
    return utf8::is_valid(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
    return utf8::lossy(bytes);
}

} // namespace sonvera::models
