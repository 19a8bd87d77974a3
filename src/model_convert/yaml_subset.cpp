/*
 * Turns the text of a block-style YAML configuration into one json::Value. read_yaml_subset cuts
 * the text into Line records without blank or comment lines, and Parser walks them by recursive
 * descent. The parser's methods share one cursor, at_, which only moves forward, so each of them
 * has to leave it on the first line it did not consume. Leaf text ends up in scalar, which sends
 * quoted text to unquote and the rest to plain_scalar for typing. A failure comes back as a
 * message with its line number and stops the whole read.
 */
#include "model_convert/yaml_subset.h"

#include "model_convert/utf8_append.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// Real configurations are tens of kilobytes; every line of one costs a few hundred bytes once read.
constexpr size_t max_text = 4u << 20;
// Bounds the recursion of block, sequence and mapping, so that deeply nested input ends in an
// error and not in an exhausted stack.
constexpr int yaml_max_depth = 64;

// One line that carries content. Parser::sequence rewrites indent and text in place when an item
// opens a nested block on the dash's own line.
struct Line {
    size_t number = 0; // 1-based, for errors
    size_t indent = 0;
    size_t blank_before = 0; // empty lines just above: inside a folded scalar each is a line break
    std::string text;        // without the indentation and trailing space
};

using YamlResult = std::expected<json::Value, std::string>;

// Returns a bare std::unexpected so that functions with different value types, unquote and the
// YamlResult ones, can return it directly.
std::unexpected<std::string> yaml_fail(size_t line, std::string_view what) {
    return std::unexpected(fmt::format("model_config.yaml, line {}: {}", line, what));
}

// The dash must stand alone or be followed by a space, so "-5" is a scalar and not an item.
bool is_sequence_item(std::string_view text) {
    return text == "-" || text.starts_with("- ");
}

// Where a mapping key ends: the first ": " or a final ':' outside quotes; npos when the text is no key.
size_t key_end(std::string_view text) {
    // A colon counts only before a space or at the end: "lr: 0.1" gives 2, while "a:b" gives npos
    // and stays a plain scalar.
    size_t i = 0;
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        char q = text[0];
        for (i = 1; i < text.size(); ++i) {
            // Skips the escaped character, so that \" does not close the key.
            if (q == '"' && text[i] == '\\')
                ++i;
            else if (text[i] == q) {
                // Inside single quotes a doubled quote stands for one quote and does not close the
                // key.
                if (q == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                    ++i;
                    continue;
                }
                break;
            }
        }
        // Steps past the closing quote. If none was found, i now lies beyond the text, the test
        // below fails and the result is npos.
        ++i;
        if (i < text.size() && text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' '))
            return i;
        return std::string_view::npos;
    }
    for (; i < text.size(); ++i)
        if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' '))
            return i;
    return std::string_view::npos;
}

// Needs non-empty text that begins with its quote character, which both callers check first.
// `line` is used for error messages only.
std::expected<std::string, std::string> unquote(std::string_view text, size_t line) {
    char q = text[0];
    // The size test catches a lone quote character, which would otherwise match itself as its own
    // end.
    if (text.size() < 2 || text.back() != q)
        return yaml_fail(line, "unterminated quoted scalar");
    std::string_view body = text.substr(1, text.size() - 2);
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (q == '\'') {
            if (c == '\'') {
                // Quotes must come in pairs here: 'it''s' gives it's, and a single one inside the
                // body means the scalar ended early.
                if (i + 1 >= body.size() || body[i + 1] != '\'')
                    return yaml_fail(line, "stray quote in a single-quoted scalar");
                ++i;
            }
            out += c;
            continue;
        }
        if (c == '"')
            return yaml_fail(line, "stray quote in a double-quoted scalar");
        if (c != '\\') {
            out += c;
            continue;
        }
        // Reached for text such as "abc\", where the last quote is itself escaped and so closes
        // nothing.
        if (++i >= body.size())
            return yaml_fail(line, "escape at the end of a scalar");
        char e = body[i];
        size_t hex_digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (hex_digits) {
            // i stands on the x, u or U, so the digits available are those after it.
            if (body.size() - i - 1 < hex_digits)
                return yaml_fail(line, "short escape");
            uint32_t cp = 0;
            auto [p, ec] = std::from_chars(body.data() + i + 1, body.data() + i + 1 + hex_digits, cp, 16);
            // from_chars stops quietly at the first character that is no hex digit, so the end
            // pointer must be compared too: \x4g converts the 4 and ends one short.
            if (ec != std::errc{} || p != body.data() + i + 1 + hex_digits || cp > 0x10FFFF)
                return yaml_fail(line, "bad escape");
            append_utf8(out, cp);
            // Leaves i on the last digit; the loop's own increment moves past it.
            i += hex_digits;
            continue;
        }
        switch (e) {
        case '0':
            out += '\0';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'v':
            out += '\v';
            break;
        case 'f':
            out += '\f';
            break;
        case 'r':
            out += '\r';
            break;
        case 'e':
            out += '\x1b';
            break;
        case ' ':
            out += ' ';
            break;
        case '"':
            out += '"';
            break;
        case '/':
            out += '/';
            break;
        case '\\':
            out += '\\';
            break;
        // Lines hold no newline of their own. One can follow a backslash only where scalar
        // inserted it for a blank line.
        case '\n':
            break; // an escaped line break joins the lines
        case 'N':
            append_utf8(out, 0x85);
            break;
        case '_':
            append_utf8(out, 0xA0);
            break;
        default:
            return yaml_fail(line, fmt::format("unknown escape \\{}", e));
        }
    }
    return out;
}

