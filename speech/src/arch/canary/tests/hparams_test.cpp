// Reading and checking the keys of a Canary model file.

#include "arch/canary/hparams.h"
#include "fixture.h"
#include "log_capture.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace canary_test {
namespace {

using murmex::canary::HParams;
using Edit = std::function<void(test_support::GgufWriter &)>;

// Starts from the valid keys of `g` and lets `edit` change them, so a test names just the keys it
// is about. An empty edit reads the valid set unchanged.
murmex_status read(const Geometry & g, const Edit & edit, HParams & hp) {
    test_support::GgufWriter w;
    write_keys(w, g);
    if (edit) {
        edit(w);
    }
    return murmex::canary::read_hparams(w.context(), hp);
}

// The lengths are deliberately not compared, since one test passes tables of unequal length.
void set_tables(test_support::GgufWriter & w, const std::vector<std::string> & codes,
                const std::vector<int32_t> & offsets, const std::vector<int32_t> & sizes) {
    w.set_strings("stt.canary.tokenizer.lang_codes", codes);
    w.set_array("stt.canary.tokenizer.lang_offsets", offsets);
    w.set_array("stt.canary.tokenizer.lang_sizes", sizes);
}

TEST(CanaryHParams, ValidFileReadsEveryGroupWithDefaults) {
    HParams hp;
    ASSERT_EQ(read({}, {}, hp), MURMEX_STATUS_OK);
    EXPECT_EQ(hp.enc_d_model, 16);
    EXPECT_EQ(hp.dec_d_ff, 32);
    EXPECT_EQ(hp.vocab_size, 40);
    EXPECT_EQ(hp.prompt_format, "canary2");
    EXPECT_EQ(hp.special.startoftranscript, 4);
    EXPECT_EQ(hp.special.endoftext, 3);
    EXPECT_EQ(hp.special.pad, 2);
    // The fixture writes three special ids only; any other reads as -1, meaning absent.
    EXPECT_EQ(hp.special.transcribe, -1);
    EXPECT_TRUE(hp.pre_ln);
    EXPECT_FALSE(hp.single_sp);
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_FLOAT_EQ(hp.pre_emphasis, 0.97f);
    EXPECT_TRUE(hp.lang_codes.empty());
    // No file at all is an invalid argument, whereas a file with bad keys is a load error.
    EXPECT_EQ(murmex::canary::read_hparams(nullptr, hp), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(CanaryHParams, SpecialIdsTakeInt32OrUint32) {
    HParams hp;
    ASSERT_EQ(read(
                  {},
                  [](test_support::GgufWriter & w) {
                      // This key was already written as a signed 2, so the edit replaces both its
                      // value and its type. The next one is also unsigned and the third signed,
                      // which covers both accepted types.
                      w.set_u32("stt.canary.special.pad_id", 7);
                      w.set_u32("stt.canary.special.translate_id", 9);
                      w.set_i32("stt.canary.special.nospeech_id", 11);
                  },
                  hp),
              MURMEX_STATUS_OK);
    EXPECT_EQ(hp.special.pad, 7);
    EXPECT_EQ(hp.special.translate, 9);
    EXPECT_EQ(hp.special.nospeech, 11);
}

TEST(CanaryHParams, LanguageTablesNeedThreeArraysOfOneLength) {
    HParams hp;
    ASSERT_EQ(read(
                  {},
                  [](test_support::GgufWriter & w) {
                      // The ranges [0, 20) and [20, 40) exactly fill the fixture's vocabulary of
                      // 40, so the last one touches the upper bound without passing it.
                      set_tables(w, {"en", "de"}, {0, 20}, {20, 20});
                  },
                  hp),
              MURMEX_STATUS_OK);
    EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(hp.lang_offsets, (std::vector<int32_t>{0, 20}));

    ASSERT_EQ(read(
                  {},
                  [](test_support::GgufWriter & w) {
                      // Two codes and two offsets but a single size. The load still succeeds, and
                      // the tables are dropped together rather than cut to the shortest.
                      set_tables(w, {"en", "de"}, {0, 20}, {20});
                  },
                  hp),
              MURMEX_STATUS_OK);
    // `hp` still held the two languages of the first read, so empty tables also show that reading
    // clears what was there before.
    EXPECT_TRUE(hp.lang_codes.empty());
    EXPECT_TRUE(hp.lang_offsets.empty());
    EXPECT_TRUE(hp.lang_sizes.empty());

    // One vocabulary: the tables are not read at all.
    ASSERT_EQ(read(
                  {},
                  [](test_support::GgufWriter & w) {
                      set_tables(w, {"en"}, {0}, {40});
                      w.set_bool("stt.canary.tokenizer.single_sp", true);
                  },
                  hp),
              MURMEX_STATUS_OK);
    EXPECT_TRUE(hp.lang_codes.empty());
}

TEST(CanaryHParams, LanguageIdTableTakesTokenizerCodesThenGeneralLanguagesOnce) {
    HParams hp;
    ASSERT_EQ(read(
                  {},
                  [](test_support::GgufWriter & w) {
                      // The candidates are en, fr, en, de. The second "en" is skipped as a
                      // duplicate and "fr" because it has no id key, which leaves en and de. The
                      // lone lang_codes array, without offsets and sizes, still counts as a source
                      // of candidates.
                      w.set_strings("stt.canary.tokenizer.lang_codes", {"en", "fr"});
                      w.set_strings("general.languages", {"en", "de"});
                      w.set_i32("stt.canary.special.lang.de_id", 21);
                      w.set_u32("stt.canary.special.lang.en_id", 22);
                  },
                  hp),
              MURMEX_STATUS_OK);
    EXPECT_EQ(hp.lang_id_codes, (std::vector<std::string>{"en", "de"}));
    // The order follows the candidate lists, not the order in which the id keys were written: 22
    // for "en" comes before 21 for "de".
    EXPECT_EQ(hp.lang_ids, (std::vector<int32_t>{22, 21}));
}

TEST(CanaryHParams, TranslationPairsReplaceTheList) {
    HParams hp;
    ASSERT_EQ(
        read(
            {}, [](test_support::GgufWriter & w) { w.set_strings("stt.translation.pairs", {"en>de"}); }, hp),
        MURMEX_STATUS_OK);
    EXPECT_EQ(hp.translation_pairs, (std::vector<std::string>{"en>de"}));
}

TEST(CanaryHParams, NegativeFirstIdOfASubVocabularyLoads) {
    HParams hp;
    EXPECT_EQ(read(
                  {},
                  [](test_support::GgufWriter & w) {
                      // An offset of -1 exempts the entry from the range check. Its size of 99 is
                      // far beyond the vocabulary of 40 and would be refused with a first id of 0
                      // or more.
                      set_tables(w, {"en", "xx"}, {0, -1}, {20, 99});
                  },
                  hp),
              MURMEX_STATUS_OK);
}

// One broken key set: `edit` spoils the valid fixture and `message` must appear in the error log.
struct Fault {
    const char * what;
    Edit edit;
    const char * message;
};

TEST(CanaryHParams, FaultsAreRefusedWithOneMessage) {
    const std::string sp = "stt.canary.special.";
    // Each case breaks one rule in a set that is otherwise valid, so the numbers quoted in the
    // messages are the fixture's: width 16 and vocabulary 40. Ids run from 0 to 39, which makes 40
    // the first one refused. A required id of -5 is refused as well, although an absent optional
    // id is represented by -1.
    const std::vector<Fault> faults = {
        {"required key missing",
         [](auto & w) { gguf_remove_key(w.context(), "stt.canary.decoder.vocab_size"); },
         "canary: required KV \"stt.canary.decoder.vocab_size\" missing or wrong type"},
        {"required special id missing",
         [](auto & w) { gguf_remove_key(w.context(), "stt.canary.special.endoftext_id"); },
         "canary: required special-token KV missing: stt.canary.special.endoftext_id"},
        {"special id as a string", [](auto & w) { w.set_str("stt.canary.special.pad_id", "2"); },
         "canary: special-token KV stt.canary.special.pad_id has wrong type"},
        {"optional special id as a float", [](auto & w) { w.set_f32("stt.canary.special.itn_id", 1.0f); },
         "canary: optional special-token KV stt.canary.special.itn_id has wrong type"},
        {"optional key mistyped", [](auto & w) { w.set_u32("stt.canary.tokenizer.single_sp", 1); },
         "canary: optional KV \"stt.canary.tokenizer.single_sp\" has wrong type"},
        {"language id mistyped",
         [](auto & w) {
             // The language has to be listed first, because id keys are looked up only for
             // languages the file names. Without this line the mistyped key would go unnoticed.
             w.set_strings("general.languages", {"en"});
             w.set_str("stt.canary.special.lang.en_id", "5");
         },
         "canary: stt.canary.special.lang.en_id wrong type"},
        {"pairs mistyped", [](auto & w) { w.set_str("stt.translation.pairs", "en>de"); },
         "canary: stt.translation.pairs wrong type"},
        {"encoder zero", [](auto & w) { w.set_u32("stt.canary.encoder.d_ff", 0); },
         "canary: encoder hparams must be positive"},
        {"encoder heads", [](auto & w) { w.set_u32("stt.canary.encoder.n_heads", 3); },
         "canary: encoder d_model (16) not divisible by n_heads (3)"},
        {"decoder zero", [](auto & w) { w.set_u32("stt.canary.decoder.max_position", 0); },
         "canary: decoder hparams must be positive"},
        {"decoder heads", [](auto & w) { w.set_u32("stt.canary.decoder.n_heads", 5); },
         "canary: decoder d_model (16) not divisible by n_heads (5)"},
        {"activation", [](auto & w) { w.set_str("stt.canary.decoder.activation", "gelu"); },
         "canary: unsupported decoder activation \"gelu\""},
        {"frontend type", [](auto & w) { w.set_str("stt.frontend.type", "raw"); },
         "canary: unsupported frontend type \"raw\""},
        {"window", [](auto & w) { w.set_str("stt.frontend.window", "hamming"); },
         "canary: unsupported frontend window \"hamming\""},
        {"normalize", [](auto & w) { w.set_str("stt.frontend.normalize", "none"); },
         "canary: unsupported frontend normalize \"none\""},
        {"n_fft", [](auto & w) { w.set_u32("stt.frontend.n_fft", 400); },
         "canary: frontend n_fft (400) must be a power of 2"},
        {"pad_mode", [](auto & w) { w.set_str("stt.frontend.pad_mode", "edge"); },
         "canary: unsupported frontend pad_mode \"edge\""},
        {"prompt format", [](auto & w) { w.set_str("stt.canary.tokenizer.prompt_format", "canary3"); },
         "canary: unsupported prompt_format \"canary3\""},
        {"width past its bound", [](auto & w) { w.set_u32("stt.canary.decoder.max_position", 0xFFFFFFFFu); },
         "stt.canary.decoder.max_position"},
        {"special id past the vocabulary",
         [](auto & w) { w.set_i32("stt.canary.special.transcribe_id", 40); },
         "canary: special-token id 40 outside the vocabulary (40)"},
        {"negative special id", [](auto & w) { w.set_i32("stt.canary.special.pad_id", -5); },
         "canary: special-token id -5 outside the vocabulary (40)"},
        {"language id past the vocabulary",
         [](auto & w) {
             // Listing "en" makes its id key count; 400 then fails against the vocabulary of 40.
             w.set_strings("general.languages", {"en"});
             w.set_i32("stt.canary.special.lang.en_id", 400);
         },
         "canary: language id of \"en\" (400) outside the vocabulary (40)"},
        {"sub-vocabulary past the vocabulary",
         [](auto & w) {
             // The range of "de" ends at 20 + 21 = 41, one past the vocabulary. The next case
             // checks the same sum at the 32-bit edge: 30 + 2147483647 is 2147483677, which would
             // turn negative in 32 bits and slip under the bound, so the message must show the
             // full value.
             set_tables(w, {"en", "de"}, {0, 20}, {20, 21});
         },
         "canary: sub-vocabulary of \"de\" [20, 41) outside the vocabulary (40)"},
        {"sub-vocabulary wrapping in 32 bits", [](auto & w) { set_tables(w, {"en"}, {30}, {2147483647}); },
         "canary: sub-vocabulary of \"en\" [30, 2147483677) outside the vocabulary (40)"},
        {"even kernel", [](auto & w) { w.set_u32("stt.canary.encoder.conv_kernel", 4); },
         "canary: encoder conv_kernel (4) must be odd"},
        {"widths differ without projection", [](auto & w) { w.set_u32("stt.canary.encoder.d_model", 32); },
         "canary: encoder d_model (32) differs from decoder d_model (16)"},
    };
    // The capture and the HParams are new for each fault, so neither a message nor a field left by
    // one case can influence the next.
    for (const Fault & f : faults) {
        SCOPED_TRACE(f.what);
        murmex_test::LogCapture log;
        HParams hp;
        EXPECT_EQ(read({}, f.edit, hp), MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, f.message));
    }
}

TEST(CanaryHParams, WidthsMayDifferWithTheProjection) {
    HParams hp;
    Geometry g;
    // A width of 48 still divides by the 2 encoder heads, so the difference from the decoder's 16
    // is the one thing under test. Without the projection such a difference is refused, as the
    // last fault above shows.
    g.enc_d = 48;
    g.proj = true;
    EXPECT_EQ(read(g, {}, hp), MURMEX_STATUS_OK);
}

} // namespace
} // namespace canary_test
