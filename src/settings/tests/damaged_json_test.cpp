// What a damaged store file still gives: members up to the damage, never a member that was cut.
#include "settings/damaged_json.h"
#include "json/writer.h"

#include <gtest/gtest.h>

namespace sonvera::settings {
namespace {

TEST(DamagedJson, KeepsTheMembersBeforeTheDamage) {
    struct Case {
        const char * what;
        std::string text;
        const char * salvaged; // compact JSON, or null for nothing
    };
    // Where the text is cut, the salvaged form gets its closing braces back. In the first case b's
    // string holds a comma, a brace and an escaped quote that must not pass for structure, and the
    // unfinished array c is dropped whole. The NUL case gives its length, 24, because 20 visible
    // characters are followed by four NULs and a plain C string would stop at the first of them.
    const Case cases[] = {
        {"cut inside a later member", R"({"settings": {"a": 1, "b": "x,}\"y", "c": [1, 2)", R"({"settings":{"a":1,"b":"x,}\"y"}})"},
        {"cut after a whole value", "{\"settings\": {\"a\": true, \"b\": {\"c\": 1}\n", R"({"settings":{"a":true,"b":{"c":1}}})"},
        {"a cut nested object is left out whole", R"({"settings": {"a": 1, "b": {"c": 1, "d": )", R"({"settings":{"a":1}})"},
        {"NUL bytes from a member on", std::string("{\"k\": 1, \"m\": 2, \"n\"\0\0\0\0", 24), R"({"k":1,"m":2})"},
        {"a member that is not JSON ends the salvage", R"({"a": 1, "b": nope, "c": 3})", R"({"a":1})"},
        {"not JSON", "{ this is not json", nullptr},
        {"only the opening of the settings", R"({"settings": {)", nullptr},
        {"NUL bytes only", std::string(64, '\0'), nullptr},
        {"an array", "[1, 2", nullptr},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        auto salvaged = salvage_json_object(c.text);
        if (!c.salvaged) {
            // GoogleTest evaluates the streamed text on failure alone, so *salvaged is read when
            // it holds a value.
            EXPECT_FALSE(salvaged) << json::write(*salvaged).value();
            continue;
        }
        ASSERT_TRUE(salvaged);
        EXPECT_EQ(json::write(*salvaged).value(), c.salvaged);
    }
}

} // namespace
} // namespace sonvera::settings
