// Loading rules of the SenseVoice family on small model files with seeded random weights.

#include "arch/sensevoice/sensevoice.h"
#include "small_model.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace sensevoice_test {
namespace {

// Collects log text while it lives. The library gets this object's address as callback data, so
// copying is disabled, and the destructor unhooks the callback before the address goes stale.
class LogLines {
public:
    LogLines() { murmex_log_set(&LogLines::keep, this); }
    ~LogLines() { murmex_log_set(nullptr, nullptr); }
    LogLines(const LogLines &) = delete;
    LogLines & operator=(const LogLines &) = delete;

    bool contains(const std::string & part) const {
        for (const auto & text : lines) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> lines;

private:
    // Static because the log hook takes a plain function; the object travels through the last
    // argument. The text is copied, so it may be looked up after the logging call has returned.
    static void keep(int, const char * text, void * self) {
        static_cast<LogLines *>(self)->lines.emplace_back(text);
    }
};

// Owns the model it received and frees it at scope end. Helpers fill it by reference so that
// exactly one object does the freeing.
struct Loaded {
    ~Loaded() { murmex_model_free(model); }
    murmex_model * model = nullptr;
    murmex_status status = MURMEX_STATUS_OK;
    // Dereferences the model, so call it only after status was asserted OK. The static cast relies
    // on the file being of this family.
    const murmex::sensevoice::SenseVoiceModel & sv() const {
        return *static_cast<const murmex::sensevoice::SenseVoiceModel *>(model);
    }
};

void load_path(const std::string & path, Loaded & out) {
    murmex_model_load_params params;
    murmex_model_load_params_init(&params);
    params.backend = MURMEX_BACKEND_CPU;
    out.status = murmex_model_load_file(path.c_str(), &params, &out.model);
}

// Returns nothing because ASSERT_TRUE can only leave a void function; the outcome goes through
// out. The process id in the file name keeps test processes running side by side from overwriting
// each other's model.
void load(const SmallModel & spec, Loaded & out) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("sensevoice-" + std::to_string(getpid()) + "-load.gguf"))
            .string();
    std::string why;
    ASSERT_TRUE(spec.write(path, why)) << why;
    load_path(path, out);
    // Tests look at the model after this, so they also show that it does not need the path again
    // once loaded.
    std::filesystem::remove(path);
}

TEST(SenseVoiceLoad, SmallModelLoadsWithItsCapabilities) {
    Loaded m;
    load(SmallModel{}, m);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    ASSERT_EQ(murmex_model_get_capabilities(m.model, &caps), MURMEX_STATUS_OK);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_TRUE(murmex_model_supports(m.model, 5));
    EXPECT_EQ(m.sv().variant, "sensevoice-small");
    EXPECT_EQ(m.sv().hparams.vocab_size, static_cast<int32_t>(SmallModel::pieces().size()));
    // Three blocks give two entries here, because the first block is held separately in
    // weights.first.
    EXPECT_EQ(m.sv().weights.layers.size(), 2u);
    EXPECT_EQ(m.sv().weights.tp_layers.size(), 2u);
    ASSERT_NE(m.sv().frontend, nullptr);
    // 8 mel bands × 7 stacked frames = 56 values per row, and the scale vector below has one entry
    // for each of them.
    EXPECT_EQ(m.sv().frontend->config.output_dim, 56);
    EXPECT_EQ(m.sv().frontend->config.cmvn_scale, std::vector<float>(56, 0.5f));
}

TEST(SenseVoiceLoad, ConvertedReferenceModelLoads) {
    Loaded m;
    load_path(SENSEVOICE_TEST_DATA "/small.gguf", m);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const auto & hp = m.sv().hparams;
    EXPECT_EQ(hp.d_input, 56);
    EXPECT_EQ(hp.withitn, 14);
    // Query, key and value share one matrix, so 96 outputs are 3 × 32.
    EXPECT_EQ(m.sv().weights.first.qkv_w->ne[1], 96);
    // Id 2 is a tag and id 12 the first ordinary word, so the two checks stand on either side of
    // the split.
    EXPECT_TRUE(m.sv().vocab.is_control(2));
    EXPECT_FALSE(m.sv().vocab.is_control(12));
}

