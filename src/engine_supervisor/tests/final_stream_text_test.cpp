// The text a finished stream delivers keeps what the stream committed.
#include "engine_supervisor/final_stream_text.h"

#include <gtest/gtest.h>

namespace sonvera::engine_supervisor {
namespace {

using worker_protocol::StreamText;

TEST(FinalStreamText, BeginsWithTheCommittedTextTheStreamShowed) {
    struct Case {
        const char * what;
        std::optional<StreamText> shown; // full, committed, tentative of the last update
        StreamText finalized;
        const char * delivered;
    };
    const Case cases[] = {
        {"the final pass extends the committed text", StreamText{"hello wor", "hello ", "wor"},
         StreamText{"hello world", "hello world", ""}, "hello world"},
        {"nothing was committed before the end", StreamText{"hello", "", "hello"},
         StreamText{"Hello there", "Hello there", ""}, "Hello there"},
        {"no update carried text", std::nullopt, StreamText{"one two", "one two", ""}, "one two"},
        // The final pass re-worded the committed start: the library keeps the committed text, and the
        // rest of the final pass follows it from where the committed part ended.
        {"the final pass rewrites the committed start", StreamText{"w12 w7 w30", "w12 w7", " w30"},
         StreamText{"w5 w71 w30 w9", "w12 w7", ""}, "w12 w7 w30 w9"},
        {"the final pass is shorter than the committed part", StreamText{"w12 w7 w30", "w12 w7", " w30"},
         StreamText{"w5", "w12 w7", ""}, "w12 w7"},
        // The tail starts on a character, never inside one.
        {"the committed part ends inside a character of the final text", StreamText{"ab", "ab", ""},
         StreamText{"x\xC3\xA9y", "ab", ""}, "ab\xC3\xA9y"},
        {"a worker that shortened the committed text", StreamText{"one two", "one two", ""},
         StreamText{"one", "one", ""}, "one two"},
    };
    for (const auto & c : cases) {
        const StreamText got = final_stream_text(c.shown, c.finalized);
        EXPECT_EQ(got.full, c.delivered) << c.what;
        EXPECT_EQ(got.committed, c.delivered) << c.what;
        EXPECT_EQ(got.tentative, "") << c.what;
        if (c.shown) {
            EXPECT_TRUE(got.full.starts_with(c.shown->committed)) << c.what;
        }
    }
}

} // namespace
} // namespace sonvera::engine_supervisor
