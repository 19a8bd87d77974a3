// The text a finished stream delivers keeps what the stream committed and takes the rest from the final
// pass, word by word. The re-worded case is the one the small random streaming model produces.
#include "managers/transcription/final_stream_text.h"

#include <gtest/gtest.h>

namespace sonvera::transcription {
namespace {

TEST(FinalStreamText, KeepsTheCommittedTextAndTakesTheFinalPassPastItsWords) {
    struct Case {
        const char * what;
        const char * committed;
        const char * full;
        const char * delivered;
    };
    const Case cases[] = {
        {"nothing was committed", "", "w5 w71", "w5 w71"},
        {"the final pass is the committed text", "w5 w71", "w5 w71", "w5 w71"},
        {"the final pass extends the committed text", "hello wor", "hello world", "hello world"},
        {"the final pass re-words the committed start", "w27 w16 w13", "w27 w4 w21 w5 w51 w52",
         "w27 w16 w13 w5 w51 w52"},
        {"a committed text with the tokens' leading space", " w27 w16", "w27 w4 w21", " w27 w16 w21"},
        {"a committed text ending in a space", "w1 w2 ", "w3 w4 w5", "w1 w2 w5"},
        {"the final pass spells out the committed text's last word", "the ca", "a cat sat", "the cat sat"},
        {"the final pass's last word completes the committed text", "hello wor", "Hello world",
         "hello world"},
        {"the committed text's last word is not the final pass's", "the ca", "a dog sat", "the ca sat"},
        // Whether the committed text ended inside a word is not known; the final pass's spelling wins.
        {"the final pass's word is longer than the committed last word", "w12 w7", "w5 w71 w30",
         "w12 w71 w30"},
        {"punctuation on the final pass's words", "Hello world", "Hello, world. How are you?",
         "Hello world. How are you?"},
        {"the final pass has fewer words than the committed text", "w12 w7", "w5", "w12 w7"},
        {"the final pass has as many words", "w12 w7", "w5 w9 ", "w12 w7"},
        {"the final pass is empty", "w12 w7", "", "w12 w7"},
        {"a script without spaces goes by characters", "你好世", "您好世界。", "你好世界。"},
        {"words in two scripts", "我说 hello", "我讲 hello world", "我说 hello world"},
        {"a word after an unspaced character gets a space of its own", "ab", "你w5 w6", "ab w5 w6"},
        {"an unspaced committed end takes the next word as it stands", "你好", "您们hello", "你好hello"},
    };
    for (const Case & c : cases) {
        const std::string delivered = final_stream_text(c.committed, c.full);
        EXPECT_EQ(delivered, c.delivered) << c.what;
        EXPECT_TRUE(delivered.starts_with(c.committed)) << c.what;
    }
}

} // namespace
} // namespace sonvera::transcription
