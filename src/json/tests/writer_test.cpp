/*
 * Compares the output of write with exact texts: member order and layout, number formatting, and
 * string escaping. Each test builds its values in code, so the reader takes no part and a failure
 * here points to the writer or the number formatting under it. Invalid UTF-8 must give an error,
 * both in a string value and in a member name.
 */
#include "json/writer.h"

#include "json/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvera::json {
namespace {

// Names are added out of order at both levels, so sorting must reach the inner object as well. In
// byte order they run B (0x42), _ (0x5f), a, b, and then é, whose first byte is 0xc3.
Value sample() {
    Object inner;
    inner.add("d", Value::integer(1));
    inner.add("c", Value::array({Value::boolean(true), Value::null()}));
    Object outer;
    outer.add("b", Value::string("x"));
    outer.add("a", Value::object(std::move(inner)));
    outer.add("B", Value::array());
    outer.add("\xc3\xa9", Value::object()); // é sorts after every ASCII name
    outer.add("_", Value::integer(-7));
    return Value::object(std::move(outer));
}

TEST(Writer, WritesBothKeyOrdersCompactAndPretty) {
    struct Case {
        WriteOptions options;
        const char * text;
    };
    // Sorting moves members but leaves array elements alone: [true,null] is the same in each row.
    // In the pretty layout an empty array or object stays on one line as [] or {}.
    const Case cases[] = {
        {{KeyOrder::as_built, Layout::compact},
         R"({"b":"x","a":{"d":1,"c":[true,null]},"B":[],"é":{},"_":-7})"},
        {{KeyOrder::by_name, Layout::compact},
         R"({"B":[],"_":-7,"a":{"c":[true,null],"d":1},"b":"x","é":{}})"},
        {{KeyOrder::by_name, Layout::pretty},
         "{\n"
         "  \"B\": [],\n"
         "  \"_\": -7,\n"
         "  \"a\": {\n"
         "    \"c\": [\n"
         "      true,\n"
         "      null\n"
         "    ],\n"
         "    \"d\": 1\n"
         "  },\n"
         "  \"b\": \"x\",\n"
         "  \"é\": {}\n"
         "}"},
    };
    for (const auto & c : cases) {
        auto text = write(sample(), c.options);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.text);
    }
}

TEST(Writer, PrintsShortestRoundTripFloats) {
    const float nan32 = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value value;
        const char * text;
    };
    // Whole floats get ".0" so that they read back as floats; 1e+20 needs none, as its exponent
    // already marks it as one. The integer rows are the two ends of the 64-bit ranges.
    const Case cases[] = {
        {Value::float32(0.85f), "0.85"}, // from the float, not its widened double
        {Value::float32(0.8f), "0.8"},
        {Value::float32(0.6f), "0.6"},
        {Value::float64(static_cast<double>(0.8f)), "0.800000011920929"},
        {Value::float64(static_cast<double>(0.85f)), "0.8500000238418579"},
        {Value::float32(1.0f), "1.0"},
        {Value::float64(1.0), "1.0"},
        {Value::float64(300.0), "300.0"},
        {Value::float64(-0.0), "-0.0"},
        {Value::float64(0.18), "0.18"},
        {Value::float64(0.1 + 0.2), "0.30000000000000004"},
        {Value::float64(1e20), "1e+20"},
        {Value::float64(5e-324), "5e-324"},
        {Value::float64(std::nan("")), "null"},
        {Value::float64(inf), "null"},
        {Value::float64(-inf), "null"},
        {Value::float32(nan32), "null"},
        {Value::float32(std::numeric_limits<float>::infinity()), "null"},
        {Value::integer(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write(c.value).value(), c.text);
    }
    // The formatting functions do spell out NaN and infinity; the null above comes from write,
    // which tests for finite values before calling them.
    EXPECT_EQ(shortest_f64(std::nan("")), "NaN");
    EXPECT_EQ(shortest_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(Writer, EscapesStringsAndRefusesBadUtf8) {
    EXPECT_EQ(write(Value::string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f é😀")).value(),
              "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é😀\"");
    // In order: a byte that cannot start a sequence, a lead byte alone, an overlong zero, an
    // encoded surrogate, a code point above U+10FFFF, and a three-byte sequence cut short after a
    // valid letter.
    for (const char * bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"}) {
        SCOPED_TRACE(bad);
        auto text = write(Value::string(bad));
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().message, "string is not valid UTF-8");
        // A member name goes through the same check as a string value.
        Object o;
        o.add(bad, Value::null());
        EXPECT_FALSE(write(Value::object(std::move(o))).has_value());
    }
    EXPECT_EQ(quote("a\"").value(), "\"a\\\"\"");
    Value built = Value::object({{"Hello", Value::object({{"devices", Value::null()}})}});
    EXPECT_EQ(write(built).value(), R"({"Hello":{"devices":null}})");
}

} // namespace
} // namespace sonvera::json
