// The converter's files read back: every key and tensor the converted transformers models carry binds.

#include "arch/canary/weights.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace canary_test {
namespace {

using File = GoldenFile;

TEST(CanaryGolden, OneVocabularyFileLoadsItsSpecialTokensAndLanguages) {
    File f("canary_single.gguf");
    // Stops the test if the golden file did not open, before the null pointer would reach
    // read_hparams.
    ASSERT_NE(f.gguf, nullptr);
    murmex::canary::HParams hp;
    ASSERT_EQ(murmex::canary::read_hparams(f.gguf, hp), MURMEX_STATUS_OK);
    EXPECT_TRUE(hp.single_sp);
    EXPECT_TRUE(hp.lang_codes.empty());
    EXPECT_EQ(hp.vocab_size, 100);
    EXPECT_EQ(hp.special.pad, 1);
    EXPECT_EQ(hp.special.endoftext, 2);
    EXPECT_EQ(hp.special.startoftranscript, 3);
    EXPECT_EQ(hp.special.startofcontext, 4);
    // An optional special id that the file does not carry stays at -1, unlike the four ids above.
    EXPECT_EQ(hp.special.spkchange, -1);
    EXPECT_EQ(hp.lang_id_codes, (std::vector<std::string>{"en", "de"}));
    // Ids and codes are parallel lists: "en" is token 16 and "de" is token 17.
    EXPECT_EQ(hp.lang_ids, (std::vector<int32_t>{16, 17}));
    EXPECT_EQ(hp.translation_pairs, (std::vector<std::string>{"en>de", "de>en"}));
    murmex::canary::Weights w;
    EXPECT_EQ(murmex::canary::bind_tensors(f.tensors, hp, w), MURMEX_STATUS_OK);
    EXPECT_EQ(w.proj_w, nullptr);
}

// The two vocabularies lie end to end: "en" holds ids 0 to 59 and "de" starts at its offset of 60
// and holds 40, up to 99.
TEST(CanaryGolden, JoinedVocabulariesKeepTheirOffsetsAndTheProjection) {
    File f("canary_joined.gguf");
    ASSERT_NE(f.gguf, nullptr);
    murmex::canary::HParams hp;
    ASSERT_EQ(murmex::canary::read_hparams(f.gguf, hp), MURMEX_STATUS_OK);
    EXPECT_FALSE(hp.single_sp);
    EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(hp.lang_offsets, (std::vector<int32_t>{0, 60}));
    EXPECT_EQ(hp.lang_sizes, (std::vector<int32_t>{60, 40}));
    EXPECT_EQ(hp.enc_d_model, 48);
    EXPECT_TRUE(hp.encoder_decoder_proj);
    murmex::canary::Weights w;
    ASSERT_EQ(murmex::canary::bind_tensors(f.tensors, hp, w), MURMEX_STATUS_OK);
    ASSERT_NE(w.proj_w, nullptr);
    // In ggml order the first dimension is the input, the encoder's 48, and the second the output,
    // the decoder's 64. Swapped dimensions would fail here.
    EXPECT_EQ(w.proj_w->ne[0], 48);
    EXPECT_EQ(w.proj_w->ne[1], 64);
}

} // namespace
} // namespace canary_test
