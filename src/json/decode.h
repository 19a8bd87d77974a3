#pragma once

#include "json/error.h"
#include "json/value.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::json {

// Typed reads of one value. Each fails with "invalid type: {found}, expected {expected}" for another JSON
// type, and the integer reads with "invalid value: integer `{n}`, expected {expected}" when the integer
// does not fit. A float never passes for an integer, not even a whole one; the float reads take integers.
// `expected` is the kind's name in error texts; the defaults are the usual ones.
std::expected<bool, Error> read_bool(const Value & v, std::string_view expected = "a boolean");
std::expected<std::string, Error> read_string(const Value & v, std::string_view expected = "a string");
std::expected<std::uint64_t, Error> read_unsigned(const Value & v, std::uint64_t max,
                                                  std::string_view expected);
std::expected<std::int64_t, Error> read_signed(const Value & v, std::int64_t min, std::int64_t max,
                                               std::string_view expected);
std::expected<std::uint64_t, Error> read_u64(const Value & v, std::string_view expected = "u64");
std::expected<std::uint32_t, Error> read_u32(const Value & v, std::string_view expected = "u32");
std::expected<std::uint16_t, Error> read_u16(const Value & v, std::string_view expected = "u16");
std::expected<std::int64_t, Error> read_i64(const Value & v, std::string_view expected = "i64");
std::expected<std::int32_t, Error> read_i32(const Value & v, std::string_view expected = "i32");
std::expected<double, Error> read_f64(const Value & v, std::string_view expected = "f64");
// The nearest 32-bit float to the number.
std::expected<float, Error> read_f32(const Value & v, std::string_view expected = "f32");
std::expected<std::vector<std::string>, Error> read_strings(const Value & v,
                                                            std::string_view expected = "a sequence");

// An enumeration variant as a tag and what it holds (pointing into the value read, which must outlive it): a
// string is a variant without a payload; an object with exactly one member is that member's name and value.
// Any other value fails with the invalid type `expected`; an object of another size with "invalid value: map,
// expected map with a single key".
struct VariantTag {
    std::string_view name;
    const Value * payload = nullptr; // nullptr for the string form
    Position position;
};
std::expected<VariantTag, Error> read_variant_tag(const Value & v,
                                                  std::string_view expected = "string or map");

// A variant without a payload, as the index of its name in `names` (names compared byte for byte). The
// object form must hold null ("invalid type: ..., expected unit"); an unknown name fails with
// "unknown variant `{name}`, expected {names}".
std::expected<std::size_t, Error> read_unit_variant(const Value & v, std::span<const std::string_view> names,
                                                    std::string_view expected = "string or map");

// Records refuse a repeated member: fails with "duplicate field `{name}`" at the second occurrence of the
// first of `fields` that occurs twice. Names not in `fields` may repeat.
std::expected<void, Error> refuse_repeated_fields(const Object & object,
                                                  std::span<const std::string_view> fields);

// The members by ascending byte order of name, one per name, the last occurrence winning (map semantics).
std::vector<const Member *> members_by_name(const Object & object);

} // namespace sonvera::json
