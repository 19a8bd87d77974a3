/*
 * Builds the error texts of the JSON layer. The functions that make an Error turn their parts into
 * text, put them into the template of their form through `fill` and store the result beside the
 * position; `error_of` alone copies its template unfilled. The place joins the text in
 * `to_string`, so the message can still be quoted bare. ErrorForm and the templates are tied by
 * order alone: a form's number is its index in the array.
 */
#include "json/error.h"

#include "json/number_text.h"

#include <fmt/format.h>

#include <array>

namespace sonvera::json {
namespace {

// Every error text of the JSON layer, in the order of ErrorForm.
constexpr std::array<std::string_view, 11> templates = {
    "invalid type: {}, expected {}",
    "invalid value: {}, expected {}",
    "unknown variant `{}`, expected {}",
    "missing field `{}`",
    "duplicate field `{}`",
    "invalid length {}, expected {}",
    "recursion limit exceeded",
    "number out of range",
    "string is not valid UTF-8",
    "{}",
    "{} at line {} column {}",
};

// The template is picked at run time, so fmt can't check it against the arguments at compile time;
// one with more `{}` than arguments throws fmt::format_error here. Braces inside an argument stay
// as they are, since just the template is parsed.
template <typename... Args> std::string fill(ErrorForm form, const Args &... args) {
    return fmt::vformat(templates[static_cast<std::size_t>(form)], fmt::make_format_args(args...));
}

// A string as error texts quote it: between double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that the bytes of a multi-byte UTF-8 character (0x80 and up) don't compare as
    // below 0x20 and are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

} // namespace

std::string Error::to_string() const {
    if (!position.known())
        return message;
    return fill(ErrorForm::at_position, message, position.line, position.column);
}

std::string describe_unexpected(const Value & found) {
    switch (found.kind()) {
    case Kind::null:
        return "null";
    case Kind::boolean:
        return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
        return fmt::format("integer `{}`", found.as_unsigned());
    case Kind::signed_integer:
        return fmt::format("integer `{}`", found.as_signed());
    case Kind::float64:
        // Goes through shortest_f64 so that a whole float shows as `300.0` and can't be mistaken
        // for the integer `300`.
        return fmt::format("floating point `{}`", shortest_f64(found.as_float64()));
    case Kind::float32:
        return fmt::format("floating point `{}`", shortest_f32(found.as_float32()));
    case Kind::string:
        return "string " + quoted(found.as_string());
    case Kind::array:
        return "sequence";
    case Kind::object:
        return "map";
    }
    // Reached if kind() is none of the values above, as the switch has no default.
    return "value";
}

std::string expected_names(std::span<const std::string_view> names) {
    switch (names.size()) {
    case 0:
        return "there are no variants";
    case 1:
        return fmt::format("`{}`", names[0]);
    case 2:
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
        std::string out = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0)
                out += ", ";
            out += fmt::format("`{}`", names[i]);
        }
        return out;
    }
    }
}

// The place comes from the value itself, so a caller that holds the Value passes no position.
Error invalid_type(const Value & found, std::string_view expected) {
    return invalid_type(describe_unexpected(found), expected, found.position());
}

Error invalid_type(std::string_view found_description, std::string_view expected, Position at) {
    return {fill(ErrorForm::invalid_type, found_description, expected), at};
}

Error invalid_value(const Value & found, std::string_view expected) {
    return invalid_value(describe_unexpected(found), expected, found.position());
}

Error invalid_value(std::string_view found_description, std::string_view expected, Position at) {
    return {fill(ErrorForm::invalid_value, found_description, expected), at};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> accepted, Position at) {
    return {fill(ErrorForm::unknown_variant, name, expected_names(accepted)), at};
}

Error missing_field(std::string_view name, Position at) {
    return {fill(ErrorForm::missing_field, name), at};
}

Error duplicate_field(std::string_view name, Position at) {
    return {fill(ErrorForm::duplicate_field, name), at};
}

Error invalid_length(std::size_t length, std::string_view expected, Position at) {
    return {fill(ErrorForm::invalid_length, length, expected), at};
}

// Meant for templates without `{}`; with another form the placeholders would stay in the message.
Error error_of(ErrorForm form, Position at) {
    return {std::string(templates[static_cast<std::size_t>(form)]), at};
}

} // namespace sonvera::json
