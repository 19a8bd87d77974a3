/*
 * Checks text-to-id encoding on tiny vocabularies built in memory, small enough to trace each
 * expected id list by hand. Tokenizer::encode is tested on byte-level vocabularies, where the
 * merges list sets the merge order, and on raw ones, where piece ids set it; encode_unigram is
 * tested on a word-marked one. A piece's id is its position in the list given. The two entry
 * points differ on malformed UTF-8: byte-level encode throws std::invalid_argument, while
 * encode_unigram yields unknown ids. A closing test runs both on random bytes.
 */
#include "text/tokenizer.h"
#include "text/unicode.h"

#include "log_capture.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace {

using murmex::Tokenizer;
using Ids = std::vector<int32_t>;
using Strings = std::vector<std::string>;

Tokenizer byte_level(const Strings & pieces, const Strings & merges, const std::string & pre = "qwen2") {
    test_support::GgufWriter g;
    g.set_str("tokenizer.ggml.model", "gpt2");
    g.set_str("tokenizer.ggml.pre", pre);
    g.set_strings("tokenizer.ggml.tokens", pieces);
    // An empty list leaves the key out altogether, the state in which encode has to report that
    // merges are missing.
    if (!merges.empty())
        g.set_strings("tokenizer.ggml.merges", merges);
    Tokenizer t;
    EXPECT_EQ(t.load(g.context()), MURMEX_STATUS_OK);
    return t;
}

Tokenizer raw(const Strings & pieces) {
    Tokenizer t;
    EXPECT_EQ(t.load_raw_vocab(pieces, -1, -1, -1, -1), MURMEX_STATUS_OK);
    return t;
}

struct Encoded {
    murmex_status status;
    Ids ids;
};

Encoded encode(const Tokenizer & t, const std::string & text) {
    // The 99 appears in no expected result, so comparing the ids also shows that old ones are
    // cleared, even when encoding fails.
    Encoded e{MURMEX_STATUS_OK, {99}};
    e.status = t.encode(text, e.ids);
    return e;
}

// Inherits the log capture, so tests read `lines` and at_level directly. Captured lines add up
// until cleared, which is why some tests clear them between checks.
class Encode : public LogCapture {};

TEST_F(Encode, EqualRanksMergeLeftFirst) {
    const Tokenizer t = byte_level({"a", "aa"}, {"a a"});
    // In aaa both pairs have the same rank, and taking the left one gives aa + a. In aaaa the
    // first merge uses up the middle pair, leaving aa + aa.
    EXPECT_EQ(encode(t, "aaa").ids, (Ids{1, 0}));
    EXPECT_EQ(encode(t, "aaaa").ids, (Ids{1, 1}));
}

TEST_F(Encode, LowerRankWinsAndStaleCandidatesAreDropped) {
    // "b c" outranks "a b": abc -> a bc; then "a bc" is not a merge.
    const Tokenizer t = byte_level({"a", "b", "c", "ab", "bc", "abc"}, {"b c", "a b", "ab c"});
    EXPECT_EQ(encode(t, "abc").ids, (Ids{0, 4}));
    // Both b and c join first, which makes the earlier candidate a b stale; the a b at the end is
    // intact and still merges, giving a, bc, ab.
    EXPECT_EQ(encode(t, "abcab").ids, (Ids{0, 4, 3}));
}

TEST_F(Encode, RawPiecesRankByTheirIds) {
    // The pair whose piece has the smaller id merges first: with ab = 3 and bc = 4, abc becomes ab
    // + c; with the two swapped it becomes a + bc.
    EXPECT_EQ(encode(raw({"a", "b", "c", "ab", "bc"}), "abc").ids, (Ids{3, 2}));
    EXPECT_EQ(encode(raw({"a", "b", "c", "bc", "ab"}), "abc").ids, (Ids{0, 3}));
    // Every byte a piece, no pair one: byte by byte.
    EXPECT_EQ(encode(raw({"x", "y", " "}), "xy yx").ids, (Ids{0, 1, 2, 1, 0}));
    EXPECT_TRUE(lines.empty());
}

