// The prompt encoder against the tokenizers library: fixtures/moss/encodings.json holds the ids tokenizers
// gives texts that take each branch of Qwen2's pre-tokenizer split (contractions, runs of spaces and line
// ends, digits, punctuation, added tokens) with the MOSS fixture's trained vocabulary.

#include "model_convert/byte_level_bpe.h"
#include "model_convert/config_json.h"
#include "model_convert/file_reader.h"
#include "json/reader.h"

#include <gtest/gtest.h>

namespace mc = sonvera::model_convert;

namespace {

const std::filesystem::path bpe_fixtures = MODEL_CONVERT_FIXTURES;

TEST(ByteLevelBpe, EncodesAsTheTokenizersLibrary) {
    auto tok = mc::read_tokenizer_json(bpe_fixtures / "moss" / "source" / "tokenizer.json");
    ASSERT_TRUE(tok) << tok.error();
    const mc::ByteLevelBpe bpe(*tok);
    auto text = mc::read_text_file(bpe_fixtures / "moss" / "encodings.json", 1 << 20);
    ASSERT_TRUE(text);
    auto parsed = sonvera::json::parse(*text);
    ASSERT_TRUE(parsed && parsed->is_array());
    for (const auto & c : parsed->as_array()) {
        const std::string & input = mc::member(c, "text")->as_string();
        SCOPED_TRACE(input);
        std::vector<std::int64_t> expected;
        for (const auto & id : mc::member(c, "ids")->as_array()) {
            expected.push_back(static_cast<std::int64_t>(id.as_unsigned()));
        }
        auto ids = bpe.encode(input);
        ASSERT_TRUE(ids) << ids.error();
        EXPECT_EQ(*ids, expected);
    }
    EXPECT_FALSE(bpe.encode("caf\xc3\xa9"));
}

} // namespace