TEST(SenseVoiceLoad, GeometriesThatLoad) {
    struct Case {
        const char * what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*change)(SmallModel &);
        size_t tp_layers;
    } cases[] = {
        {"80 mels stacked 7", [](SmallModel & s) { s.num_mels = 80, s.d_input = 560; }, 2},
        {"kernel 11", [](SmallModel & s) { s.kernel = 11; }, 2},
        {"no tp layers", [](SmallModel & s) { s.tp_blocks = 0; }, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh spec for each case, so one change cannot carry over into the next.
        SmallModel spec;
        c.change(spec);
        Loaded m;
        load(spec, m);
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        EXPECT_EQ(m.sv().weights.tp_layers.size(), c.tp_layers);
    }
}

// Each row breaks one rule. A refusal has to give the load error status, leave the model pointer
// null and log a message that names the cause, so that a file failing for some other reason does
// not pass.
TEST(SenseVoiceLoad, FaultsAreRefusedWithTheirMessage) {
    using W = test_support::GgufWriter;
    struct Case {
        const char * what;
        void (*change)(SmallModel &);
        const char * message;
    } cases[] = {
        {"d_input 512 for 80 x 7", [](SmallModel & s) { s.num_mels = 80, s.d_input = 512; },
         "d_input (512) must equal num_mels (80) × lfr_m (7) = 560"},
        {"even kernel", [](SmallModel & s) { s.kernel = 10; }, "encoder hparams invalid"},
        {"one block", [](SmallModel & s) { s.n_blocks = 1; }, "encoder hparams invalid"},
        {"heads", [](SmallModel & s) { s.heads = 5; }, "d_model (32) not divisible by n_heads (5)"},
        {"dither missing", [](SmallModel & s) { s.omit_keys = {"stt.frontend.dither"}; },
         "required KV \"stt.frontend.dither\" missing"},
        {"special row past the table",
         [](SmallModel & s) { s.edit = [](W & w) { w.set_u32("stt.sensevoice.special.woitn", 16); }; },
         "stt.sensevoice.special.woitn\" = 16 is outside [0, 15]"},
        {"window past 65536 samples", [](SmallModel & s) { s.win = 65537; }, "stt.frontend.win_length"},
        {"layers beyond the tensors",
         [](SmallModel & s) { s.edit = [](W & w) { w.set_u32("stt.sensevoice.encoder.n_blocks", 1000); }; },
         "encoder layers but the file holds only"},
        {"attention",
         [](SmallModel & s) {
             // The edit works on the GGUF writer, which lets a key disagree with what the spec
             // would have written.
             s.edit = [](W & w) { w.set_str("stt.sensevoice.encoder.attention_type", "x"); };
         },
         "unsupported attention type \"x\""},
        {"fbank style",
         [](SmallModel & s) { s.edit = [](W & w) { w.set_str("stt.frontend.fbank_style", "x"); }; },
         "unsupported fbank_style \"x\""},
        {"missing tensor", [](SmallModel & s) { s.tp_blocks = 3; }, "enc.tp_encoders.2.norm_attn.weight"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        SmallModel spec;
        c.change(spec);
        // Comparing with a std::string compares characters; two char pointers would compare
        // addresses. This row needs its own setup because tp_blocks = 3 alone would announce and
        // write three layers. With two written, indices 0 and 1 exist and the first tensor missed
        // is index 2.
        if (c.what == std::string("missing tensor")) {
            // Three tp layers announced, two written.
            spec.tp_blocks = 2;
            spec.edit = [](W & w) { w.set_u32("stt.sensevoice.encoder.tp_blocks", 3); };
        }
        // Declared before the model, so it is listening during the load and is destroyed after the
        // model has been freed.
        LogLines log;
        Loaded m;
        load(spec, m);
        EXPECT_EQ(m.status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(m.model, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

} // namespace
} // namespace sensevoice_test
