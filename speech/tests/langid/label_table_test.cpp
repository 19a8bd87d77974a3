/*
 * Exercises building a label table from parallel code and name lists plus "alias=code" strings,
 * and looking up an index in it. The first test queries a table built from valid input. The second
 * feeds in one bad input after another and reads the log through LogCapture, so a refusal has to
 * name its reason as well as return the load error.
 */
#include "langid/label_table.h"

#include "log_capture.h"

#include <gtest/gtest.h>

namespace {

using murmex::LabelTable;

TEST(LabelTable, CodesAndAliasesFindTheirLabelExactly) {
    LabelTable table;
    ASSERT_EQ(LabelTable::build({"en", "de"}, {"English", "German"}, {"eng=en", "ger=de"}, "fam", table), 0);
    // A lookup gives the position of the code in the build list, and an alias gives that of its
    // target: "ger" stands for "de", the second code, hence 1. Case and length must match in full,
    // and a miss or a null is -1.
    EXPECT_EQ(LabelTable::find(table, "en"), 0);
    EXPECT_EQ(LabelTable::find(table, "ger"), 1);
    EXPECT_EQ(LabelTable::find(table, "EN"), -1);
    EXPECT_EQ(LabelTable::find(table, "e"), -1);
    EXPECT_EQ(LabelTable::find(table, nullptr), -1);
    EXPECT_EQ(table.names[1], "German");
}

TEST(LabelTable, FaultsAreRefusedWithTheirReasonAndLeaveTheTableAlone) {
    struct Case {
        std::vector<std::string> codes;
        std::vector<std::string> names;
        std::vector<std::string> aliases;
        const char * message;
    };
    // Aliases do not chain: "y=x" is refused although "x" is an alias defined just before it,
    // because the right side must be a code.
    const std::vector<Case> cases = {
        {{}, {}, {}, "fam: label table: 0 codes vs 0 names"},
        {{"en", "de"}, {"English"}, {}, "fam: label table: 2 codes vs 1 names"},
        {{"en", ""}, {"English", "?"}, {}, "fam: label table: empty code at index '1'"},
        {{"en", "en"}, {"a", "b"}, {}, "fam: label table: duplicate code 'en'"},
        {{"en"}, {"English"}, {"=en"}, "malformed alias (want alias=code) '=en'"},
        {{"en"}, {"English"}, {"x="}, "malformed alias (want alias=code) 'x='"},
        {{"en"}, {"English"}, {"x"}, "malformed alias (want alias=code) 'x'"},
        {{"en"}, {"English"}, {"x=en", "y=x"}, "alias names an unknown code 'y=x'"},
        {{"en"}, {"English"}, {"x=fr"}, "alias names an unknown code 'x=fr'"},
        {{"en", "de"}, {"English", "German"}, {"de=en"}, "alias collides with a code or another alias 'de=en'"},
        {{"en", "de"}, {"English", "German"}, {"x=en", "x=de"}, "alias collides with a code or another alias 'x=de'"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.message);
        murmex_test::LogCapture log;
        LabelTable table;
        // A marker set before the build, so that a build which cleared or partly filled the table
        // before finding the fault would show up below.
        table.codes = {"kept"};
        EXPECT_EQ(LabelTable::build(c.codes, c.names, c.aliases, "fam", table), MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, c.message));
        EXPECT_EQ(table.codes, std::vector<std::string>{"kept"});
        EXPECT_TRUE(table.index.empty());
    }
}

} // namespace
