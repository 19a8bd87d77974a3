// Loading rules of the NAR family on the converted small model and on copies with keys changed.

#include "nar_fixture.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace granite_nar_test {
namespace {

using murmex::granite_nar::HParams;

const std::string enc = "stt.granite_nar.encoder.";
const std::string prj = "stt.granite_nar.projector.";
const std::string txt = "stt.granite_nar.text.";

// Runs only the hyperparameter reader on the edited keys, so a refusal seen through this helper
// comes from `read_hparams` and not from the tokenizer or weight steps of a full load.
murmex_status read_edited(const std::function<void(gguf_context *)> & edit, HParams & hp) {
    return murmex_test::read_edited_keys(golden("small.gguf"), edit, [&](gguf_context * keys) {
        return murmex::granite_nar::read_hparams(keys, hp);
    });
}

std::function<void(gguf_context *)> u32(const std::string & key, uint32_t v) {
    // The key is captured by value because callers pass temporaries such as `prj +
    // "downsample_rate"`, which are gone by the time the edit runs.
    return [key, v](gguf_context * g) { gguf_set_val_u32(g, key.c_str(), v); };
}

TEST(GraniteNarLoad, ConvertedModelLoadsWithBuiltFrontEndTables) {
    Loaded m(golden("small.gguf"));
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const HParams & hp = m.get().hparams;
    EXPECT_EQ(m.get().variant, "granite-nar-small-random");
    EXPECT_EQ(hp.layer_indices, (std::vector<int32_t>{2, -1}));
    // The head has 41 classes for 40 vocabulary pieces: blank takes class 0 and classes 1 to 40
    // map to ids 0 to 39.
    EXPECT_EQ(hp.bpe_vocab, 41);
    EXPECT_EQ(hp.eos_id, 2);
    // One projector window of 15 frames at a downsample rate of 5 yields 15 / 5 = 3 audio tokens.
    EXPECT_EQ(hp.queries(), 3);
    // The file has no filterbank and says "htk": the built bank is HTK's (torchaudio's, checked by
    // the feature comparison), not Slaney's.
    EXPECT_EQ(m.get().frontend->config.mel_scale, "htk");
    EXPECT_TRUE(m.get().frontend->config.mel_filterbank.empty());
    // 15 frames x 160 samples x (512 - 256) / 3 windows x 2000 / 16000.
    EXPECT_EQ(m.model->capabilities.max_audio_ms, int64_t{15} * 160 * 85 * 2000 / 16000);
}

TEST(GraniteNarLoad, LongestAudio) {
    struct Case {
        int32_t block, rate, positions;
        int64_t ms;
    };
    // First case: (4096 - 256) / 3 = 1280 windows, each 15 x 160 x 2000 / 16000 = 300 ms, so
    // 384000 ms. With 256 positions nothing is left for audio, and 4 / 5 leaves no token per
    // window, so both give 0. A rate of 0 must not divide by zero and gives the same limit as rate
    // 5.
    const Case cases[] = {
        {15, 5, 4096, 384000}, {15, 5, 256, 0},        {15, 0, 4096, 384000},
        {4, 5, 4096, 0},       {65536, 1, 1 << 24, 0}, // the product overflows 64 bits
    };
    for (const Case & c : cases) {
        HParams hp;
        hp.block_size = c.block;
        hp.downsample_rate = c.rate;
        hp.max_positions = c.positions;
        // Only the 65536 case takes the extreme hop and a sample rate of 1. Its 255 windows x
        // 65536 x INT32_MAX x 2000 come to about 7.2e19, above the 9.2e18 that int64_t holds, and
        // the expected answer is 0 rather than a wrapped number.
        hp.hop_length = c.block == 65536 ? INT32_MAX : 160;
        hp.sample_rate = c.block == 65536 ? 1 : 16000;
        EXPECT_EQ(murmex::granite_nar::max_audio_ms(hp), c.ms)
            << c.block << "/" << c.rate << "/" << c.positions;
    }
}

TEST(GraniteNarLoad, AcceptedKeyValues) {
    {
        murmex_test::LogCapture log;
        HParams hp;
        ASSERT_EQ(
            read_edited([](gguf_context * g) { gguf_remove_key(g, "stt.granite_nar.encoder.bpe_blank_id"); },
                        hp),
            MURMEX_STATUS_OK);
        // A missing blank id is not an error: it falls back to 0, and the log must name the key so
        // that the fallback is visible.
        EXPECT_EQ(hp.bpe_blank_id, 0);
        EXPECT_TRUE(log.contains("bpe_blank_id"));
    }
    HParams hp;
    ASSERT_EQ(read_edited(
                  [](gguf_context * g) {
                      gguf_remove_key(g, "stt.granite_nar.encoder.layer_indices");
                      // Without the key the indices default to the single entry -1. The
                      // projector's layer count has to drop to 1 with it, since a count that
                      // differs from the number of indices is refused.
                      gguf_set_val_u32(g, "stt.granite_nar.projector.num_encoder_layers", 1);
                  },
                  hp),
              MURMEX_STATUS_OK);
    EXPECT_EQ(hp.layer_indices, std::vector<int32_t>{-1});
}

TEST(GraniteNarLoad, RefusedKeyValues) {
    struct Case {
        const char * what;
        std::function<void(gguf_context *)> edit;
        const char * message;
    };
    // The edits start from a valid model, so the numbers in the messages that a case does not set
    // are the small model's own. For instance, `input_dim` must be 2 x 16 mel bands = 32, 15 is
    // not divisible by 4, and 4 heads cannot be shared among 3. The width 0x80000000 is INT32_MAX
    // + 1, which fits the u32 key but not a signed 32-bit value.
    const Case cases[] = {
        {"no downsampling", u32(prj + "downsample_rate", 0),
         "downsample_rate 0 does not divide block_size 15"},
        {"a rate that does not divide the window", u32(prj + "downsample_rate", 4), "downsample_rate 4"},
        {"one encoder block", u32(enc + "n_layers", 1), "at least 2 are needed"},
        {"projector width other than the encoder's", u32(prj + "encoder_dim", 16),
         "encoder_dim 16 != encoder.hidden"},
        {"features other than two stacked frames", u32(enc + "input_dim", 64),
         "input_dim 64 != 2 x num_mels (32)"},
        {"even kernel", u32(enc + "conv_kernel_size", 6), "conv_kernel_size 6 is even"},
        {"query heads not a multiple", u32(txt + "n_kv_heads", 3),
         "n_heads 4 is not a multiple of text.n_kv_heads 3"},
        {"odd head width", u32(txt + "head_dim", 7), "text.head_dim 7 is odd"},
        {"BPE head past the vocabulary", u32(enc + "bpe_output_dim", 42), "can emit ids beyond the 40-piece"},
        {"BPE blank outside the head",
         [](gguf_context * g) {
             // Shrinking the head to 40 classes leaves 0 to 39 as valid, so blank 40 is the first
             // value outside it.
             gguf_set_val_u32(g, "stt.granite_nar.encoder.bpe_output_dim", 40);
             gguf_set_val_u32(g, "stt.granite_nar.encoder.bpe_blank_id", 40);
         },
         "bpe_blank_id 40 is not below bpe_output_dim 40"},
        {"BPE head past the vocabulary with the blank last",
         [](gguf_context * g) { gguf_set_val_u32(g, "stt.granite_nar.encoder.bpe_blank_id", 40); },
         "bpe_output_dim 41 can emit ids beyond"},
        {"no BPE head", u32(enc + "bpe_output_dim", 0), "no BPE-CTC head"},
        {"position table shorter than the block", u32(enc + "max_pos_emb", 2), "max_pos_emb 2 is below"},
        {"width above INT32_MAX", u32(enc + "hidden", 0x80000000u), "hidden"},
        {"hop 0", u32("stt.frontend.hop_length", 0), "hop_length"},
        {"no context", u32(enc + "context_size", 0), "context_size"},
        {"no projector heads", u32(prj + "n_heads", 0), "n_heads"},
        {"captured layers miscounted", u32(prj + "num_encoder_layers", 3),
         "prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
        {"projector output other than the decoder width", u32(prj + "llm_dim", 32),
         "dec_hidden (64) != prj_llm_dim (32)"},
        {"layer indices as strings",
         [](gguf_context * g) {
             const char * v[] = {"2"};
             gguf_set_arr_str(g, "stt.granite_nar.encoder.layer_indices", v, 1);
         },
         "granite_nar: encoder.layer_indices wrong type"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps a message logged by an earlier case from satisfying
        // this one.
        murmex_test::LogCapture log;
        HParams hp;
        EXPECT_EQ(read_edited(c.edit, hp), MURMEX_STATUS_GGUF_LOAD_ERROR);
        // On failure the last logged line is printed; the empty check is needed because `back()`
        // on an empty vector is undefined.
        EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back().second);
    }
}

// These rules compare keys with the tokenizer's vocabulary, so the edited model is written to disk
// and goes through the full load instead of `read_edited`. Ids run from 0 to 39 for 40 pieces,
// which makes 40 the smallest bad eos.
TEST(GraniteNarLoad, TokenizerFaults) {
    murmex_test::TempDir dir;
    struct Case {
        const char * what;
        std::function<void(gguf_context *)> edit;
        const char * message;
    };
    const Case cases[] = {
        {"eos outside the vocabulary", u32("tokenizer.ggml.eos_token_id", 40),
         "eos id 40 is not below vocab_size 40"},
        {"vocabulary sizes differ", u32(txt + "vocab_size", 41),
         "tokenizer vocab (40) != dec_vocab_size (41)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases reuse this path. That works because `m` is destroyed at the end of each pass,
        // before the next write.
        const std::string path = dir.file("edited.gguf");
        ASSERT_TRUE(murmex_test::write_edited(golden("small.gguf"), path, {c.edit, nullptr, {}}));
        // Capturing starts after the write and before the load, so the message found must come
        // from loading.
        murmex_test::LogCapture log;
        Loaded m(path);
        EXPECT_EQ(m.status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(c.message));
    }
}

} // namespace
} // namespace granite_nar_test
