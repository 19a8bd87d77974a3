/*
 * Converts parsed JSON values to C++ types and reports failures as errors carrying the caller's
 * `expected` text. A value of the wrong kind gives an invalid-type error, an integer outside the
 * range an invalid-value error. The narrower integer readers pass their limits to a 64-bit reader
 * and only then cast. Variant tags and member lists point into the value they were read from, so
 * that value must outlive them.
 */
#include "json/decode.h"

#include <algorithm>
#include <limits>

namespace sonvera::json {
namespace {

// The range was checked by the wide read.
template <typename Narrow, typename Wide>
std::expected<Narrow, Error> narrowed(std::expected<Wide, Error> wide) {
    if (!wide)
        return std::unexpected(std::move(wide.error()));
    return static_cast<Narrow>(*wide);
}

} // namespace

std::expected<bool, Error> read_bool(const Value & v, std::string_view expected) {
    if (!v.is_bool())
        return std::unexpected(invalid_type(v, expected));
    return v.as_bool();
}

std::expected<std::string, Error> read_string(const Value & v, std::string_view expected) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, expected));
    return v.as_string();
}

// A signed integer is refused as a bad value, not a bad type: -1 is an integer, only outside the
// range. Floats fall to the default branch and are a type error, even when they are whole numbers.
std::expected<std::uint64_t, Error> read_unsigned(const Value & v, std::uint64_t max,
                                                  std::string_view expected) {
    switch (v.kind()) {
    case Kind::unsigned_integer:
        if (v.as_unsigned() > max)
            return std::unexpected(invalid_value(v, expected));
        return v.as_unsigned();
    case Kind::signed_integer:
        return std::unexpected(invalid_value(v, expected));
    default:
        return std::unexpected(invalid_type(v, expected));
    }
}

// The unsigned kind is tested against `max` only and the signed kind against `min` only, which
// relies on the signed kind carrying negative numbers.
std::expected<std::int64_t, Error> read_signed(const Value & v, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
    switch (v.kind()) {
    case Kind::unsigned_integer:
        // The cast keeps the comparison unsigned and needs a `max` that is not negative. For a
        // 32-bit read, 3000000000 exceeds 2147483647 and is refused here, before any narrowing.
        if (v.as_unsigned() > static_cast<std::uint64_t>(max))
            return std::unexpected(invalid_value(v, expected));
        return static_cast<std::int64_t>(v.as_unsigned());
    case Kind::signed_integer:
        if (v.as_signed() < min)
            return std::unexpected(invalid_value(v, expected));
        return v.as_signed();
    default:
        return std::unexpected(invalid_type(v, expected));
    }
}

std::expected<std::uint64_t, Error> read_u64(const Value & v, std::string_view expected) {
    return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), expected);
}

std::expected<std::uint32_t, Error> read_u32(const Value & v, std::string_view expected) {
    return narrowed<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), expected));
}

std::expected<std::uint16_t, Error> read_u16(const Value & v, std::string_view expected) {
    // 65535 passes and 65536 is refused by the wide read, so the cast never wraps.
    return narrowed<std::uint16_t>(read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), expected));
}

std::expected<std::int64_t, Error> read_i64(const Value & v, std::string_view expected) {
    return read_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                       expected);
}

std::expected<std::int32_t, Error> read_i32(const Value & v, std::string_view expected) {
    return narrowed<std::int32_t>(read_signed(v, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max(), expected));
}

// Takes every number kind. Large integers may lose precision without an error: 9007199254740993
// becomes 9007199254740992.
std::expected<double, Error> read_f64(const Value & v, std::string_view expected) {
    switch (v.kind()) {
    case Kind::unsigned_integer:
        return static_cast<double>(v.as_unsigned());
    case Kind::signed_integer:
        return static_cast<double>(v.as_signed());
    case Kind::float64:
        return v.as_float64();
    case Kind::float32:
        return static_cast<double>(v.as_float32());
    default:
        return std::unexpected(invalid_type(v, expected));
    }
}

