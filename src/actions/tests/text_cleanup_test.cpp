/*
 * Checks the text helpers on short literals, including characters outside ASCII and answers that
 * must come back untouched.
 */
#include "actions/text_cleanup.h"

#include <gtest/gtest.h>

namespace sonvera::actions {
namespace {

TEST(TextCleanup, ReasoningBlockAtTheStartOnly) {
    struct Case {
        const char * answer;
        const char * expected;
    };
    // An unclosed block or one after other text leaves the answer as it was, outer spaces
    // included. Where two blocks occur, only the first goes. The last case has an ideographic
    // space before the block and a no-break space after it.
    const Case cases[] = {
        {"  <think>weighing it</think>\n\nThe sentence.", "The sentence."},
        {"<think>never closed", "<think>never closed"},
        {"  plain answer ", "  plain answer "},
        {"Answer <think>later</think> stays", "Answer <think>later</think> stays"},
        {"<think>a</think>one<think>b</think>two  ", "one<think>b</think>two  "},
        {"\u3000<think>x</think>\u00a0kept", "kept"},
    };
    for (const auto & c : cases)
        EXPECT_EQ(strip_think_tags(c.answer), c.expected) << c.answer;
}

TEST(TextCleanup, ZeroWidthTemplatesAndReplacement) {
    // U+2060 has no width either but is not in the removed set, so it stays.
    EXPECT_EQ(remove_zero_width_chars("a\u200bb\u200cc\u200dd\ufeffe\u2060f"), "abcde\u2060f");
    EXPECT_EQ(str_replace("${output} and ${output}", "${output}", "T"), "T and T");
    // The scan takes the first two letters and goes on behind them, which leaves one "a".
    EXPECT_EQ(str_replace("aaa", "aa", "b"), "ba");
    EXPECT_EQ(str_replace("no placeholder", "${output}", "T"), "no placeholder");
    EXPECT_EQ(system_prompt_from_template("  Fix this:\n${output}\n"), "Fix this:");
    EXPECT_EQ(system_prompt_from_template("${output}"), "");
    EXPECT_EQ(trim_unicode("\u2003 x \u00a0"), "x");
}

} // namespace
} // namespace sonvera::actions
