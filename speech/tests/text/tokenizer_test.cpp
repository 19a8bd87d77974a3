/*
 * Tests the tokenizer on small vocabularies written in memory: reading and validating the
 * metadata, parsing merges, looking up pieces and special ids, and decoding for each kind. A test
 * usually builds a `Vocab`, adds or spoils keys through its writer, and then loads it, so keys
 * must be set before load. Several tests load into the same tokenizer again to show that a load
 * replaces the earlier state. The expected numbers often depend on ids being positions in the
 * piece list.
 */
#include "text/tokenizer.h"

#include "log_capture.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

namespace {

using murmex::Tokenizer;
using Strings = std::vector<std::string>;

// UTF-8 for U+2581, the word mark, which decodes to a space.
const std::string mark = "\xE2\x96\x81";

// A byte-level vocabulary: the model, the pieces and the merges; `extra` adds keys.
struct Vocab {
    // Open to the tests so they can add keys before load. With the default pieces there are three
    // ids, so arrays holding one value per piece need three entries.
    test_support::GgufWriter gguf;
    explicit Vocab(const std::string & model, const Strings & pieces = {"a", "b", "ab"}) {
        gguf.set_str("tokenizer.ggml.model", model);
        gguf.set_strings("tokenizer.ggml.tokens", pieces);
    }
    murmex_status load(Tokenizer & t) const { return t.load(gguf.context()); }
};

TEST(TokenizerLoad, KindsAndPreTokenizerName) {
    const std::pair<const char *, int32_t> kinds[] = {{"unigram", 0}, {"bpe", 0}, {"gpt2", 1}, {"char", 2}};
    for (const auto & [model, kind] : kinds) {
        Tokenizer t;
        // The temporary and its gguf data are gone after this statement, so the checks below rely
        // on the tokenizer keeping what it needs.
        ASSERT_EQ(Vocab(model).load(t), MURMEX_STATUS_OK) << model;
        EXPECT_EQ(t.kind, kind);
        EXPECT_EQ(t.pre, "qwen2"); // absent key
    }
    // An empty name that is present is kept, unlike an absent key, which falls back to "qwen2".
    Vocab empty_pre("gpt2");
    empty_pre.gguf.set_str("tokenizer.ggml.pre", "");
    Tokenizer t;
    ASSERT_EQ(empty_pre.load(t), MURMEX_STATUS_OK);
    EXPECT_EQ(t.pre, "");
    // -1 means that no such id was given.
    EXPECT_EQ(t.unknown_id, -1);
    EXPECT_EQ(t.bos_id, -1);
}

TEST(TokenizerLoad, Failures) {
    Tokenizer t;
    EXPECT_EQ(t.load(nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Vocab("wordpiece").load(t), MURMEX_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Vocab("gpt2", {}).load(t), MURMEX_STATUS_GGUF_LOAD_ERROR);

    test_support::GgufWriter no_model;
    no_model.set_strings("tokenizer.ggml.tokens", {"a"});
    EXPECT_EQ(t.load(no_model.context()), MURMEX_STATUS_GGUF_LOAD_ERROR);

    test_support::GgufWriter no_tokens;
    no_tokens.set_str("tokenizer.ggml.model", "gpt2");
    EXPECT_EQ(t.load(no_tokens.context()), MURMEX_STATUS_GGUF_LOAD_ERROR);

    // Starts from a vocabulary that loads by itself and changes one key, so the status can be put
    // down to that key.
    const auto fails_with = [](auto && add) {
        Vocab v("unigram");
        add(v.gguf);
        Tokenizer tok;
        return v.load(tok);
    };
    EXPECT_EQ(fails_with([](auto & g) { g.set_i32("tokenizer.ggml.pre", 3); }),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    // Two scores for three pieces: the lengths must agree.
    EXPECT_EQ(fails_with([](auto & g) {
                  g.set_array("tokenizer.ggml.scores", std::vector<float>{1, 2});
              }),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    // The length is right here, but the elements are integers instead of floats.
    EXPECT_EQ(fails_with([](auto & g) {
                  g.set_array("tokenizer.ggml.scores", std::vector<int32_t>{1, 2, 3});
              }),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(fails_with([](auto & g) { g.set_array("tokenizer.ggml.token_type", std::vector<int32_t>{1}); }),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(fails_with([](auto & g) { g.set_str("tokenizer.ggml.merges", "a b"); }),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(fails_with([](auto & g) { g.set_f32("tokenizer.ggml.eos_token_id", 2.0f); }),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    // The counterpart of the two score failures: correct length and type load well.
    EXPECT_EQ(fails_with([](auto & g) {
                  g.set_array("tokenizer.ggml.scores", std::vector<float>{1, 2, 3});
              }),
              MURMEX_STATUS_OK);
    EXPECT_EQ(fails_with([](auto & g) { g.set_u32("tokenizer.ggml.eos_token_id", 2); }), MURMEX_STATUS_OK);
}

class TokenizerMerges : public LogCapture {};

TEST_F(TokenizerMerges, SplitAtTheFirstSpaceAfterTheFirstByte) {
    Vocab v("gpt2");
    // The separator is searched from the second byte on, so in "  x" the first space is the left
    // piece. Ranks are list positions, and the repeated "a b c" still uses up position 2: four
    // entries leave three keys, with ranks 0, 1 and 3.
    v.gguf.set_strings("tokenizer.ggml.merges", {"\xC4\xA0 t", "a b c", "a b c", "  x"});
    Tokenizer t;
    ASSERT_EQ(v.load(t), MURMEX_STATUS_OK);
    EXPECT_EQ(t.merge_ranks.size(), 3u);
    EXPECT_EQ(t.merge_ranks.at(murmex::merge_key("\xC4\xA0", "t")), 0);
    EXPECT_EQ(t.merge_ranks.at(murmex::merge_key("a", "b c")), 1); // the first listing keeps its rank
    EXPECT_EQ(t.merge_ranks.at(murmex::merge_key(" ", "x")), 3);
    EXPECT_TRUE(lines.empty());

    // In " ab" the only space is the first byte, which belongs to the left piece and cannot
    // separate; the empty entry has none at all.
    for (const std::string bad : {" ab", ""}) {
        Vocab broken("gpt2");
        // The valid entry in front puts the bad one at index 1, the number named in the message.
        broken.gguf.set_strings("tokenizer.ggml.merges", {"a b", bad});
        Tokenizer tb;
        EXPECT_EQ(broken.load(tb), MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    EXPECT_EQ(at_level(MURMEX_LOG_ERROR), (Strings{"tokenizer.load: merge 1 has no space separator: \" ab\"",
                                                   "tokenizer.load: merge 1 has no space separator: \"\""}));
}

TEST(TokenizerLookups, PiecesTypesAndSpecialIds) {
    // "x" is listed twice on purpose, to tell checks by id from checks by text.
    Vocab v("unigram", {"<unk>", "x", "x", "<s>", "ctl", "odd"});
    v.gguf.set_array("tokenizer.ggml.token_type", std::vector<int32_t>{1, 1, 1, 3, 3, 2});
    v.gguf.set_i32("tokenizer.ggml.unknown_token_id", 1);
    Tokenizer t;
    ASSERT_EQ(v.load(t), MURMEX_STATUS_OK);
    EXPECT_EQ(t.piece_to_id("x"), 1);
    EXPECT_EQ(t.piece_to_id("missing"), -1);
    t.add_piece("[BEG]", 40);
    // Added pieces follow the opposite rule to listed ones: the latest id wins, whereas a repeated
    // listed piece keeps its first id.
    t.add_piece("[BEG]", 41);
    t.add_piece("x", 99); // pieces come first
    EXPECT_EQ(t.piece_to_id("[BEG]"), 41);
    EXPECT_EQ(t.piece_to_id("x"), 1);
    EXPECT_EQ(t.token_to_piece(2), "x");
    EXPECT_EQ(t.token_to_piece(-1), "");
    // Compares addresses: token_to_piece returns a reference, and ids out of range all refer to
    // the same object.
    EXPECT_EQ(&t.token_to_piece(6), &t.token_to_piece(1000)); // one shared empty piece

    EXPECT_TRUE(t.is_control(3));
    // Type 2 is not control, yet the same id counts as special below.
    EXPECT_FALSE(t.is_control(5));
    EXPECT_FALSE(t.is_control(6));
    EXPECT_TRUE(t.is_special(0)); // "<unk>" by text
    EXPECT_TRUE(t.is_special(1)); // unknown_id
    EXPECT_TRUE(t.is_special(4));
    EXPECT_TRUE(t.is_special(5));
    // Has the same text as id 1, which is special only because unknown_id names it.
    EXPECT_FALSE(t.is_special(2));
    EXPECT_FALSE(t.is_special(-1));

    Tokenizer untyped;
    ASSERT_EQ(Vocab("unigram", {"<unk>", "a"}).load(untyped), MURMEX_STATUS_OK);
    EXPECT_FALSE(untyped.is_control(0));
    EXPECT_TRUE(untyped.is_special(0));
    // An unset unknown_id equals -1, so a bare comparison would wrongly match here.
    EXPECT_FALSE(untyped.is_special(-1)); // even with unknown_id -1
}

TEST(TokenizerLookups, CanEncode) {
    Tokenizer t;
    EXPECT_FALSE(t.can_encode());
    ASSERT_EQ(Vocab("gpt2").load(t), MURMEX_STATUS_OK);
    EXPECT_FALSE(t.can_encode()); // no merges
    Vocab merged("gpt2");
    merged.gguf.set_strings("tokenizer.ggml.merges", {"a b"});
    ASSERT_EQ(merged.load(t), MURMEX_STATUS_OK);
    EXPECT_TRUE(t.can_encode());
    // The merges from the previous load must not carry over, or this kind could appear able to
    // encode.
    ASSERT_EQ(Vocab("unigram").load(t), MURMEX_STATUS_OK);
    EXPECT_FALSE(t.can_encode());
    ASSERT_EQ(t.load_raw_vocab({"a"}, -1, -1, -1, -1), MURMEX_STATUS_OK);
    // A raw vocabulary needs no merges to encode.
    EXPECT_TRUE(t.can_encode());
}

TEST(TokenizerDecode, EachKind) {
    Tokenizer marked;
    ASSERT_EQ(
        Vocab("unigram", {mark + "Hello", mark + "world", "<0x0A>", "<0xG1>", "<0x41>", "a" + mark + "b"})
            .load(marked),
        MURMEX_STATUS_OK);
    const int32_t hello_world[] = {0, 1};
    EXPECT_EQ(marked.decode(hello_world, 2), " Hello world");
    const int32_t bytes[] = {2, 3, 4, 5, -4, 600};
    // "<0x0A>" and "<0x41>" become the bytes they name, newline and "A". "<0xG1>" is not valid hex
    // and stays as text, a mark inside a piece also becomes a space, and the ids -4 and 600 add
    // nothing.
    EXPECT_EQ(marked.decode(bytes, 6), "\n<0xG1>Aa b");

    Tokenizer byte_level;
    // C4 A0 stands for a space, C4 8A for a newline and C3 A9 for the single byte E9, so decoded
    // output need not be valid UTF-8.
    ASSERT_EQ(Vocab("gpt2", {"\xC4\xA0the", "\xE4\xB8\x9C", "\xC4\x8A", "\xC3\xA9"}).load(byte_level),
              MURMEX_STATUS_OK);
    const int32_t ids[] = {0, 1, 2, 3};
    // A character outside the byte-level alphabet is copied as it is.
    EXPECT_EQ(byte_level.decode(ids, 4), " the\xE4\xB8\x9C\n\xE9");

    Tokenizer raw;
    ASSERT_EQ(raw.load_raw_vocab({"he", "llo", " "}, 0, 1, 2, -1), MURMEX_STATUS_OK);
    const int32_t raw_ids[] = {0, 1, 2, 0};
    EXPECT_EQ(raw.decode(raw_ids, 4), "hello he");
    EXPECT_EQ(raw.decode(nullptr, 3), "");
    EXPECT_EQ(raw.decode(raw_ids, 0), "");
    // One id below the range and one just past its end, as the three pieces have ids 0 to 2.
    const int32_t out_of_range[] = {-1, 3};
    EXPECT_EQ(raw.decode(out_of_range, 2), "");
}

TEST(TokenizerDecode, RepeatedPieceDecodesFromEitherId) {
    Tokenizer t;
    ASSERT_EQ(Vocab("gpt2", {"ab", "cd", "ab"}).load(t), MURMEX_STATUS_OK);
    EXPECT_EQ(t.piece_to_id("ab"), 0);
    // Lookup by text only ever gives id 0, but decoding goes by id, so id 2 must work as well.
    const int32_t first[] = {0};
    const int32_t second[] = {2};
    EXPECT_EQ(t.decode(first, 1), t.decode(second, 1));
}

TEST(TokenizerRawVocab, ReplacesAndRefusesEmpty) {
    Tokenizer t;
    Vocab v("gpt2");
    v.gguf.set_strings("tokenizer.ggml.merges", {"a b"});
    v.gguf.set_array("tokenizer.ggml.scores", std::vector<float>{1, 2, 3});
    ASSERT_EQ(v.load(t), MURMEX_STATUS_OK);
    t.add_piece("<|x|>", 9);
    // A refused call must leave the loaded vocabulary as it was, which the next two checks
    // confirm.
    EXPECT_EQ(t.load_raw_vocab({}, 0, 0, 0, 0), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(t.pieces, (Strings{"a", "b", "ab"}));
    EXPECT_EQ(t.model, "gpt2");

    // Success drops everything from the old vocabulary, including merges, scores and the piece
    // added by hand. The last argument is the blank id.
    ASSERT_EQ(t.load_raw_vocab({"x", "y"}, 0, 1, 2, 3), MURMEX_STATUS_OK);
    EXPECT_EQ(t.kind, 2);
    EXPECT_EQ(t.model, "");
    EXPECT_EQ(t.pre, "");
    EXPECT_TRUE(t.merge_ranks.empty());
    EXPECT_TRUE(t.scores.empty());
    EXPECT_EQ(t.piece_to_id("<|x|>"), -1);
    EXPECT_EQ(t.piece_to_id("y"), 1);
    EXPECT_EQ(t.blank_id, 3);
}

} // namespace
