// The text a cut run hands on: the words before the decoder's loop, whatever small changes the copies
// carry, and every text that holds no loop unchanged.
#include "worker/loop_text.h"

#include <gtest/gtest.h>

namespace sonvera::worker {
namespace {

// A kept text is checked by words as well as by characters: what stays and what goes must add up
// to the words of the input, so no word is lost or counted twice.
TEST(LoopText, KeepsTheTextBeforeALoop) {
    struct Case {
        const char * name;
        std::string text;
        std::string kept;
    };
    // A word compares without case or punctuation, yet the first copy is kept as written: "Yes.
    // YES! yes? yes" gives "Yes.". Two copies are enough for a loop at the end, but a second copy
    // cut short, as in the store sentence, is not.
    const Case cases[] = {
        {"a phrase with changing copies, the last cut short",
         "The north wind and the sun, the north wind and the sun, the north wind and sun, the north wind "
         "and the sun were disputing, the north wind and the sun, the north",
         "The north wind and the sun"},
        {"speech before the loop stays",
         "Please call me back. After lunch after lunch after lunch after lunch",
         "Please call me back. After lunch"},
        {"one word four times", "no no no no", "no"},
        {"letters and case do not matter", "Yes. YES! yes? yes", "Yes."},
        {"a script without spaces", "谢谢谢谢谢谢谢谢", "谢"},
        {"the phrase just before the end", "we went home we went home", "we went home"},
        {"a sentence", "Thank you for your help with the project.",
         "Thank you for your help with the project."},
        {"one word twice, as the guard leaves it", "Brown brown", "Brown"},
        {"two words twice", "thank you thank you", "thank you"},
        {"a phrase that comes back with a different word", "I love you, I need you.",
         "I love you, I need you."},
        {"a phrase followed by its start only", "we went to the store and we went to the",
         "we went to the store and we went to the"},
        {"nothing", "", ""},
        {"punctuation alone", " ... ", " ... "},
    };
    for (const Case & c : cases) {
        const LoopCut cut = cut_loop(c.text);
        EXPECT_EQ(cut.text, c.kept) << c.name;
        EXPECT_EQ(cut.words_kept, word_count(c.kept)) << c.name;
        // For "no no no no" this is 1 kept and 3 dropped, 4 in all.
        EXPECT_EQ(cut.words_kept + cut.words_dropped, word_count(c.text)) << c.name;
    }
}

TEST(LoopText, CountsAndCutsWords) {
    // Five spaced words and two Chinese characters, each a word of its own, make 7; the dash adds
    // none.
    EXPECT_EQ(word_count("The sun, the wind — and 谢谢."), 7u);
    // The comma after the last word taken goes too, while asking for all four words keeps the
    // closing full stop.
    EXPECT_EQ(first_words("The sun, the wind.", 2), "The sun");
    EXPECT_EQ(first_words("The sun, the wind.", 4), "The sun, the wind.");
    EXPECT_EQ(first_words("The sun", 0), "");
}

} // namespace
} // namespace sonvera::worker
