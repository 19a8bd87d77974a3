// Token ids against Hugging Face `tokenizers` (byte-level BPE) and `sentencepiece` (word-marked BPE and
// unigram decoding) on tiny vocabularies written by tools/reference/tokenizer_goldens.py.

#include "text/tokenizer.h"

#include <gguf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

namespace {

using nlohmann::json;

const std::string golden_dir = std::string(MURMEX_GOLDEN_DIR) + "/tokenizer/";

// EXPECT is used because gtest's ASSERT macros need a void function, so a failed load is recorded
// and the test still goes on with whatever tokenizer came back. The gguf context is freed on
// return, after which the tokenizer is used alone.
murmex::Tokenizer load(const std::string & file) {
    gguf_init_params params{};
    params.no_alloc = true;
    const std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(
        gguf_init_from_file((golden_dir + file).c_str(), params), &gguf_free);
    EXPECT_NE(ctx, nullptr) << file;
    murmex::Tokenizer t;
    EXPECT_EQ(t.load(ctx.get()), MURMEX_STATUS_OK) << file;
    return t;
}

json cases() {
    std::ifstream in(golden_dir + "cases.json");
    return json::parse(in);
}

// Three of the four sets share qwen2.gguf, so for them the vocabulary stays fixed and a difference
// in ids comes from the splitting rules picked by name.
TEST(TokenizerGolden, ByteLevelBpeMatchesHuggingFace) {
    const json all = cases();
    const std::pair<const char *, const char *> sets[] = {
        {"gpt2", "gpt2.gguf"}, {"qwen2", "qwen2.gguf"}, {"granite", "qwen2.gguf"}, {"tekken", "qwen2.gguf"}};
    for (const auto & [pre, file] : sets) {
        murmex::Tokenizer t = load(file);
        // Has to come after load(), which sets `pre` itself.
        t.pre = pre;
        // Without this floor an empty case list would pass with nothing compared.
        ASSERT_GE(all[pre].size(), 5u) << pre;
        for (const json & c : all[pre]) {
            const std::string text = c["text"];
            const std::vector<int32_t> want = c["ids"];
            std::vector<int32_t> got;
            ASSERT_EQ(t.encode(text, got), MURMEX_STATUS_OK) << pre << ": " << text;
            EXPECT_EQ(got, want) << pre << ": \"" << text << "\"";
            // The ids must also decode to the exact input, spaces included, since byte-level
            // pieces lose nothing.
            EXPECT_EQ(t.decode(got.data(), static_cast<int32_t>(got.size())), text) << pre;
        }
    }
}

TEST(TokenizerGolden, WordMarkedBpeMatchesSentencepiece) {
    const murmex::Tokenizer t = load("sp_bpe.gguf");
    const json all = cases();
    for (const json & c : all["sp_bpe"]) {
        const std::string text = c["text"];
        const std::vector<int32_t> want = c["ids"];
        std::vector<int32_t> got;
        ASSERT_EQ(t.encode_unigram(text, got, 0, -1, true), MURMEX_STATUS_OK);
        EXPECT_EQ(got, want) << "\"" << text << "\"";
    }
}

TEST(TokenizerGolden, WordMarkedDecodingMatchesSentencepiece) {
    const json all = cases();
    for (const char * set : {"sp_bpe", "sp_unigram_decode"}) {
        // The decode-only set is named differently from its vocabulary file, hence the mapping.
        const murmex::Tokenizer t = load(std::string(set) == "sp_bpe" ? "sp_bpe.gguf" : "sp_unigram.gguf");
        for (const json & c : all[set]) {
            const std::vector<int32_t> ids = c["ids"];
            // sentencepiece drops the leading space of the first word mark; the tokenizer keeps it.
            std::string want = " ";
            // A golden text "Hello world" is thus expected here as " Hello world".
            want += c["decoded"].get<std::string>();
            EXPECT_EQ(t.decode(ids.data(), static_cast<int32_t>(ids.size())), want) << set;
        }
    }
}

} // namespace
