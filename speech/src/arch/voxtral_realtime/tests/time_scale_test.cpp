// The session: its caches, the flash switches, and the delay-conditioned scales computed once per delay.

#include "scoped_env.h"
#include "support.h"

#include <gtest/gtest.h>

namespace vr_test {
namespace {

using murmex_test::ScopedEnv;

// The count goes 1, 1, 2, 3: repeating a delay is free, but the session holds one set of scales,
// so going back to 6 after 30 computes again.
TEST(VoxtralRealtimeSession, ScalesAreComputedOncePerDelay) {
    Model m = load(model_path());
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    vr::Session & vs = inner(s);
    ASSERT_EQ(vr::apply_ada_time_scale(vs, inner(m), 6), MURMEX_STATUS_OK);
    ASSERT_EQ(vr::apply_ada_time_scale(vs, inner(m), 6), MURMEX_STATUS_OK);
    EXPECT_EQ(vs.ada_computations, 1);
    // Copied to the host now, because the next change of delay frees this tensor.
    std::vector<float> six(static_cast<size_t>(ggml_nelements(vs.ada_scale_all)));
    ggml_backend_tensor_get(vs.ada_scale_all, six.data(), 0, six.size() * sizeof(float));
    ASSERT_EQ(vr::apply_ada_time_scale(vs, inner(m), 30), MURMEX_STATUS_OK);
    ASSERT_EQ(vr::apply_ada_time_scale(vs, inner(m), 6), MURMEX_STATUS_OK);
    EXPECT_EQ(vs.ada_computations, 3);
    std::vector<float> again(six.size());
    // Reads through the session again, since the scales now live in a new tensor. They must equal
    // the first set bit for bit.
    ggml_backend_tensor_get(vs.ada_scale_all, again.data(), 0, again.size() * sizeof(float));
    EXPECT_EQ(six, again);
}

TEST(VoxtralRealtimeSession, DelayZeroEmbedsCosinesOfOneThenZeroSines) {
    const std::vector<float> inv_freq = {1.0f, 0.5f, 0.25f};
    EXPECT_EQ(vr::time_embedding(inv_freq, 0, 6), (std::vector<float>{1, 1, 1, 0, 0, 0}));
    const std::vector<float> two = vr::time_embedding(inv_freq, 2, 6);
    // Cosines fill the first half and sines the second, so index 4 is the sine for frequency 0.5:
    // sin(2 * 0.5).
    EXPECT_FLOAT_EQ(two[0], std::cos(2.0f));
    EXPECT_FLOAT_EQ(two[4], std::sin(1.0f));
}

TEST(VoxtralRealtimeSession, CacheTypeAndFlashSwitches) {
    Model m = load(model_path());
    ASSERT_NE(m, nullptr);
    // Types 0 and 2 both give an F16 cache; only 1 gives F32.
    for (const auto & [kv_type, type] : {std::pair{0, GGML_TYPE_F16}, {1, GGML_TYPE_F32}, {2, GGML_TYPE_F16}}) {
        Session s = open_session(m.get(), kv_type);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(inner(s).kv.k->type, type) << kv_type;
        EXPECT_EQ(inner(s).kv.capacity, 2048);
    }
    {
        ScopedEnv off("MURMEX_NO_FLASH", "1");
        Session s = open_session(m.get());
        EXPECT_FALSE(inner(s).enc_flash || inner(s).dec_flash);
        // MURMEX_NO_FLASH is still set at this point, so the check shows that forcing wins over
        // switching off.
        ScopedEnv on("MURMEX_FORCE_FLASH", "1");
        Session forced = open_session(m.get());
        EXPECT_TRUE(inner(forced).enc_flash && inner(forced).dec_flash);
    }
}

} // namespace
} // namespace vr_test
