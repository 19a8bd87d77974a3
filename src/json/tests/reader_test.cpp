/*
 * Runs parse on short texts and checks what comes back: the kind of each number, the wording and
 * place of each refusal, the nesting limit, repeated members, positions and decoded strings.
 * Tables of inputs run in loops under SCOPED_TRACE, so a failing row names its own text. Tests
 * that look into a result mostly assert has_value first, because ASSERT leaves the test before a
 * missing value or error is read.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace sonvera::json {
namespace {

struct NumberCase {
    const char * text;
    Kind kind;
    double value; // compared as the kind's own value
};

TEST(Reader, KeepsTheNumberKindOfTheText) {
    const NumberCase cases[] = {
        {"300", Kind::unsigned_integer, 300},
        {"0", Kind::unsigned_integer, 0},
        {"-0", Kind::unsigned_integer, 0}, // an integer zero, never signed
        {"-3", Kind::signed_integer, -3},
        {"300.0", Kind::float64, 300},
        {"3e2", Kind::float64, 300},
        {"3E+2", Kind::float64, 300},
        {"-1.5", Kind::float64, -1.5},
        {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615.0},
        {"18446744073709551616", Kind::float64, 18446744073709551616.0}, // beyond 64 bits
        {"-9223372036854775808", Kind::signed_integer, -9223372036854775808.0},
        {"-9223372036854775809", Kind::float64, -9223372036854775809.0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        ASSERT_TRUE(v.has_value()) << v.error().to_string();
        // Must stop the test on a mismatch: the accessors below are unchecked for the caller, and
        // std::get throws when the variant holds another kind.
        ASSERT_EQ(v->kind(), c.kind);
        switch (c.kind) {
        case Kind::unsigned_integer:
            EXPECT_EQ(static_cast<double>(v->as_unsigned()), c.value);
            break;
        case Kind::signed_integer:
            EXPECT_EQ(static_cast<double>(v->as_signed()), c.value);
            break;
        default:
            EXPECT_EQ(v->as_float64(), c.value);
        }
    }
    // The table compares through double, where 18446744073709551615 rounds up to
    // 18446744073709551616, so the two 64-bit limits are compared again here as exact integers.
    EXPECT_EQ(parse("18446744073709551615")->as_unsigned(), 18446744073709551615u);
    EXPECT_EQ(parse("-9223372036854775808")->as_signed(), INT64_MIN);
}

struct Refusal {
    std::string text;
    std::string error; // Error::to_string(), or its start when `prefix`
    bool prefix = false;
};

TEST(Reader, AllowsOnlyWhitespaceAfterTheValue) {
    for (const char * accepted : {"{}", "{} \n", "\t[1]\r\n", " \"x\" ", "null"}) {
        SCOPED_TRACE(accepted);
        EXPECT_TRUE(parse(accepted).has_value());
    }
    // A syntax error gives the column reached when reading stopped: 3 for the x in {}x, and 0 for
    // empty text, where nothing was read. A number out of range is reported at its first character
    // instead, which in [0, -1e999] is the minus sign in column 5. A form feed and a comment are
    // refused because neither is JSON whitespace.
    const Refusal refused[] = {
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
             "line 1 "
             "column 0"},
        {" \n ", "syntax error while parsing value - unexpected end of input", true},
        {"{}x", "syntax error while parsing value - invalid literal; last read: '{}x'; expected end of input "
                "at line 1 column 3"},
        {"{} {}",
         "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 4"},
        {"[1]\f", "syntax error while parsing value - invalid literal", true},
        {"/* no */ {}", "syntax error while parsing value - invalid literal", true},
        {"[1,]", "syntax error while parsing value - unexpected ']'", true},
        {"1e400", "number out of range at line 1 column 1"},
        {"[0, -1e999]", "number out of range at line 1 column 5"},
    };
    for (const auto & r : refused) {
        SCOPED_TRACE(r.text);
        auto v = parse(r.text);
        ASSERT_FALSE(v.has_value());
        // With prefix set only the start is compared, so the row leaves the rest of the message
        // open; the full text is printed on failure.
        if (r.prefix)
            EXPECT_EQ(v.error().to_string().substr(0, r.error.size()), r.error) << v.error().to_string();
        else
            EXPECT_EQ(v.error().to_string(), r.error);
    }
}