// YAML 1.1 allows underscores between digits, so 1_000 is read as 1000. Only the numeric tests use
// the stripped copy; text that is no number keeps its underscores.
std::string strip_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_')
            out += c;
    return out;
}

// YAML 1.1 as PyYAML resolves plain scalars.
json::Value plain_scalar(std::string_view s) {
    // Empty text returns here, which is what makes reading body[0] below valid.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL")
        return json::Value::null();
    for (auto t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})
        if (s == t)
            return json::Value::boolean(true);
    for (auto f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})
        if (s == f)
            return json::Value::boolean(false);
    std::string_view body = s;
    bool negative = false;
    // The sign is taken off first because from_chars accepts no '+', and because the magnitude is
    // parsed as unsigned to cover the full 64-bit range.
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF")
        return json::Value::float64(negative ? -std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::infinity());
    // Compared with s and not with body, since NaN takes no sign: "-.nan" stays a string.
    if (s == ".nan" || s == ".NaN" || s == ".NAN")
        return json::Value::float64(std::numeric_limits<double>::quiet_NaN());
    std::string digits = strip_underscores(body);
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    // Digits with a leading zero, such as 007, skip this branch and come back as a string.
    if (all_digits && (digits == "0" || digits[0] != '0')) {
        uint64_t u = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        // A magnitude above 2^64 - 1 fails here and, having no dot, ends as a string instead of a
        // rounded number.
        if (ec == std::errc{} && p == digits.data() + digits.size()) {
            if (!negative)
                return json::Value::integer(u);
            // The bound is 2^63, one more than the largest int64_t, so that the smallest one is
            // still read. Subtracting in unsigned arithmetic avoids signed overflow: for u = 5, 0
            // - u wraps to 2^64 - 5, which converts to -5.
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
                return json::Value::integer(static_cast<int64_t>(0 - u));
        }
    }
    // Floats: digits with a dot, an optional exponent (PyYAML's 1.1 pattern also needs the dot).
    bool has_dot = digits.find('.') != std::string::npos;
    // has_dot also guarantees that digits is not empty before digits[0] is read. Text without a
    // dot, such as 1e5, stays a string.
    if (has_dot && digits.find_first_not_of("0123456789.eE+-") == std::string::npos &&
        (std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) {
        double d = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        // Requiring the whole text to be consumed rejects 1.2.3, where from_chars stops after 1.2.
        if (ec == std::errc{} && p == digits.data() + digits.size())
            return json::Value::float64(negative ? -d : d);
    }
    return json::Value::string(std::string(s));
}

// Serves one call of document. lines_ is never resized after construction, so references to its
// elements stay valid while at_ moves.
class Parser {
public:
    explicit Parser(std::vector<Line> lines) : lines_(std::move(lines)) {}