TEST_F(Encode, RawVocabularyFailures) {
    // No piece exists for z, so encoding stops there with an error after a, space and a.
    const Encoded missing = encode(raw({"a", " "}), "a az");
    EXPECT_EQ(missing.status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(missing.ids, (Ids{0, 1, 0})); // what came before stays
    const Encoded high = encode(raw({"a"}), "\xC3\xA9");
    EXPECT_EQ(high.status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(at_level(MURMEX_LOG_ERROR), (Strings{"tokenizer.encode: byte 0x7A not in vocab",
                                                   "tokenizer.encode: byte 0xC3 not in vocab"}));
    lines.clear();

    Tokenizer wrong_pre = raw({"a"});
    // A raw vocabulary refuses the qwen2 pre-tokenizer by name but accepts gpt2, as the second
    // half shows.
    wrong_pre.pre = "qwen2";
    EXPECT_EQ(encode(wrong_pre, "a").status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(at_level(MURMEX_LOG_ERROR),
              Strings{"tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"});
    wrong_pre.pre = "gpt2";
    EXPECT_EQ(encode(wrong_pre, "a").ids, Ids{0});

    Tokenizer no_pieces;
    no_pieces.kind = murmex::tokenizer_kind_raw;
    EXPECT_EQ(encode(no_pieces, "a").status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(encode(raw({"a"}), "").ids, Ids{});
}

TEST_F(Encode, ByteLevelFailuresAndFallbacks) {
    Tokenizer no_merges = byte_level({"a"}, {});
    EXPECT_EQ(encode(no_merges, "a").status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(
        at_level(MURMEX_LOG_ERROR),
        Strings{
            "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"});
    lines.clear();

    Tokenizer marked;
    // encode turns word-marked models away; those go through encode_unigram.
    marked.model = "unigram";
    EXPECT_EQ(encode(marked, "a").status, MURMEX_STATUS_NOT_IMPLEMENTED);

    // "ab" merges but is no piece: its characters are looked up one by one.
    const Tokenizer t = byte_level({"a", "b", "\xC4\xA0"}, {"a b"});
    EXPECT_EQ(encode(t, "ab").ids, (Ids{0, 1}));
    // C4 A0 is the byte-level form of a space. It is found as id 2 before c fails, so three ids
    // remain.
    const Encoded missing = encode(t, "ab c");
    EXPECT_EQ(missing.status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(missing.ids, (Ids{0, 1, 2}));
    EXPECT_EQ(at_level(MURMEX_LOG_ERROR),
              Strings{"tokenizer.encode: byte-fallback piece not in vocab (\"c\")"});
    EXPECT_EQ(encode(t, "").ids, Ids{});
}

TEST_F(Encode, UnknownPreTokenizerFallsBackToQwen2Loudly) {
    const Tokenizer quiet = byte_level({"1", "2"}, {"1 2"}, "");
    const Tokenizer loud = byte_level({"1", "2"}, {"1 2"}, "llama-bpe");
    EXPECT_EQ(encode(quiet, "12").ids, (Ids{0, 1})); // qwen2: one digit per piece
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(encode(loud, "12").ids, (Ids{0, 1}));
    EXPECT_EQ(encode(loud, "21").ids, (Ids{1, 0}));
    // Two encodes with `loud` give two warnings, so the warning comes with each call. The empty
    // name of `quiet` falls back without one.
    EXPECT_EQ(
        at_level(MURMEX_LOG_WARN),
        Strings(2, "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2"));
}

TEST_F(Encode, MalformedUtf8Throws) {
    const Tokenizer t = byte_level({"a"}, {"a a"});
    Ids ids;
    // C3 announces a continuation byte, but 28 is a plain opening parenthesis.
    EXPECT_THROW(t.encode("a\xC3\x28", ids), std::invalid_argument);
}

// A word-marked vocabulary; ids are the merge order.
Tokenizer marked_vocab() {
    // U+2581, the mark that stands for a space and starts a word.
    const std::string m = "\xE2\x96\x81";
    test_support::GgufWriter g;
    g.set_str("tokenizer.ggml.model", "unigram");
    // Ids the tests below rely on: mark 3, he 13, mark + he 15, llo 16, mark + hello 17, mark +
    // world 21, full stop 22.
    g.set_strings("tokenizer.ggml.tokens",
                  {"<unk>", "<s>",       "</s>", m,         "h",     "e",         "l",  "o",
                   "w",     "r",         "d",    m + "h",   m + "w", "he",        "ll", m + "he",
                   "llo",   m + "hello", "or",   m + "wor", "ld",    m + "world", ".",  "..."});
    // One type per piece, so the 24 must follow the length of the list above. In GGUF 1 is a
    // normal token, 2 the unknown one and 3 a control token.
    std::vector<int32_t> types(24, 1);
    types[0] = 2;
    types[1] = types[2] = 3;
    g.set_array("tokenizer.ggml.token_type", types);
    g.set_i32("tokenizer.ggml.unknown_token_id", 0);
    Tokenizer t;
    EXPECT_EQ(t.load(g.context()), MURMEX_STATUS_OK);
    return t;
}

// Pieces may have ids from `first` up to but not including `end`; an `end` of -1 sets no upper
// limit.
Encoded unigram(const Tokenizer & t, const std::string & text, bool collapse = true, int32_t first = 0,
                int32_t end = -1) {
    Encoded e{MURMEX_STATUS_OK, {99}};
    e.status = t.encode_unigram(text, e.ids, first, end, collapse);
    return e;
}

TEST(EncodeUnigram, SmallestIdMergesFirst) {
    const Tokenizer t = marked_vocab();
    // The merges for hello run in id order: mark + h (11), ll (14), mark + he (15), llo (16), mark
    // + hello (17). The piece he (13) drops out once h has joined the mark.
    EXPECT_EQ(unigram(t, "hello world").ids, (Ids{17, 21}));
    // Only ids below 17: the word stays in two pieces.
    EXPECT_EQ(unigram(t, "hello", true, 0, 17).ids, (Ids{15, 16}));
}

TEST(EncodeUnigram, Spaces) {
    const Tokenizer t = marked_vocab();
    EXPECT_EQ(unigram(t, "  hello   world ").ids, (Ids{17, 21}));
    // One mark is added before the text, so two leading spaces make three marks, the third of
    // which joins hello as 17. The three spaces before world likewise give 3, 3, 21, and the
    // trailing one stays as 3.
    EXPECT_EQ(unigram(t, "  hello   world ", false).ids, (Ids{3, 3, 17, 3, 3, 21, 3}));
    // A tab counts as a space even when runs aren't collapsed.
    EXPECT_EQ(unigram(t, "hello\tworld", false).ids, (Ids{17, 21}));
    EXPECT_EQ(unigram(t, "hello\nworld\r", true).ids, (Ids{17, 21}));
    const Encoded blank = unigram(t, "    ");
    EXPECT_EQ(blank.status, MURMEX_STATUS_OK);
    EXPECT_TRUE(blank.ids.empty());
    EXPECT_TRUE(unigram(t, "").ids.empty());
}

TEST(EncodeUnigram, Normalisation) {
    const Tokenizer t = marked_vocab();
    // Full-width letters, a no-break space, an ideographic space and an ellipsis.
    EXPECT_EQ(unigram(t, "\xEF\xBD\x88\xEF\xBD\x85llo\xC2\xA0world").ids, (Ids{17, 21}));
    // The ellipsis becomes three full stops; "..." is a piece, but ".." is not, so no merge reaches it.
    EXPECT_EQ(unigram(t, "hello\xE3\x80\x80world\xE2\x80\xA6").ids, (Ids{17, 21, 22, 22, 22}));
}

TEST(EncodeUnigram, UnknownRunsGiveOneId) {
    const Tokenizer t = marked_vocab();
    EXPECT_EQ(unigram(t, "hello zz world").ids, (Ids{17, 3, 0, 21}));
    // A known piece ends an unknown run: z, he, z gives two unknown ids, while zz above gives one.
    EXPECT_EQ(unigram(t, "zhez").ids, (Ids{3, 0, 13, 0}));
    EXPECT_EQ(unigram(t, "hezhe").ids, (Ids{15, 0, 13}));
    // Malformed UTF-8 is no error here.
    const Encoded bad = unigram(t, "\xC3\x28");
    EXPECT_EQ(bad.status, MURMEX_STATUS_OK);
    EXPECT_EQ(bad.ids, (Ids{3, 0}));
}

TEST(EncodeUnigram, UnknownIdOutsideTheRange) {
    Tokenizer t = marked_vocab();
    // The range starts at 3 and so leaves out id 0, yet that id is still used for the unknown run.
    EXPECT_EQ(unigram(t, "zz", true, 3).ids, (Ids{3, 0})); // the model's unknown id
    t.unknown_id = -1;
    // With no unknown id in the range or the model, encoding fails, and the leading mark isn't
    // left in the result.
    const Encoded none = unigram(t, "zz", true, 3);
    EXPECT_EQ(none.status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(none.ids.empty());
    // "<unk>" by its text counts as the range's unknown token even without types.
    Tokenizer untyped = marked_vocab();
    untyped.token_types.clear();
    untyped.unknown_id = -1;
    EXPECT_EQ(unigram(untyped, "zz").ids, (Ids{3, 0}));
}

TEST(EncodeUnigram, OnlyMarkedModels) {
    Tokenizer t = marked_vocab();
    t.model = "gpt2";
    EXPECT_EQ(unigram(t, "hello").status, MURMEX_STATUS_NOT_IMPLEMENTED);
}

} // namespace

namespace {

// Seeded byte soup biased towards UTF-8 lead and continuation bytes: every entry point either encodes
// or refuses with the codec's exception, and byte-level ids decode back to the text.
TEST(EncodeArbitraryBytes, EncodesOrRefusesCleanly) {
    const Tokenizer bpe = byte_level({"a", "b", "ab", "\xC4\xA0"}, {"a b"});
    Tokenizer complete = byte_level({"x"}, {"x x"});
    for (int b = 0; b < 256; ++b) {
        const std::string & c = murmex::unicode::byte_to_char(static_cast<uint8_t>(b));
        // The new id is the current size, so ids and positions stay equal. emplace refuses x,
        // which is already there, and the loop ends with one piece for each byte value.
        if (complete.piece_ids.emplace(c, static_cast<int32_t>(complete.pieces.size())).second) {
            complete.pieces.push_back(c);
        }
    }
    const Tokenizer marked = marked_vocab();
    const uint8_t alphabet[] = {'a',  'b',  ' ',  '\n', '\'', '1',  '!',  0x80, 0xBF, 0xC3, 0xA9,
                                0xE2, 0x96, 0x81, 0xF0, 0x9F, 0x98, 0xF4, 0x90, 0xF8, 0xFF, 0x00};
    // The fixed seed gives the same 600 texts on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    int refused = 0;
    for (int round = 0; round < 600; ++round) {
        std::string text(rng() % 24, '\0');
        for (char & ch : text)
            ch = static_cast<char>(alphabet[rng() % std::size(alphabet)]);
        for (const char * pre : {"qwen2", "gpt2", "granite", "tekken"}) {
            Tokenizer t = complete;
            t.pre = pre;
            Ids ids;
            try {
                // This vocabulary covers every byte, so any status but OK is a failure; only the
                // exception excuses a text.
                ASSERT_EQ(t.encode(text, ids), MURMEX_STATUS_OK);
                EXPECT_EQ(t.decode(ids.data(), static_cast<int32_t>(ids.size())), text) << pre;
            } catch (const std::invalid_argument &) {
                ++refused;
            }
        }
        Ids ids;
        try {
            // This vocabulary lacks most bytes, so a failing status is normal and ignored; an
            // exception of another kind would still fail the test.
            bpe.encode(text, ids);
        } catch (const std::invalid_argument &) {
        }
        // Stands outside a try because encode_unigram must not throw on malformed bytes, with or
        // without collapsing.
        EXPECT_EQ(marked.encode_unigram(text, ids, 0, -1, round % 2 == 0), MURMEX_STATUS_OK);
    }
    // Makes sure the random texts did reach the refusal path.
    EXPECT_GT(refused, 0);
}

} // namespace
