/*
 * Converts texts in both directions across a C interface. Incoming bytes are walked one UTF-8
 * sequence at a time: sequence_at measures the next piece and judges it, and from_c_text copies it
 * or puts U+FFFD in its place. Outgoing texts are copied after a search for NUL, which would cut
 * them short on the C side.
 */
#include "speech_binding/text.h"

#include <cstdint>
#include <cstring>

namespace sonvera::murmex_cpp {
namespace {

// Length of the well-formed UTF-8 sequence at `at`, or of its longest valid beginning (at least 1) with
// `valid` false; that beginning is what one replacement character stands for.
std::size_t sequence_at(std::string_view s, std::size_t at, bool & valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    valid = true;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // Bounds for the second byte alone. They are narrowed below to refuse overlong forms (e0, f0),
    // surrogates (ed) and values above U+10FFFF (f4).
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f;
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= s.size()) {
            valid = false;
            // The offending byte is not counted, so it is read again as a lead. For e2 82 41 the
            // check fails at k = 2: two bytes become one U+FFFD and the 41 survives as "A".
            return k;
        }
        const unsigned char c = byte(at + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xbf;
        if (c < lo || c > hi) {
            valid = false;
            return k;
        }
    }
    return length;
}

} // namespace

std::string from_c_text(const char * text) {
    if (text == nullptr)
        return {};
    const std::string_view s(text, std::strlen(text));
    std::string out;
    out.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
        bool valid = false;
        const std::size_t length = sequence_at(s, at, valid);
        if (valid)
            out.append(s.substr(at, length));
        else
            out += "\xef\xbf\xbd";
        // The length is at least 1 even for invalid input, so the loop ends.
        at += length;
    }
    return out;
}

std::optional<std::string> optional_from_c_text(const char * text) {
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    return from_c_text(text);
}

std::expected<std::string, BindingError> to_c_text(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        return std::unexpected(BindingError::nul(text, nul));
    return std::string(text);
}

std::expected<OptionalCText, BindingError> to_c_text(const std::optional<std::string> & text) {
    if (!text)
        return OptionalCText{};
    // The explicit string_view picks the other overload; a plain std::string would convert equally
    // well to either parameter. An empty text stays present, so get() returns "" rather than null.
    auto checked = to_c_text(std::string_view(*text));
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    return OptionalCText{std::move(*checked)};
}

} // namespace sonvera::murmex_cpp