    YamlResult document() {
        // An empty or comment-only text is a null document; block needs at least one line.
        if (lines_.empty())
            return json::Value::null();
        auto value = block(lines_[0].indent, 0);
        if (!value)
            return value;
        // Lines left over fit no open block. In "a: 1" followed by an indented "b: 2", the second
        // line is a key, so it cannot continue the scalar, and its indent does not match the
        // mapping.
        if (at_ < lines_.size())
            return yaml_fail(lines_[at_].number, "unexpected indentation");
        return value;
    }

private:
    std::vector<Line> lines_;
    size_t at_ = 0;

    // Requires at_ to be on an existing line whose indent is `indent`. The form of that first line
    // alone decides what the block is; sequence items are tested first because "- a: 1" would also
    // pass as a key.
    YamlResult block(size_t indent, int depth) {
        if (depth > yaml_max_depth)
            return yaml_fail(lines_[at_].number, "nested too deeply");
        if (is_sequence_item(lines_[at_].text))
            return sequence(indent, depth);
        if (key_end(lines_[at_].text) == std::string_view::npos) {
            // A scalar on its own lines (the value of a key written on the line before).
            size_t number = lines_[at_].number;
            std::string text = lines_[at_++].text;
            // Using indent - 1 as the parent lets lines in the same column continue the scalar:
            // "foo" and "bar" both at indent 2 have parent 1 and become "foo bar". At indent 0 the
            // subtraction would wrap, so there only indented lines continue it.
            return scalar(text, indent == 0 ? 0 : indent - 1, number);
        }
        return mapping(indent, depth);
    }

    // A scalar starting with `text`; following lines indented deeper than `parent` continue it.
    YamlResult scalar(std::string text, size_t parent, size_t number) {
        // A line that looks like a key ends a plain scalar but not a quoted one, whose text may
        // contain ": ". text must not be empty, as text[0] is read.
        while (at_ < lines_.size() && lines_[at_].indent > parent && !is_sequence_item(lines_[at_].text) &&
               (text[0] == '"' || text[0] == '\'' || key_end(lines_[at_].text) == std::string_view::npos)) {
            // An ordinary line break folds to one space; with blank lines between, each gives a
            // newline and no space is added.
            if (lines_[at_].blank_before > 0)
                text.append(lines_[at_].blank_before, '\n');
            else if (text.ends_with('\\') && text[0] == '"')
                text.pop_back();
            else
                text += ' ';
            text += lines_[at_++].text;
        }
        // These exact texts have to be matched before the check below, which refuses whatever else
        // starts with '[' or '{'.
        if (text == "[]")
            return json::Value::array();
        if (text == "{}")
            return json::Value::object();
        char c = text[0];
        if (c == '"' || c == '\'') {
            auto s = unquote(text, number);
            if (!s)
                return std::unexpected(s.error());
            return json::Value::string(std::move(*s));
        }
        // Refused with an error because reading these as plain text would silently give a wrong
        // value.
        if (c == '[' || c == '{' || c == '&' || c == '*' || c == '!' || c == '|' || c == '>' || c == '?')
            return yaml_fail(number,
                        fmt::format("'{}' (flow collections, anchors, tags, block scalars) is not read", c));
        // A comment after a plain scalar.
        if (auto hash = text.find(" #"); hash != std::string::npos)
            text.erase(hash);
        // Drops the spaces that stood before the comment, so that "3  # x" becomes "3" and is
        // typed as an integer.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return plain_scalar(text);
    }

    // The value after "key:" or "- ": inline, or a block on the lines below.
    YamlResult value_after(std::string_view rest, size_t indent, size_t number, int depth, bool in_mapping) {
        // `rest` starts after the separator's space: a '#' there opens a comment, not a value.
        if (!rest.empty() && rest[0] != '#')
            return scalar(std::string(rest), indent, number);
        // The value, if there is one, is on the following lines. The caller must already have
        // moved at_ past the line of the key or dash.
        if (at_ >= lines_.size())
            return json::Value::null();
        const Line & next = lines_[at_];
        if (next.indent > indent)
            return block(next.indent, depth + 1);
        // Only for mappings: after a bare "-", an item at the same indent is the next sibling and
        // not a nested value.
        if (in_mapping && next.indent == indent && is_sequence_item(next.text))
            return sequence(indent, depth + 1); // PyYAML writes a mapping's sequences unindented
        // The next line belongs to this level or an outer one, so the key or item has no value.
        return json::Value::null();
    }

