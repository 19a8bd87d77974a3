/*
 * Checks the typed reads, the variant reads and the two ways of treating repeated members, on
 * values that the real reader parses from short JSON texts. The kind and position of each value
 * therefore come from the reader, and a change there can fail these tests too. Results are mostly
 * turned into strings by `shown`, so that one table can hold successes and failures of readers
 * with different result types.
 */
#include "json/decode.h"

#include "json/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace sonvera::json {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and don't compile in a function
// that returns one. A text that fails to parse is reported here, and the test goes on with a
// default Value.
Value read(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

// Each reader's result, printed for comparison: the value, or "error: <text>".
using Reader = std::function<std::string(const Value &)>;

// Takes the bare message, so the tables need no line and column. The branches must be `if
// constexpr`: std::to_string has no overload for std::string, and it would print a bool as 1 or 0.
// Floats get its six decimals, so 0.5 shows as "0.500000".
template <typename T> std::string shown(const std::expected<T, Error> & r) {
    if (!r)
        return "error: " + r.error().message;
    if constexpr (std::is_same_v<T, std::string>)
        return *r;
    else if constexpr (std::is_same_v<T, bool>)
        return *r ? "true" : "false";
    else
        return std::to_string(*r);
}

TEST(Decode, ReadsScalarsWithTheirErrorTexts) {
    const Reader u64 = [](const Value & v) { return shown(read_u64(v)); };
    const Reader u32 = [](const Value & v) { return shown(read_u32(v)); };
    const Reader u16 = [](const Value & v) { return shown(read_u16(v)); };
    // The same read as u64 under another name, which shows up in the error text alone.
    const Reader usize = [](const Value & v) { return shown(read_u64(v, "usize")); };
    const Reader i32 = [](const Value & v) { return shown(read_i32(v)); };
    const Reader i64 = [](const Value & v) { return shown(read_i64(v)); };
    const Reader f32 = [](const Value & v) { return shown(read_f32(v)); };
    const Reader f64 = [](const Value & v) { return shown(read_f64(v)); };
    const Reader boolean = [](const Value & v) { return shown(read_bool(v)); };
    const Reader text = [](const Value & v) { return shown(read_string(v)); };
    // Points at one of the readers above, which must stay alive as long as the table.
    struct Case {
        const Reader * reader;
        const char * json;
        const char * result;
    };
    // An integer out of range is an "invalid value", while a float is an "invalid type" even when
    // whole: 3e2 arrives as the float 300.0. 18446744073709551616 is 2^64, one more than u64
    // holds, so the reader has already made it a float. The 32-bit rows sit on the limits and one
    // step past them: 4294967295 passes and 4294967296 fails.
    const Case cases[] = {
        {&u64, "300", "300"},
        {&u64, "18446744073709551615", "18446744073709551615"},
        {&u64, "300.0", "error: invalid type: floating point `300.0`, expected u64"},
        {&u64, "3e2", "error: invalid type: floating point `300.0`, expected u64"},
        {&u64, "-1", "error: invalid value: integer `-1`, expected u64"},
        {&u64, "18446744073709551616",
         "error: invalid type: floating point `18446744073709551616.0`, expected u64"},
        {&u64, "\"5\"", "error: invalid type: string \"5\", expected u64"},
        {&usize, "true", "error: invalid type: boolean `true`, expected usize"},
        {&u32, "4294967295", "4294967295"},
        {&u32, "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
        {&u16, "70000", "error: invalid value: integer `70000`, expected u16"},
        {&u16, "0", "0"},
        {&u16, "null", "error: invalid type: null, expected u16"},
        {&i32, "-2147483648", "-2147483648"},
        {&i32, "2147483648", "error: invalid value: integer `2147483648`, expected i32"},
        {&i32, "-2147483649", "error: invalid value: integer `-2147483649`, expected i32"},
        {&i64, "-9223372036854775808", "-9223372036854775808"},
        {&i64, "9223372036854775808", "error: invalid value: integer `9223372036854775808`, expected i64"},
        {&f32, "1", "1.000000"},
        {&f32, "-2", "-2.000000"},
        {&f32, "0.5", "0.500000"},
        {&f32, "[]", "error: invalid type: sequence, expected f32"},
        {&f64, "3", "3.000000"},
        {&f64, "{}", "error: invalid type: map, expected f64"},
        {&boolean, "false", "false"},
        {&boolean, "\"yes\"", "error: invalid type: string \"yes\", expected a boolean"},
        {&boolean, "null", "error: invalid type: null, expected a boolean"},
        {&text, "\"x\"", "x"},
        {&text, "1.5", "error: invalid type: floating point `1.5`, expected a string"},
    };
    for (const auto & c : cases) {
        // All rows fail at the same source line, so the trace tells which JSON text was being
        // read.
        SCOPED_TRACE(c.json);
        EXPECT_EQ((*c.reader)(read(c.json)), c.result);
    }
}

TEST(Decode, ErrorsKeepThePlaceOfTheValue) {
    auto v = read("{\n  \"a\": -1\n}");
    auto r = read_u64(*v.as_object().find("a"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid value: integer `-1`, expected u64 at line 2 column 8");
}

TEST(Decode, ReadsStringLists) {
    EXPECT_EQ(read_strings(read(R"(["a", "b"])")).value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(read_strings(read("[]")).value().empty());
    // The error is about the element, so it asks for "a string"; "a sequence" is asked for when
    // the whole value is no array, as with null below.
    EXPECT_EQ(read_strings(read(R"(["a", 1])")).error().message,
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read_strings(read("null")).error().message, "invalid type: null, expected a sequence");
}

// The result is the position in `names`, so "none" gives 2, as a string or as an object that holds
// null.
TEST(Decode, ReadsUnitVariants) {
    const std::array<std::string_view, 3> names = {"top", "bottom", "none"};
    struct Case {
        const char * json;
        const char * result;
    };
    // The rows also fix the order of the checks: {"left": 1} has both an unknown name and a
    // payload that isn't null, and the name is what gets reported.
    const Case cases[] = {
        {R"("top")", "0"},
        {R"("none")", "2"},
        {R"({"none": null})", "2"},
        {R"({"top": 1})", "error: invalid type: integer `1`, expected unit"},
        {R"({})", "error: invalid value: map, expected map with a single key"},
        {R"({"top": null, "bottom": null})", "error: invalid value: map, expected map with a single key"},
        {R"("left")", "error: unknown variant `left`, expected one of `top`, `bottom`, `none`"},
        {R"({"left": 1})", "error: unknown variant `left`, expected one of `top`, `bottom`, `none`"},
        {R"("Top")", "error: unknown variant `Top`, expected one of `top`, `bottom`, `none`"},
        {"5", "error: invalid type: integer `5`, expected string or map"},
        {"null", "error: invalid type: null, expected string or map"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(shown(read_unit_variant(read(c.json), names)), c.result);
    }
    // Kept in a variable because the tag points into it. The rows above can pass a temporary,
    // since an index or an error text doesn't refer back to the value.
    Value index = read(R"({"Index": 3})");
    auto tag = read_variant_tag(index);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->name, "Index");
    EXPECT_EQ(tag->payload->as_unsigned(), 3u);
}

TEST(Decode, RecordsRefuseRepeatedFieldsMapsLetTheLastWin) {
    const std::array<std::string_view, 2> fields = {"id", "list_devices"};
    auto twice = read("{\"list_devices\": true,\n \"other\": 1, \"other\": 2,\n \"list_devices\": false}");
    auto refused = refuse_repeated_fields(twice.as_object(), fields);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "duplicate field `list_devices` at line 3 column 2");

    auto unknown_twice = read(R"({"id": "a", "x": 1, "x": 2})");
    EXPECT_TRUE(refuse_repeated_fields(unknown_twice.as_object(), fields).has_value());

    // Four members give three entries, since "b" occurs twice and its last value, 3, wins. Byte
    // order puts "B" (0x42) before "a" (0x61). The entries point into `map`, which has to outlive
    // them.
    auto map = read(R"({"b": 1, "a": 2, "b": 3, "B": 4})");
    auto members = members_by_name(map.as_object());
    // ASSERT stops the test here on a wrong size, before the indexing below could run past the
    // end.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0]->name, "B");
    EXPECT_EQ(members[1]->name, "a");
    EXPECT_EQ(members[2]->name, "b");
    EXPECT_EQ(members[2]->value.as_unsigned(), 3u);
}

} // namespace
} // namespace sonvera::json
