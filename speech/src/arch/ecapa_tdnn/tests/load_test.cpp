// Loading ECAPA-TDNN files: the geometry checks, the label keys, the weight types.

#include "arch/ecapa_tdnn/model.h"
#include "fixtures.h"
#include "log_capture.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <functional>

namespace ecapa_test {
namespace {

using murmex::ecapa_tdnn::Model;

// Checks what a caller sees after loading: the role, the labels and the derived weight. Opening a
// recognition session must be refused with the role status, in line with the empty recognition
// slots of the family's ops table.
TEST(EcapaLoad, TheSmallModelServesLanguageIdentificationOnly) {
    SmallModel small;
    ModelPtr model = load_small(small);
    ASSERT_NE(model, nullptr);
    const auto & m = *static_cast<const Model *>(model.get());
    EXPECT_EQ(m.roles, static_cast<uint32_t>(MURMEX_ROLE_LANGID));
    EXPECT_EQ(m.variant, "lang-id-voxlingua107-ecapa");
    EXPECT_EQ(m.labels.codes, small.codes);
    EXPECT_EQ(murmex::LabelTable::find(m.labels, "cmn"), 4);
    EXPECT_EQ(m.geometry.K(), 128) << "5 taps x 24 mels rounded up to 32";
    EXPECT_EQ(m.weights.block0_im2col->ne[0], 128);
    murmex_session * asr = nullptr;
    EXPECT_EQ(murmex_session_init(model.get(), nullptr, &asr), MURMEX_STATUS_ROLE_NOT_SERVED);
}

// The stored weight has taps outermost, then channels, then mels; the derived one has a row per
// channel with its taps in sequence. For channel 17, tap 2, mel 23, derived index 17 * 128 + 48 +
// 23 = 2247 must equal source index (2 * 32 + 17) * 24 + 23 = 1967.
TEST(EcapaLoad, TheDerivedFirstWeightHoldsEveryTapOfAChannelInOneRow) {
    SmallModel small;
    ModelPtr model = load_small(small);
    ASSERT_NE(model, nullptr);
    const auto & w = static_cast<const Model *>(model.get())->weights;
    std::vector<float> source(static_cast<size_t>(ggml_nelements(w.block0.weight)));
    std::vector<float> derived(static_cast<size_t>(ggml_nelements(w.block0_im2col)));
    // Both reads count four bytes per element, so the two tensors have to be F32 here.
    ggml_backend_tensor_get(w.block0.weight, source.data(), 0, source.size() * 4);
    ggml_backend_tensor_get(w.block0_im2col, derived.data(), 0, derived.size() * 4);
    const size_t mels = 24, C = 32, K = 128;
    // First, inner and last channels with the first and last mel are enough to expose a wrong
    // stride or swapped axes.
    for (size_t c : {size_t{0}, size_t{17}, size_t{31}}) {
        for (size_t t = 0; t < 5; ++t) {
            for (size_t m : {size_t{0}, size_t{23}}) {
                EXPECT_EQ(derived[c * K + t * mels + m], source[(t * C + c) * mels + m]);
            }
        }
        // Slots 120 to 127 are the rounding up to 32. mel_im2col leaves zeros at the same places,
        // so the padding adds nothing to the product.
        for (size_t k = 120; k < K; ++k) {
            EXPECT_EQ(derived[c * K + k], 0.0f);
        }
    }
}

// One broken file: a label for the trace, the change made to a good model before it is written,
// and the text expected in the error log.
struct Fault {
    const char * what;
    std::function<void(SmallModel &)> change;
    const char * message;
};

TEST(EcapaLoad, GeometryAndLabelFaultsAreRefusedWithTheirMessage) {
    // Returns a change that installs an edit hook, which overrides one key when the file is
    // written. The hook copies only the pointers, so key and value must outlive the load, as
    // string literals do.
    const auto set_str = [](const char * key, const char * value) {
        return [=](SmallModel & m) { m.edit = [=](test_support::GgufWriter & w) { w.set_str(key, value); }; };
    };
    const auto set_u32 = [](const char * key, uint32_t value) {
        return [=](SmallModel & m) { m.edit = [=](test_support::GgufWriter & w) { w.set_u32(key, value); }; };
    };
    // Each row breaks one rule, with further fields changed only to let that rule be reached. The
    // Q8_0 row uses 32 mels because that type stores blocks of 32 values and a row of 24 could not
    // be written. The huge dilation shows why the padding is computed in 64 bits: 2000000000 * 2
    // overflows int32_t before the halving.
    const std::vector<Fault> faults = {
        {"hann window", set_str("stt.frontend.window", "hann_periodic"),
         "ecapa_tdnn: unsupported front end (window=hann_periodic pad_mode=constant normalize=sentence_mean)"},
        {"8 kHz", set_u32("stt.frontend.sample_rate", 8000),
         "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
        {"window longer than the FFT", set_u32("stt.frontend.win_length", 401),
         "ecapa_tdnn: frontend win_length (401) > n_fft (400)"},
        {"zero hop", set_u32("stt.frontend.hop_length", 0),
         "frontend dimensions must be positive (n_fft=400 hop_length=0 win_length=400 num_mels=24)"},
        {"missing key", [](SmallModel & m) { m.omit_keys = {"stt.ecapa_tdnn.asp_eps"}; },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.asp_eps\" missing or wrong type"},
        {"array of four", [](SmallModel & m) {
             // Per-stage arrays need one entry for each of the five stages, so four valid integers
             // must still be refused.
             m.edit = [](test_support::GgufWriter & w) {
                 const int32_t four[] = {1, 2, 3, 4};
                 w.set_array("stt.ecapa_tdnn.dilations", std::span<const int32_t>(four));
             };
         },
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.dilations\" has 4 entries, expected 5"},
        {"even kernel", [](SmallModel & m) { m.kernels[2] = 4; },
         "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        {"MFA kernel", [](SmallModel & m) { m.kernels[4] = 3; }, "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        {"huge dilation", [](SmallModel & m) { m.dilations[1] = 2000000000; },
         "ecapa_tdnn: stage 1 reflect padding 2000000000 exceeds 65536"},
        {"block width", [](SmallModel & m) { m.channels[2] = 40; },
         "ecapa_tdnn: channels[2] = 40 differs from channels[0] = 32"},
        {"MFA width", [](SmallModel & m) { m.channels[4] = 64; },
         "ecapa_tdnn: MFA channels 64 must equal 3 x block channels 32"},
        {"scale 4", set_u32("stt.ecapa_tdnn.res2net_scale", 4),
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 32)"},
        {"aliases as integers", [](SmallModel & m) {
             // The string aliases are cleared first, so that the key is present solely as an
             // integer array.
             m.aliases.clear();
             m.edit = [](test_support::GgufWriter & w) {
                 const int32_t one[] = {1};
                 w.set_array("stt.langid.labels.aliases", std::span<const int32_t>(one));
             };
         },
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"no names", [](SmallModel & m) { m.omit_keys = {"stt.langid.labels.names"}; },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"bad alias", [](SmallModel & m) { m.aliases = {"en=en"}; },
         "ecapa_tdnn: label table: alias collides with a code or another alias 'en=en'"},
        {"Q8_0 first convolution", [](SmallModel & m) { m.block0_type = GGML_TYPE_Q8_0; m.n_mels = 32; },
         "blk.0.conv.weight"},
        {"classifier for another label count", [](SmallModel & m) { m.out_labels = 6; },
         "cls.out.weight"},
    };
    // Every fault starts from a fresh model, so changes never add up. The capture is opened before
    // the load in order to see its messages, and status starts as OK so that a load which never
    // sets it is noticed.
    for (const Fault & f : faults) {
        SCOPED_TRACE(f.what);
        SmallModel small;
        f.change(small);
        murmex_test::LogCapture log;
        murmex_status status = MURMEX_STATUS_OK;
        EXPECT_EQ(load_small(small, &status), nullptr);
        EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, f.message));
    }
}

// Positive counterpart to the fault table: block widths of 64 with 192 = 3 * 64 for aggregation
// meet the width rules. Without aliases the label index holds five entries.
TEST(EcapaLoad, TheLargeRecipeGeometryAndAFileWithoutAliasesPass) {
    SmallModel small;
    small.aliases.clear();
    small.n_mels = 8;
    small.channels[0] = small.channels[1] = small.channels[2] = small.channels[3] = 64;
    small.channels[4] = 192;
    ModelPtr model = load_small(small);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(static_cast<const Model *>(model.get())->labels.index.size(), 5u);
}

// Covers both sides of the widening: Q8_0 matrices must end up as F16 and Q4_0 ones must keep
// their type.
TEST(EcapaLoad, Q8_0WeightsAreWidenedToF16AndQ4_0KeptAsTheyAre) {
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        SmallModel small;
        small.matrix_type = type;
        murmex_test::LogCapture log;
        ModelPtr model = load_small(small);
        ASSERT_NE(model, nullptr);
        const auto & w = static_cast<const Model *>(model.get())->weights;
        EXPECT_EQ(w.blocks[0].tdnn1.weight->type, type == GGML_TYPE_Q8_0 ? GGML_TYPE_F16 : GGML_TYPE_Q4_0);
        EXPECT_EQ(w.fc_weight->type, type == GGML_TYPE_Q8_0 ? GGML_TYPE_F16 : GGML_TYPE_Q4_0);
        // Comparing with the type condition also demands that the message is absent for Q4_0.
        EXPECT_EQ(log.contains(MURMEX_LOG_INFO, "ecapa_tdnn: 16 Q8_0 weights widened to F16 at load"),
                  type == GGML_TYPE_Q8_0);
        SessionPtr session = open_session(model.get());
        const std::vector<float> samples = clip_samples(1.0, 1);
        // One second at 16 kHz is exactly 16000 samples. The run shows that the graph accepts the
        // resulting weight types, not only that they load.
        EXPECT_EQ(murmex_langid_run(session.get(), samples.data(), 16000, nullptr), 0);
    }
}

} // namespace
} // namespace ecapa_test
