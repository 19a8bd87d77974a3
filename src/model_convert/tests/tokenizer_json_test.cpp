/*
 * Writes small tokenizer.json texts into a temporary directory and reads them back, checking the
 * parsed fields of one good file and the refusal of several malformed ones.
 */
#include "model_convert/tokenizer_json.h"
#include "temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace mc = sonvera::model_convert;

namespace {

std::expected<mc::TokenizerJson, std::string> read(const TempDir & dir, std::string_view text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the next line opens the file.
    std::ofstream(dir.path / "tokenizer.json") << text;
    return mc::read_tokenizer_json(dir.path / "tokenizer.json");
}

} // namespace

// The BPE map form is what the equivalence fixtures carry; this is the Unigram list form and the older
// merge texts, with the added tokens replacing pieces by id.
TEST(TokenizerJson, ReadsUnigramListsAndAddedTokens) {
    TempDir dir;
    auto tok =
        read(dir, R"({"added_tokens":[{"id":1,"content":"<s>","special":true},{"id":5,"content":"<x>"}],
        "model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0.0],["s",-1.5],["▁a",-2]],"merges":["a b"]}})");
    ASSERT_TRUE(tok) << tok.error();
    EXPECT_EQ(tok->model_type, "Unigram");
    ASSERT_EQ(tok->vocab.size(), 3u);
    EXPECT_EQ(tok->vocab[2].piece, "▁a");
    // The file writes this score as the integer -2, which has to come back as a double just like
    // the -1.5 beside it.
    EXPECT_EQ(tok->vocab[2].score, -2.0);
    EXPECT_EQ(tok->unk_id, 0);
    EXPECT_EQ(tok->merges, std::vector<std::string>{"a b"});
    // Six slots cover ids 0 to 5. Id 1 is "s" in the list but the added "<s>" replaces it, id 3 is
    // in neither list and stays empty, and id 5 exists only as an added token.
    const auto pieces = tok->pieces_by_id(6);
    EXPECT_EQ(pieces[1], "<s>");
    EXPECT_FALSE(pieces[3]);
    EXPECT_EQ(pieces[5], "<x>");
    EXPECT_TRUE(tok->added[0].special);
    EXPECT_FALSE(tok->added[1].special);
}

TEST(TokenizerJson, RefusesMalformedFiles) {
    TempDir dir;
    for (const char * text : {
             R"({"model":{"type":"BPE","vocab":{"a":-1}}})",
             R"({"model":{"type":"BPE","vocab":{"a":99999999999}}})",
             R"({"model":{"type":"Unigram","vocab":[["a"]]}})",
             R"({"model":{"type":"BPE","vocab":{},"merges":[1]}})",
             R"({"model":{"type":"BPE"},"added_tokens":[{"content":"x"}]})",
             R"({"added_tokens":[]})",
             R"([1,2])",
         }) {
        EXPECT_FALSE(read(dir, text)) << text;
    }
}
