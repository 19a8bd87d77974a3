/*
 * Loads a JSON side file and reads typed members out of it. The text's memory budget is checked
 * before parsing builds the tree, and only an object is accepted at the top. Member reads go
 * through member(), so a null value behaves like an absent one, and a value of the wrong type is
 * an error even where the caller gave a fallback. The 64-bit integers that result can then be
 * narrowed with a range check.
 */
#include "model_convert/config_json.h"

#include "model_convert/file_reader.h"
#include "model_convert/json_budget.h"
#include "json/reader.h"

#include <cmath>
#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// Returns a bare std::unexpected, which converts to whichever std::expected type the calling
// reader returns.
std::unexpected<std::string> bad(const JsonFile & file, std::string_view key, std::string_view wanted) {
    return std::unexpected(fmt::format("{}: {} is not {}", file.name, key, wanted));
}

// Gives nothing for an unsigned value above INT64_MAX, which the cast could not keep, and for a
// float64 value even when it is whole.
std::optional<std::int64_t> as_int(const json::Value & v) {
    if (v.kind() == json::Kind::unsigned_integer &&
        v.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v.as_unsigned());
    }
    if (v.kind() == json::Kind::signed_integer) {
        return v.as_signed();
    }
    return std::nullopt;
}

} // namespace

std::expected<JsonFile, std::string> read_json_file(const std::filesystem::path & path) {
    auto text = read_text_file(path, max_json_file);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Only the last path component is kept, so messages name the file without its folder.
    JsonFile file{path.filename().string(), {}};
    if (auto ok = check_json_budget(*text, max_json_tree, file.name); !ok) {
        return std::unexpected(ok.error());
    }
    auto parsed = json::parse(*text);
    if (!parsed) {
        return std::unexpected(
            fmt::format("{} is not valid JSON: {}", file.name, parsed.error().to_string()));
    }
    if (!parsed->is_object()) {
        return std::unexpected(fmt::format("{} does not hold a JSON object", file.name));
    }
    file.root = std::move(*parsed);
    return file;
}

const json::Value * member(const json::Value & object, std::string_view key) {
    // A value that is not an object also reads as "not set", so callers can pass a nested section
    // without checking its kind first.
    if (!object.is_object()) {
        return nullptr;
    }
    const json::Value * v = object.as_object().find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

std::expected<std::int64_t, std::string> int_member(const JsonFile & file, const json::Value & object,
                                                    std::string_view key) {
    const json::Value * v = member(object, key);
    if (v == nullptr) {
        return std::unexpected(fmt::format("{} does not set {}", file.name, key));
    }
    const auto i = as_int(*v);
    if (!i) {
        return bad(file, key, "a whole number");
    }
    return *i;
}

std::expected<std::int64_t, std::string> int_member_or(const JsonFile & file, const json::Value & object,
                                                       std::string_view key, std::int64_t fallback) {
    // The fallback covers only an absent or null member; a text under `key` still fails in
    // int_member.
    return member(object, key) == nullptr ? fallback : int_member(file, object, key);
}

std::expected<double, std::string> number_member_or(const JsonFile & file, const json::Value & object,
                                                    std::string_view key, double fallback) {
    const json::Value * v = member(object, key);
    if (v == nullptr) {
        return fallback;
    }
    double d = 0;
    // as_int takes the integers that fit in int64, so the unsigned branch further down is left
    // with those above INT64_MAX. Integers beyond 2^53 may be rounded.
    if (const auto i = as_int(*v)) {
        d = static_cast<double>(*i);
    } else if (v->kind() == json::Kind::float64) {
        d = v->as_float64();
    } else if (v->kind() == json::Kind::unsigned_integer) {
        d = static_cast<double>(v->as_unsigned());
    } else {
        return bad(file, key, "a number");
    }
    // Applies to values from the file only; the fallback was returned above unchecked.
    if (!std::isfinite(d)) {
        return bad(file, key, "a finite number");
    }
    return d;
}

std::expected<std::string, std::string> string_member_or(const JsonFile & file, const json::Value & object,
                                                         std::string_view key, std::string_view fallback) {
    const json::Value * v = member(object, key);
    if (v == nullptr) {
        return std::string(fallback);
    }
    if (!v->is_string()) {
        return bad(file, key, "a text");
    }
    return v->as_string();
}

std::expected<bool, std::string> bool_member_or(const JsonFile & file, const json::Value & object,
                                                std::string_view key, bool fallback) {
    const json::Value * v = member(object, key);
    if (v == nullptr) {
        return fallback;
    }
    if (!v->is_bool()) {
        return bad(file, key, "true or false");
    }
    return v->as_bool();
}

std::expected<std::optional<std::vector<std::int64_t>>, std::string>
int_list_member(const JsonFile & file, const json::Value & object, std::string_view key) {
    const json::Value * v = member(object, key);
    if (v == nullptr) {
        // The outer expected carries errors and the inner optional tells "not set" from an empty
        // list, which comes back as an empty vector.
        return std::optional<std::vector<std::int64_t>>{};
    }
    if (!v->is_array()) {
        return bad(file, key, "a list of whole numbers");
    }
    std::vector<std::int64_t> out;
    out.reserve(v->as_array().size());
    for (const auto & item : v->as_array()) {
        const auto i = as_int(item);
        // One unsuitable item rejects the whole list, so [1, true] is an error and not [1].
        if (!i) {
            return bad(file, key, "a list of whole numbers");
        }
        out.push_back(*i);
    }
    return std::optional(std::move(out));
}

std::expected<std::int64_t, std::string> first_int_member(const JsonFile & file, const json::Value & object,
                                                          std::string_view key) {
    const json::Value * v = member(object, key);
    if (v != nullptr && v->is_array()) {
        // The empty test must come first, as front() on an empty array is undefined. Later
        // elements are not looked at: [7, 9] gives 7.
        if (v->as_array().empty() || !as_int(v->as_array().front())) {
            return bad(file, key, "a whole number or a list starting with one");
        }
        return *as_int(v->as_array().front());
    }
    // Plain numbers end up here, and so does an absent member, which int_member reports as an
    // error.
    return int_member(file, object, key);
}

std::expected<std::uint32_t, std::string> to_u32(std::int64_t value, std::string_view what) {
    // Both ends are tested before the cast, which would wrap silently: 4294967295 passes, while -1
    // and 4294967296 are refused.
    if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) {
        return std::unexpected(fmt::format("{} = {} does not fit in uint32", what, value));
    }
    return static_cast<std::uint32_t>(value);
}

std::expected<std::int32_t, std::string> to_i32(std::int64_t value, std::string_view what) {
    // The range is inclusive: -2147483648 passes and 2147483648 is refused.
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::unexpected(fmt::format("{} = {} does not fit in int32", what, value));
    }
    return static_cast<std::int32_t>(value);
}

} // namespace sonvera::model_convert
