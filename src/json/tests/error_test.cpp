/*
 * Pins the exact wording of the error texts, first the parts (the offending value, the accepted
 * names) and then whole messages with and without a place. Values are built directly instead of
 * parsed, so the reader plays no part and values that JSON text can't express, such as NaN, can be
 * covered.
 */
#include "json/error.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace sonvera::json {
namespace {

TEST(ErrorTexts, DescribeTheOffendingValue) {
    struct Case {
        Value value;
        const char * text;
    };
    const Case cases[] = {
        {Value::null(), "null"},
        {Value::boolean(true), "boolean `true`"},
        {Value::boolean(false), "boolean `false`"},
        {Value::integer(5), "integer `5`"},
        {Value::integer(-5), "integer `-5`"},
        {Value::float64(1.5), "floating point `1.5`"},
        {Value::float64(300.0), "floating point `300.0`"},
        {Value::float64(std::nan("")), "floating point `NaN`"},
        {Value::string("yes"), "string \"yes\""},
        {Value::string("a\"b\\c\nd\x01"), "string \"a\\\"b\\\\c\\nd\\u{1}\""},
        {Value::array({Value::integer(1)}), "sequence"},
        {Value::object(), "map"},
    };
    for (const auto & c : cases)
        EXPECT_EQ(describe_unexpected(c.value), c.text);
}

// One, two and three names each have their own wording: the name alone, "or" between two, and a
// list after "one of" from three on. unknown_variant has to embed the same wording.
TEST(ErrorTexts, ListAcceptedNames) {
    const std::array<std::string_view, 3> three = {"top", "bottom", "none"};
    const std::array<std::string_view, 2> two = {"silero", "earshot"};
    const std::array<std::string_view, 1> one = {"only"};
    EXPECT_EQ(expected_names(three), "one of `top`, `bottom`, `none`");
    EXPECT_EQ(expected_names(two), "`silero` or `earshot`");
    EXPECT_EQ(expected_names(one), "`only`");
    EXPECT_EQ(unknown_variant("left", three).message,
              "unknown variant `left`, expected one of `top`, `bottom`, `none`");
    EXPECT_EQ(unknown_variant("other", two).message,
              "unknown variant `other`, expected `silero` or `earshot`");
}

TEST(ErrorTexts, FillEachForm) {
    struct Case {
        Error error;
        const char * text;
    };
    // The errors are made without a position argument. Rows that pass a Value have it described
    // first, while "map" is already a description and goes into the text unquoted.
    const Case cases[] = {
        {invalid_type(Value::string("x"), "struct AppSettings"),
         "invalid type: string \"x\", expected struct AppSettings"},
        {invalid_type(Value::float64(300.0), "u64"), "invalid type: floating point `300.0`, expected u64"},
        {invalid_value(Value::integer(-1), "u64"), "invalid value: integer `-1`, expected u64"},
        {invalid_value("map", "map with a single key"), "invalid value: map, expected map with a single key"},
        {missing_field("label"), "missing field `label`"},
        {duplicate_field("id"), "duplicate field `id`"},
        {invalid_length(67, "fewer elements in array"),
         "invalid length 67, expected fewer elements in array"},
        {invalid_length(2, "struct ShortcutBinding with 5 elements"),
         "invalid length 2, expected struct ShortcutBinding with 5 elements"},
        {error_of(ErrorForm::recursion_limit), "recursion limit exceeded"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(c.error.message, c.text);
        EXPECT_EQ(c.error.to_string(), c.text); // no place known
    }
    // The position is given as line, then column, and changes just what to_string returns.
    EXPECT_EQ(missing_field("streaming", {12, 5}).to_string(),
              "missing field `streaming` at line 12 column 5");
}

} // namespace
} // namespace sonvera::json
