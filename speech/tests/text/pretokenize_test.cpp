/*
 * Checks the functions that cut text into pieces ahead of BPE, one per rule set. A table pairs
 * each splitter with a text and the raw pieces expected, which are put into byte-level form before
 * comparison because these splitters return that form. The raw splitter is checked separately,
 * since it returns plain UTF-8. The last tests cover refusal of bad text and the two matchers
 * behind the tekken case rules.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace murmex::unicode;
using Pieces = std::vector<std::string>;
using Splitter = Pieces (*)(std::string_view);

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative. A
// space turns into the two bytes C4 A0, so " we" is expected with that pair in front.
std::string byte_level(const std::string & raw) {
    std::string out;
    for (const char b : raw)
        out += byte_to_char(static_cast<uint8_t>(b));
    return out;
}

struct Case {
    const char * rules;
    Splitter split;
    const char * text;
    Pieces pieces; // as raw text
};

// In each row the pieces joined together give the text back. Repeating a text under several rules
// shows where they part: for "DON'T", qwen2 accepts an upper-case contraction and gpt2 does not,
// and for "12345", granite cuts digits in threes from the left.
TEST(PreTokenizers, SplitAsTheirRulesSay) {
    const Case cases[] = {
        {"qwen2", split_qwen2, "don't", {"don", "'t"}},
        {"qwen2", split_qwen2, "DON'T", {"DON", "'T"}},
        {"gpt2", split_gpt2, "DON'T", {"DON", "'", "T"}},
        {"gpt2", split_gpt2, "don't we'll", {"don", "'t", " we", "'ll"}},
        {"qwen2", split_qwen2, "  word", {" ", " word"}},
        {"qwen2", split_qwen2, "   word", {"  ", " word"}},
        // GPT-2 rules: each whitespace before the last one is a piece of its own.
        {"gpt2", split_gpt2, "   word", {" ", " ", " word"}},
        {"gpt2", split_gpt2, "word   ", {"word", "   "}},
        {"gpt2", split_gpt2, "a \n\tb", {"a", " ", "\n", "\t", "b"}}, // only a space leads a word
        {"qwen2", split_qwen2, "123456", {"1", "2", "3", "4", "5", "6"}},
        {"tekken", split_tekken, "123456", {"1", "2", "3", "4", "5", "6"}},
        {"granite", split_granite, "123456", {"123", "456"}},
        {"granite", split_granite, "12345", {"123", "45"}},
        {"gpt2", split_gpt2, "123456", {"123456"}},
        {"qwen2", split_qwen2, "a\n\nb", {"a", "\n\n", "b"}},
        {"granite", split_granite, "a\n\nb", {"a", "\n\n", "b"}},
        {"tekken", split_tekken, "a\n\nb", {"a", "\n\n", "b"}},
        {"qwen2", split_qwen2, "word!!\n", {"word", "!!\n"}},
        {"tekken", split_tekken, "word!!\n", {"word", "!!\n"}},
        {"granite", split_granite, "word!!\n", {"word", "!!", "\n"}},
        {"gpt2", split_gpt2, "word!!\n", {"word", "!!", "\n"}},
        {"tekken", split_tekken, "HelloWorld", {"Hello", "World"}},
        {"tekken", split_tekken, "HELLO world", {"HELLO", " world"}},
        {"tekken", split_tekken, "a/b", {"a", "/b"}},
        {"tekken", split_tekken, "x!!/\ny", {"x", "!!/\n", "y"}},
        {"qwen2", split_qwen2, "x \r\n y", {"x", " \r\n", " y"}},
        {"qwen2", split_qwen2, "end ", {"end", " "}},
        {"qwen2", split_qwen2, "Café 東京", {"Café", " 東京"}},
        {"gpt2", split_gpt2, "Café 東京!", {"Café", " 東京", "!"}},
    };
    for (const Case & c : cases) {
        Pieces want;
        for (const std::string & p : c.pieces)
            want.push_back(byte_level(p));
        EXPECT_EQ(c.split(c.text), want) << c.rules << ": \"" << c.text << "\"";
    }
}

TEST(PreTokenizers, RawFormKeepsUtf8) {
    // Of the two spaces the first stands alone and the second leads the word.
    EXPECT_EQ(split_raw("Café  x"), (Pieces{"Café", " ", " x"}));
    EXPECT_TRUE(split_raw("").empty());
}

TEST(PreTokenizers, MalformedTextThrows) {
    for (const Splitter split : {split_gpt2, split_raw, split_qwen2, split_granite, split_tekken}) {
        // C3 opens a two-byte sequence, but 28 is not a continuation byte; the good text before it
        // does not save the call.
        EXPECT_THROW(split("ok \xC3\x28"), std::invalid_argument);
        // Decodable but beyond U+10FFFF: the encoder refuses it.
        EXPECT_THROW(split("\xF4\x90\x80\x80"), std::invalid_argument);
    }
}

TEST(PreTokenizers, TekkenMatchers) {
    // The indices are A0 B1 c2 space3 d4 E5 F6. A match is returned as its end index, not its
    // length, so "EF" from 5 gives 7. Starting on the space or at the end of the text gives no
    // match.
    const std::vector<uint32_t> text = to_codepoints("ABc dEF");
    EXPECT_EQ(match_lower_tail(text, 0), 3u);
    EXPECT_EQ(match_upper_head(text, 0), 3u);
    EXPECT_EQ(match_lower_tail(text, 5), std::nullopt); // "EF": no lower-capable letter
    EXPECT_EQ(match_upper_head(text, 5), 7u);
    EXPECT_EQ(match_upper_head(text, 3), std::nullopt);
    EXPECT_EQ(match_lower_tail(text, 7), std::nullopt);
    // Letters outside ASCII are both upper- and lower-capable: the tail backs up to the last one.
    const std::vector<uint32_t> mixed = to_codepoints("ABÉ!");
    EXPECT_EQ(match_lower_tail(mixed, 0), 3u);
}

} // namespace