std::expected<float, Error> read_f32(const Value & v, std::string_view expected) {
    switch (v.kind()) {
    // Integers convert straight to the nearest float, not through a double.
    case Kind::unsigned_integer:
        // With 2^60 + 2^36 + 1 the direct cast rounds up to 2^60 + 2^37. A double would first lose
        // the final 1, leaving an exact tie that rounds down to 2^60.
        return static_cast<float>(v.as_unsigned());
    case Kind::signed_integer:
        return static_cast<float>(v.as_signed());
    case Kind::float64:
        return static_cast<float>(v.as_float64());
    case Kind::float32:
        return v.as_float32();
    default:
        return std::unexpected(invalid_type(v, expected));
    }
}

std::expected<std::vector<std::string>, Error> read_strings(const Value & v, std::string_view expected) {
    if (!v.is_array())
        return std::unexpected(invalid_type(v, expected));
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const Value & element : v.as_array()) {
        // Uses the default expectation, so the error describes the bad element and not the list.
        // The first bad element ends the read and nothing collected so far is returned.
        auto text = read_string(element);
        if (!text)
            return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

// Accepts "name", which has no payload (a null pointer), and {"name": payload}, where the pointer
// refers to the member inside `v`. An object with no member or more than one is refused, since it
// would not name one variant.
std::expected<VariantTag, Error> read_variant_tag(const Value & v, std::string_view expected) {
    if (v.is_string())
        return VariantTag{v.as_string(), nullptr, v.position()};
    if (!v.is_object())
        return std::unexpected(invalid_type(v, expected));
    const Object & object = v.as_object();
    if (object.size() != 1)
        return std::unexpected(invalid_value("map", "map with a single key", v.position()));
    const Member & only = object.members().front();
    return VariantTag{only.name, &only.value, only.name_position};
}

std::expected<std::size_t, Error> read_unit_variant(const Value & v, std::span<const std::string_view> names,
                                                    std::string_view expected) {
    auto tag = read_variant_tag(v, expected);
    if (!tag)
        return std::unexpected(tag.error());
    // The name is checked before the payload, so an unknown name is reported as such whatever
    // comes with it.
    auto found = std::find(names.begin(), names.end(), tag->name);
    if (found == names.end())
        return std::unexpected(unknown_variant(tag->name, names, tag->position));
    // An explicit null counts as no payload: "a" and {"a": null} give the same index, {"a": 1} is
    // a type error.
    if (tag->payload != nullptr && !tag->payload->is_null())
        return std::unexpected(invalid_type(*tag->payload, "unit"));
    return static_cast<std::size_t>(found - names.begin());
}

// Only names listed in `fields` are checked; others may repeat. With the fields a and b, the
// members a, x, x, a fail at the second a, and the error carries that position.
std::expected<void, Error> refuse_repeated_fields(const Object & object,
                                                  std::span<const std::string_view> fields) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member & m : object) {
        auto field = std::find(fields.begin(), fields.end(), m.name);
        if (field == fields.end())
            continue;
        auto index = static_cast<std::size_t>(field - fields.begin());
        if (seen[index])
            return std::unexpected(duplicate_field(m.name, m.name_position));
        seen[index] = true;
    }
    return {};
}

std::vector<const Member *> members_by_name(const Object & object) {
    std::vector<const Member *> sorted;
    sorted.reserve(object.size());
    for (const Member & m : object)
        sorted.push_back(&m);
    // Stability matters: equal names stay in document order, so the last one written ends its run.
    // {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and the result is a:2, b:3.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Member * a, const Member * b) { return a->name < b->name; });
    // Of each run of equal names keep the last, which the stable sort left last.
    std::vector<const Member *> unique;
    unique.reserve(sorted.size());
    // The end test comes first, so the next element is not read past the last one.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (i + 1 == sorted.size() || sorted[i + 1]->name != sorted[i]->name)
            unique.push_back(sorted[i]);
    return unique;
}

} // namespace sonvera::json
