/*
 * Turns a Value tree into JSON text by recursion: write starts a TextWriter at depth 0, value
 * chooses by kind, and array and object call value again for what they hold, all appending to one
 * string. When a string or name is not valid UTF-8, append_quoted returns false, each caller
 * passes that up at once, and write drops the partial text and returns an error. quote uses the
 * same escaping without a tree.
 */
#include "json/writer.h"

#include "json/number_text.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sonvera::json {
namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not well formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    // char may be signed, so bytes from 0x80 up would compare as negative without this cast.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80)
        return 1;
    // 0x80 to 0xbf can only continue a sequence, and 0xc0 and 0xc1 could only begin overlong forms
    // of ASCII. Leaving those two out here is why the overlong test below needs no two-byte case.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (i + length > text.size())
        return 0;
    // Each following byte must have the top bits 10 and adds six bits. For € (e2 82 ac) the code
    // grows from 0x02 to 0x82 to 0x20ac.
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    // A character has to use its shortest form: e0 80 af would decode to 0x2f, which fits in one
    // byte. The lead 0xf4 still allows codes up to 0x13ffff, hence the separate upper bound.
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (overlong || surrogate || code > 0x10ffff)
        return 0;
    return length;
}

// On false, out keeps the opening quote and whatever was copied before the bad sequence, so
// callers must discard it.
bool append_quoted(std::string & out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // The step is taken in the body, since a multi-byte character moves i by its whole length.
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8_sequence_length(text, i);
            if (length == 0)
                return false;
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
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
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return true;
}

class TextWriter {
public:
    TextWriter(std::string & out, const WriteOptions & options) : out_(out), options_(options) {}

    // depth is the number of containers around v, and only affects indentation.
    bool value(const Value & v, std::size_t depth) {
        switch (v.kind()) {
        case Kind::null:
            out_ += "null";
            return true;
        case Kind::boolean:
            out_ += v.as_bool() ? "true" : "false";
            return true;
        case Kind::unsigned_integer:
            out_ += std::to_string(v.as_unsigned());
            return true;
        case Kind::signed_integer:
            out_ += std::to_string(v.as_signed());
            return true;
        case Kind::float64:
            // JSON has no number for NaN or infinity, so they are caught before the formatting
            // function.
            out_ += std::isfinite(v.as_float64()) ? shortest_f64(v.as_float64()) : "null";
            return true;
        case Kind::float32:
            out_ += std::isfinite(v.as_float32()) ? shortest_f32(v.as_float32()) : "null";
            return true;
        case Kind::string:
            return append_quoted(out_, v.as_string());
        case Kind::array:
            return array(v.as_array(), depth);
        case Kind::object:
            return object(v.as_object(), depth);
        }
        return false;
    }

private:
    // Does nothing in the compact layout, so callers need not check. In pretty, depth 2 gives a
    // line break and four spaces.
    void line_break(std::size_t depth) {
        if (options_.layout != Layout::pretty)
            return;
        out_ += '\n';
        out_.append(2 * depth, ' ');
    }

    bool array(const Array & elements, std::size_t depth) {
        out_ += '[';
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i > 0)
                out_ += ',';
            line_break(depth + 1);
            if (!value(elements[i], depth + 1))
                return false;
        }
        // Without this test an empty array would be split over two lines in the pretty layout.
        if (!elements.empty())
            line_break(depth);
        out_ += ']';
        return true;
    }

    bool object(const Object & object, std::size_t depth) {
        // Sorts pointers, so the object itself keeps its order and no member is copied. The sort
        // is stable: repeated names stay in their order, and the last one still wins when the text
        // is read back and looked up.
        std::vector<const Member *> members;
        members.reserve(object.size());
        for (const Member & m : object)
            members.push_back(&m);
        if (options_.key_order == KeyOrder::by_name)
            std::stable_sort(members.begin(), members.end(),
                             [](const Member * a, const Member * b) { return a->name < b->name; });
        out_ += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0)
                out_ += ',';
            line_break(depth + 1);
            if (!append_quoted(out_, members[i]->name))
                return false;
            out_ += options_.layout == Layout::pretty ? ": " : ":";
            if (!value(members[i]->value, depth + 1))
                return false;
        }
        if (!members.empty())
            line_break(depth);
        out_ += '}';
        return true;
    }

    // Both are references, so the string and the options must outlive the writer.
    std::string & out_;
    const WriteOptions & options_;
};

} // namespace

std::expected<std::string, Error> write(const Value & value, const WriteOptions & options) {
    std::string out;
    out.reserve(128);
    if (!TextWriter(out, options).value(value, 0))
        return std::unexpected(error_of(ErrorForm::invalid_utf8));
    return out;
}

std::expected<std::string, Error> quote(std::string_view text) {
    std::string out;
    if (!append_quoted(out, text))
        return std::unexpected(error_of(ErrorForm::invalid_utf8));
    return out;
}

} // namespace sonvera::json
