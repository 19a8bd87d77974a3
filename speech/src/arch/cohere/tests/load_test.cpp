// Loading a Cohere model: the tokenizer's ties to the file, the frontend tables, the load-time folds and
// the session's flash flags.

#include "log_capture.h"
#include "scoped_env.h"
#include "session_support.h"
#include "small_model.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace cohere_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

// Writes small models to temporary files, loads them and checks the defaults, the refusals, the
// folded weights and the flash flags. A ModelFile owns its file on disk: the constructor writes
// it, the destructor removes it, and copying is deleted because two owners would remove one path.
// It must therefore live as long as a load may still read the path. Refusals go through
// load_status, which keeps just the status; the other tests hold a Model and look inside it. The
// fold test compares a loaded model with the raw tensors of the same file.
class ModelFile {
public:
    explicit ModelFile(const SmallModel & m) {
        // The process id keeps test processes running side by side apart, the counter the files
        // within one process, as in cohere_load_812_0.gguf.
        path_ = (std::filesystem::temp_directory_path() /
                 ("cohere_load_" + std::to_string(getpid()) + "_" + std::to_string(counter_++) + ".gguf"))
                    .string();
        std::string why;
        // An ASSERT would not compile in a constructor, so a failed write is recorded and the test
        // goes on to the load.
        EXPECT_TRUE(m.write(path_, why)) << why;
    }
    ~ModelFile() { std::filesystem::remove(path_); }
    ModelFile(const ModelFile &) = delete;
    ModelFile & operator=(const ModelFile &) = delete;
    const std::string & path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
};

// The model is freed before the return, while the file still exists, since file is destroyed at
// the end of the scope.
murmex_status load_status(const SmallModel & m) {
    const ModelFile file(m);
    murmex_model * model = nullptr;
    const murmex_status s = murmex_model_load_file(file.path().c_str(), nullptr, &model);
    murmex_model_free(model);
    return s;
}

// The load checks the end token and the number of pieces, so the tokenizer is switched on here;
// the tests then change one thing at a time.
SmallModel loadable() {
    SmallModel m;
    m.with_tokenizer = true;
    return m;
}

TEST(CohereLoad, SmallModelLoadsWithItsDefaults) {
    const ModelFile file(loadable());
    const Model model = load(file.path());
    ASSERT_TRUE(model);
    const ch::CohereModel & m = inner(model);
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_EQ(m.hparams.vocab_size, 24);
    EXPECT_EQ(m.hparams.eos_id, 11);
    EXPECT_EQ(m.capabilities.native_sample_rate, 16000);
    // At the 80 ms per encoder frame checked below, 400000 ms are 5000 encoder frames.
    EXPECT_EQ(m.capabilities.max_audio_ms, 400000);
    EXPECT_EQ(m.capabilities.supports_translate, 0);
    EXPECT_EQ(m.features, MURMEX_FEATURE_ASR_RESERVED);
    EXPECT_DOUBLE_EQ(m.frame_ms, 80.0);
    ASSERT_TRUE(m.frontend);
    // Binding leaves this handle null, so a value here shows that the load has folded the batch
    // norm.
    EXPECT_NE(m.tensors.encoder.layers[0].bn_scale, nullptr);
}