// For example, 3 levels of '[' and ']' give [[[]]].
std::string nested(std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
}

// Needs at least one level, since levels - 1 would wrap round at zero. With 3 levels the loop
// writes {"a": twice, then come {} and two closing braces: {"a":{"a":{}}}.
std::string nested_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i + 1 < levels; ++i)
        text += "{\"a\":";
    text += "{}";
    text += std::string(levels - 1, '}');
    return text;
}

TEST(Reader, LimitsNesting) {
    // By default 127 levels pass and 128 are refused. The error points at the bracket that goes
    // too deep, the 128th character of the array text.
    EXPECT_TRUE(parse(nested(127, '[', ']')).has_value());
    EXPECT_TRUE(parse(nested_objects(127)).has_value());

    auto arrays = parse(nested(128, '[', ']'));
    ASSERT_FALSE(arrays.has_value());
    EXPECT_EQ(arrays.error().to_string(), "recursion limit exceeded at line 1 column 128");
    auto objects = parse(nested_objects(128));
    ASSERT_FALSE(objects.has_value());
    EXPECT_EQ(objects.error().message, "recursion limit exceeded");
    // Far deeper than the limit is refused the same way, without exhausting the stack.
    EXPECT_FALSE(parse(nested(1'000'000, '[', ']')).has_value());

    // The limit counts open containers and is inclusive: with 3, three brackets pass and the
    // fourth is refused.
    EXPECT_TRUE(parse("[[[]]]", {.max_nesting = 3}).has_value());
    EXPECT_FALSE(parse("[[[[]]]]", {.max_nesting = 3}).has_value());
}

TEST(Reader, KeepsRepeatedMembersInOrder) {
    auto v = parse(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(v.has_value());
    const Object & o = v->as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.members()[0].name, "a");
    EXPECT_EQ(o.members()[2].name, "a");
    EXPECT_EQ(o.find("a")->as_unsigned(), 3u); // last wins for a lookup
    EXPECT_EQ(o.find("c"), nullptr);
}

TEST(Reader, GivesLinesAndColumns) {
    const std::string text = "{\n  \"name\": \"x\",\n\t\"list\" : [1,\n    true, -2.5]\n}";
    auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    const Object & o = v->as_object();
    EXPECT_EQ(v->position(), (Position{1, 1}));
    EXPECT_EQ(o.members()[0].name_position, (Position{2, 3}));
    EXPECT_EQ(o.members()[0].value.position(), (Position{2, 11}));
    EXPECT_EQ(o.members()[1].name_position, (Position{3, 2}));
    const Array & list = o.members()[1].value.as_array();
    EXPECT_EQ(o.members()[1].value.position(), (Position{3, 11}));
    EXPECT_EQ(list[0].position(), (Position{3, 12}));
    EXPECT_EQ(list[1].position(), (Position{4, 5}));
    EXPECT_EQ(list[2].position(), (Position{4, 11}));

    auto broken = parse("{\n  \"a\": 1,\n  \"b\": tru\n}");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().position.line, 3u);
    EXPECT_EQ(broken.error().position.column, 11u);
}

TEST(Reader, DecodesStringsAndRefusesBadUtf8) {
    auto v = parse(R"(["\u00e9\ud83d\ude00", "a\"b\\c\/d\n", "é😀"])");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(v->as_array()[0].as_string(), "é😀");
    EXPECT_EQ(v->as_array()[1].as_string(), "a\"b\\c/d\n");
    EXPECT_EQ(v->as_array()[2].as_string(), "é😀");

    // In order: a byte that UTF-8 does not use, a lead byte without its continuation, an encoded
    // surrogate, a bare line break inside a string, half a surrogate pair, and an escape JSON does
    // not have.
    for (const char * bad :
         {"\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"a\nb\"", R"("\ud800")", R"("\x")"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse(bad).has_value());
    }
}

} // namespace
} // namespace sonvera::json
