/*
 * Both widths share one template, in which std::to_chars picks the digits for the type it is
 * handed.
 */
#include "json/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace sonvera::json {
namespace {

template <typename Float> std::string shortest(Float value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // 300 prints as "300" and gains ".0"; 1e20 prints as "1e+20" and is left alone, as its 'e'
    // already marks a float.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

std::string shortest_f64(double value) {
    return shortest(value);
}
std::string shortest_f32(float value) {
    return shortest(value);
}

} // namespace sonvera::json