TEST(CohereLoad, RefusedFilesNameTheirFault) {
    struct Case {
        const char * what;
        std::function<void(SmallModel &)> change;
        const char * message;
    };
    // Each case breaks one thing in a model that otherwise loads. An end token of 30 lies past the
    // 24 pieces.
    const Case cases[] = {
        {"no end token", [](SmallModel & m) { m.eos = -1; },
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        {"end token past the vocabulary", [](SmallModel & m) { m.eos = 30; }, "outside the vocabulary"},
        {"tokenizer beside the embedding",
         [](SmallModel & m) {
             // The width stays 16 and just the row count is off by one, so the check against the
             // tokenizer is what must catch it.
             m.reshaped = "dec.embed.token.weight";
             m.reshaped_ne = {16, 25};
         },
         "cohere: dec.embed.token.weight has 25 rows, the tokenizer 24 pieces"},
        {"frontend window of another length",
         [](SmallModel & m) {
             m.edit = [](test_support::GgufWriter & w) {
                 w.add_tensor("frontend.window", GGML_TYPE_F32, {399}, std::vector<float>(399, 1.0f));
             };
         },
         "frontend.window"},
    };
    for (const Case & c : cases) {
        SmallModel m = loadable();
        c.change(m);
        // A fresh capture per case, opened before the load, so that a message from an earlier case
        // cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(load_status(m), MURMEX_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, c.message)) << c.what;
    }
    // The counterpart of the last case: the same tensor with 400 values loads, so the refusal was
    // for its length and not for its presence.
    SmallModel tables = loadable();
    tables.edit = [](test_support::GgufWriter & w) {
        w.add_tensor("frontend.window", GGML_TYPE_F32, {400}, std::vector<float>(400, 1.0f));
    };
    EXPECT_EQ(load_status(tables), MURMEX_STATUS_OK);
}

// Reads F32 values straight from host memory, so ctx must have been opened with its data. A
// missing tensor gives an empty vector.
std::vector<float> file_tensor(ggml_context * ctx, const std::string & name) {
    const ggml_tensor * t = ggml_get_tensor(ctx, name.c_str());
    if (t == nullptr) {
        return {};
    }
    const auto * p = static_cast<const float *>(t->data);
    return {p, p + ggml_nelements(t)};
}

// Copies through the backend, because a loaded weight may lie in memory the host cannot read
// directly. The tensor must be F32.
std::vector<float> device_tensor(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// The query bias moves into both position biases and the batch norm becomes one scale and shift, on
// freshly read weights at every load.
TEST(CohereLoad, QueryBiasAndBatchNormAreFoldedAtEveryLoad) {
    ggml_context * ctx = nullptr;
    // The false is no_alloc: the tensor data is read into ctx, where file_tensor needs it.
    gguf_init_params params{false, &ctx};
    gguf_context * gguf = gguf_init_from_file(golden("cohere.gguf").c_str(), params);
    ASSERT_NE(gguf, nullptr);
    // The second round would show a fold that changed its source. With u 1 and q 0.5 both loads
    // must give 1.5; folding twice would give 2.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        LogCapture log;
        const Model model = load(golden("cohere.gguf"));
        ASSERT_TRUE(model);
        EXPECT_TRUE(
            log.contains(MURMEX_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));
        const auto & blocks = inner(model).tensors.encoder.layers;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const std::string p = "enc.blocks." + std::to_string(i) + ".";
            // The bias now sits in both position biases, so a handle left here would let it be
            // added a second time.
            EXPECT_EQ(blocks[i].q_b, nullptr);
            const std::vector<float> q = file_tensor(ctx, p + "attn.linear_q.bias");
            const std::vector<float> u = file_tensor(ctx, p + "attn.pos_bias_u");
            const std::vector<float> v = file_tensor(ctx, p + "attn.pos_bias_v");
            const std::vector<float> fused_u = device_tensor(blocks[i].pos_bias_u);
            const std::vector<float> fused_v = device_tensor(blocks[i].pos_bias_v);
            // This also catches a bias missing from the file, whose empty vector would make the
            // loop below check nothing.
            ASSERT_EQ(fused_u.size(), q.size());
            for (size_t c = 0; c < q.size(); ++c) {
                EXPECT_FLOAT_EQ(fused_u[c], u[c] + q[c]);
                EXPECT_FLOAT_EQ(fused_v[c], v[c] + q[c]);
            }
            const std::vector<float> w = file_tensor(ctx, p + "conv.bn.weight");
            const std::vector<float> b = file_tensor(ctx, p + "conv.bn.bias");
            const std::vector<float> mean = file_tensor(ctx, p + "conv.bn.running_mean");
            const std::vector<float> var = file_tensor(ctx, p + "conv.bn.running_var");
            const std::vector<float> scale = device_tensor(blocks[i].bn_scale);
            const std::vector<float> shift = device_tensor(blocks[i].bn_shift);
            for (size_t c = 0; c < w.size(); ++c) {
                // Normalising, (x - mean) / sqrt(var + eps) * w + b, is the same as x * s + (b -
                // mean * s). With w 2, var 4, mean 3 and b 1, s is about 1 and the shift about -2.
                const float s = w[c] / std::sqrt(var[c] + 1e-5f);
                EXPECT_FLOAT_EQ(scale[c], s);
                EXPECT_FLOAT_EQ(shift[c], b[c] - mean[c] * s);
            }
        }
    }
    gguf_free(gguf);
    ggml_free(ctx);
}

TEST(CohereLoad, FlashFlagsOfASession) {
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    struct Case {
        const char * no_flash;
        const char * force_flash;
        bool flash;
    };
    // With both variables set, forcing wins.
    for (const Case & c : {Case{nullptr, nullptr, true}, Case{"1", nullptr, false}, Case{nullptr, "1", true},
                           Case{"1", "1", true}}) {
        // The variables must be in place before the session opens, and they stay set until the end
        // of the round.
        const ScopedEnv no("MURMEX_NO_FLASH", c.no_flash);
        const ScopedEnv force("MURMEX_FORCE_FLASH", c.force_flash);
        const Session s = open_session(model.get(), 0, 0);
        ASSERT_TRUE(s);
        EXPECT_EQ(inner(s).flash_encoder, c.flash);
        EXPECT_EQ(inner(s).flash_decoder, c.flash);
        EXPECT_EQ(inner(s).kv.batch, 1);
    }
    // A session of another family's model is refused.
    murmex_session * other = nullptr;
    // A plain base object, not a CohereModel, so init_context has to notice this before it uses
    // any Cohere member.
    murmex_model plain;
    EXPECT_EQ(ch::init_context(&plain, nullptr, &other), MURMEX_STATUS_INVALID_ARGUMENT);
}

} // namespace
} // namespace cohere_test