    YamlResult sequence(size_t indent, int depth) {
        json::Array items;
        while (at_ < lines_.size() && lines_[at_].indent == indent && is_sequence_item(lines_[at_].text)) {
            Line & line = lines_[at_];
            std::string rest = line.text.size() > 1 ? line.text.substr(2) : "";
            size_t first = rest.find_first_not_of(' ');
            if (first == std::string::npos) {
                ++at_;
                // `line` still refers to the dash's line although at_ has moved on.
                auto v = value_after("", indent, line.number, depth, false);
                if (!v)
                    return v;
                items.push_back(std::move(*v));
                continue;
            }
            if (is_sequence_item(rest.substr(first)) || key_end(rest.substr(first)) != std::string::npos) {
                // "- key: value" or "- - item": the rest opens a block at its own column.
                line.indent += 2 + first;
                // at_ stays on this line so that block reads it again without the dash. "- name:
                // x" at indent 2 becomes "name: x" at indent 4, and a following "size: 3" at
                // indent 4 joins the same mapping.
                line.text = rest.substr(first);
                auto v = block(line.indent, depth + 1);
                if (!v)
                    return v;
                items.push_back(std::move(*v));
                continue;
            }
            ++at_;
            auto v = scalar(rest.substr(first), indent, line.number);
            if (!v)
                return v;
            items.push_back(std::move(*v));
        }
        return json::Value::array(std::move(items));
    }

    // Ends at the first line with another indent or with a sequence item, and leaves it to the
    // caller to decide whether that line is valid there.
    YamlResult mapping(size_t indent, int depth) {
        json::Object object;
        std::unordered_set<std::string> keys;
        while (at_ < lines_.size() && lines_[at_].indent == indent && !is_sequence_item(lines_[at_].text)) {
            const Line & line = lines_[at_];
            size_t number = line.number;
            size_t end = key_end(line.text);
            if (end == std::string_view::npos)
                return yaml_fail(number, "expected a mapping key");
            std::string key_text = line.text.substr(0, end);
            // key_end guarantees that the colon is last or followed by a space, so skipping two
            // characters loses no part of the value.
            std::string rest = end + 1 < line.text.size() ? line.text.substr(end + 2) : "";
            ++at_;
            std::string key;
            if (key_text[0] == '"' || key_text[0] == '\'') {
                auto k = unquote(key_text, number);
                if (!k)
                    return std::unexpected(k.error());
                key = std::move(*k);
            } else {
                // Keys are not typed: yes or 1 as a key remains that text.
                key = key_text;
            }
            // Compared after unquoting, so a and "a" count as the same key.
            if (!keys.insert(key).second)
                return yaml_fail(number, fmt::format("key '{}' given twice", key));
            size_t first = rest.find_first_not_of(' ');
            auto v = value_after(first == std::string::npos ? "" : std::string_view(rest).substr(first),
                                 indent, number, depth, true);
            if (!v)
                return v;
            object.add(std::move(key), std::move(*v));
        }
        return json::Value::object(std::move(object));
    }
};

} // namespace

std::expected<json::Value, std::string> read_yaml_subset(std::string_view text) {
    if (text.size() > max_text)
        return std::unexpected(
            fmt::format("model_config.yaml: {} bytes, more than the {} allowed", text.size(), max_text));
    std::vector<Line> lines;
    // number counts skipped lines as well, so that errors point into the original text. blank is
    // reset only when a content line has taken it over.
    size_t number = 0, blank = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        // Accepts text with CRLF line ends.
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        size_t indent = raw.find_first_not_of(' ');
        if (indent == std::string_view::npos) {
            ++blank;
            continue;
        }
        // Comment lines leave the count of blank lines as it is.
        if (raw[indent] == '#')
            continue;
        if (raw[indent] == '\t')
            return yaml_fail(number, "tab in indentation");
        std::string_view body = raw.substr(indent);
        // is_sequence_item and key_end rely on this trimming: "key: " becomes "key:", whose colon
        // is then the last character.
        while (!body.empty() && (body.back() == ' ' || body.back() == '\t'))
            body.remove_suffix(1);
        if (indent == 0 && (body == "---" || body == "..."))
            continue;
        lines.push_back({number, indent, blank, std::string(body)});
        blank = 0;
    }
    return Parser(std::move(lines)).document();
}

} // namespace sonvera::model_convert
