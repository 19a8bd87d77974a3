#pragma once

// Helpers of the record readers: one object's members by field name, with the shared rules.

#include "json/decode.h"
#include "json/error.h"
#include "json/value.h"

#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sonvera::worker_protocol::reading {

// Propagates the error of an expected<...> expression.
#define SONVERA_TRY(expr)                                                                                    \
    do {                                                                                                     \
        if (auto sonvera_try_result = (expr); !sonvera_try_result)                                           \
            return std::unexpected(std::move(sonvera_try_result.error()));                                   \
    } while (false)

// A record's object, already checked for repeated fields.
struct Fields {
    const json::Object * object = nullptr;
    json::Position at;

    const json::Value * find(std::string_view name) const { return object->find(name); }
};

std::expected<Fields, json::Error> open_record(const json::Value & v, std::span<const std::string_view> names,
                                               std::string_view expected);

// Reads the field with `read` when present; leaves `out` alone when missing.
template <typename T, typename Read>
std::expected<void, json::Error> optional_field(const Fields & f, std::string_view name, T & out, Read read) {
    const json::Value * v = f.find(name);
    if (v == nullptr)
        return {};
    auto value = read(*v);
    if (!value)
        return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

// As optional_field, but a missing field is an error.
template <typename T, typename Read>
std::expected<void, json::Error> required_field(const Fields & f, std::string_view name, T & out, Read read) {
    if (f.find(name) == nullptr)
        return std::unexpected(json::missing_field(name, f.at));
    return optional_field(f, name, out, read);
}

// Null or the value read by `read`.
template <typename Read> auto nullable(Read read) {
    return [read](const json::Value & v)
               -> std::expected<std::optional<std::remove_cvref_t<decltype(*read(v))>>, json::Error> {
        using T = std::remove_cvref_t<decltype(*read(v))>;
        if (v.is_null())
            return std::optional<T>();
        auto value = read(v);
        if (!value)
            return std::unexpected(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    };
}

// A unit-variant enumeration, by its names in declaration order.
template <typename Enum, std::size_t N>
std::expected<Enum, json::Error> read_enum(const json::Value & v,
                                           const std::array<std::string_view, N> & names) {
    auto index = json::read_unit_variant(v, names);
    if (!index)
        return std::unexpected(std::move(index.error()));
    return static_cast<Enum>(*index);
}

// An array whose elements are read with `read`.
template <typename Read> auto list_of(Read read) {
    return [read](const json::Value & v) {
        using T = std::remove_cvref_t<decltype(*read(v))>;
        std::expected<std::vector<T>, json::Error> out;
        if (!v.is_array())
            return decltype(out)(std::unexpect, json::invalid_type(v, "a sequence"));
        out->reserve(v.as_array().size());
        for (const json::Value & element : v.as_array()) {
            auto item = read(element);
            if (!item)
                return decltype(out)(std::unexpect, std::move(item.error()));
            out->push_back(std::move(*item));
        }
        return out;
    };
}

inline auto as_bool = [](const json::Value & v) { return json::read_bool(v); };
inline auto as_string = [](const json::Value & v) { return json::read_string(v); };
inline auto as_i32 = [](const json::Value & v) { return json::read_i32(v); };
inline auto as_i64 = [](const json::Value & v) { return json::read_i64(v); };
inline auto as_u32 = [](const json::Value & v) { return json::read_u32(v); };
inline auto as_u64 = [](const json::Value & v) { return json::read_u64(v); };
inline auto as_f32 = [](const json::Value & v) { return json::read_f32(v); };
inline auto as_strings = [](const json::Value & v) { return json::read_strings(v); };

// A 32-bit float where null stands for a value that was not finite: it reads back as NaN.
std::expected<float, json::Error> as_f32_or_nan(const json::Value & v);

} // namespace sonvera::worker_protocol::reading
