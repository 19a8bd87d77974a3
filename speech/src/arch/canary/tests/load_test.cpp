// Loading the converted model files through the library's entry points, and the sessions they open.

#include "arch/canary/model.h"
#include "core/gguf_file.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace canary_test {
namespace {

std::string golden(const char * name) {
    return std::string(CANARY_GOLDEN_DIR) + "/" + name;
}

// Takes the two steps a test wants to see apart: opening the GGUF file, then handing it to the
// canary loader, with status keeping the result of the last step that ran. The file object is
// local to the constructor, so it is gone before a test uses the model. Copying is deleted because
// the destructor frees the model, and two copies would free it twice.
struct Loaded {
    explicit Loaded(const char * name) {
        murmex::GgufFile file;
        status = murmex::GgufFile::open(file, golden(name).c_str());
        if (status == MURMEX_STATUS_OK) {
            murmex_model_load_params params{};
            murmex_model_load_params_init(&params);
            status = murmex::canary::load_model(file, params, &model);
        }
    }
    ~Loaded() { murmex_model_free(model); }
    Loaded(const Loaded &) = delete;
    Loaded & operator=(const Loaded &) = delete;
    murmex_model * model = nullptr;
    murmex_status status = MURMEX_STATUS_OK;
};

TEST(CanaryLoad, ConvertedFilesLoadAndAdvertiseTranslationAndThePrefix) {
    for (const char * name : {"canary_single.gguf", "canary_joined.gguf"}) {
        SCOPED_TRACE(name);
        const Loaded m(name);
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        EXPECT_STREQ(murmex_model_arch_string(m.model), "canary");
        murmex_capabilities caps{};
        caps.struct_size = sizeof caps;
        ASSERT_EQ(murmex_model_get_capabilities(m.model, &caps), MURMEX_STATUS_OK);
        EXPECT_EQ(caps.native_sample_rate, 16000);
        // 5000 encoder frames of 8 hops of 10 ms.
        EXPECT_EQ(caps.max_audio_ms, 400000);
        EXPECT_EQ(caps.supports_streaming, 0);
        // Both are canary2 files with a prefix tokenizer: one model, or per-language tables.
        EXPECT_EQ(caps.supports_translate, 1);
        EXPECT_TRUE(m.model->has_feature(MURMEX_FEATURE_PNC));
        EXPECT_TRUE(m.model->has_feature(MURMEX_FEATURE_TRANSCRIPT_PREFIX));
        const auto * cm = static_cast<const murmex::canary::CanaryModel *>(m.model);
        EXPECT_DOUBLE_EQ(cm->frame_ms, 80.0);
        // An ASSERT, because the read below goes through this pointer.
        ASSERT_NE(cm->tensors.encoder.layers[1].bn_scale, nullptr);
        std::vector<float> scale(static_cast<size_t>(cm->hparams.enc_d_model));
        // The copy goes through the backend, since a tensor's data need not be in host memory. The
        // vector starts as zeros, so a scale that was never filled fails the check below.
        ggml_backend_tensor_get(cm->tensors.encoder.layers[1].bn_scale, scale.data(), 0,
                                scale.size() * sizeof(float));
        EXPECT_NE(scale[0], 0.0f);
    }
    // The temporary lives until the end of the full expression, so the string is compared before
    // its model is freed.
    EXPECT_STREQ(murmex_model_variant_string(Loaded("canary_single.gguf").model), "canary-small");
    murmex_model * model = nullptr;
    // This road takes a path and null parameters and is not told the architecture, unlike Loaded.
    // The model has no owner here and is freed by hand.
    ASSERT_EQ(murmex_model_load_file(golden("canary_single.gguf").c_str(), nullptr, &model),
              MURMEX_STATUS_OK);
    EXPECT_STREQ(murmex_model_arch_string(model), "canary");
    murmex_model_free(model);
}

TEST(CanaryLoad, SessionsTakeTheirSettingsAndTheFlashSwitches) {
    const Loaded m("canary_single.gguf");
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    struct Case {
        const char * no_flash;
        const char * force_flash;
        bool flash;
    };
    // Flash is on by default, MURMEX_NO_FLASH alone turns it off, and MURMEX_FORCE_FLASH wins when
    // both are set.
    for (const Case & c : {Case{nullptr, nullptr, true}, Case{"1", nullptr, false}, Case{"1", "1", true}}) {
        // Both variables are set before init_context, because the session stores the flash choice
        // in its own fields.
        murmex_test::ScopedEnv no("MURMEX_NO_FLASH", c.no_flash);
        murmex_test::ScopedEnv force("MURMEX_FORCE_FLASH", c.force_flash);
        murmex_session_params p{};
        murmex_session_params_init(&p);
        p.n_ctx = 64;
        p.kv_type = 1;
        murmex_session * session = nullptr;
        ASSERT_EQ(murmex::canary::init_context(m.model, &p, &session), MURMEX_STATUS_OK);
        const auto * s = static_cast<const murmex::canary::CanarySession *>(session);
        EXPECT_EQ(s->n_ctx, 64);
        EXPECT_EQ(s->kv_type, 1);
        EXPECT_EQ(s->decoder_flash, c.flash);
        EXPECT_EQ(s->encoder_flash, c.flash);
        // The checks above are EXPECTs, so a failed one still reaches this call and the session is
        // freed before its model.
        murmex_session_free(session);
    }
}

} // namespace
} // namespace canary_test
