/*
 * Checks which tensors bind_tensor accepts or refuses, and how environment variables turn into
 * on/off choices. The fixture builds three named tensors and captures the log, so a refusal is
 * judged both by its null result and by its single error line. The switch tests mix ScopedEnv with
 * direct setenv and unsetenv calls, so an expectation depends on the state the lines before it
 * left, and their order matters.
 */
#include <gtest/gtest.h>

#include "core/bind_tensor.h"
#include "core/env.h"
#include "log_capture.h"
#include "scoped_env.h"

#include <memory>
#include <string>
#include <vector>

namespace {

struct ContextFree {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};

class BindTensor : public ::testing::Test {
protected:
    void SetUp() override {
        // The last field is no_alloc: the context holds only tensor headers, which is enough
        // because these tests compare names, types and shapes.
        ggml_init_params params{16 * ggml_tensor_overhead(), nullptr, true};
        ctx.reset(ggml_init(params));
        ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 512, 80), "w");
        ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 512), "b");
        ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 8), "h");
    }
    // The vectors are taken by value so that tests can pass brace lists; their storage lives until
    // the call returns. "fam" is the prefix expected in the messages.
    ggml_tensor * bind(const char * name, std::vector<ggml_type> types, std::vector<int64_t> ne) {
        return murmex::bind_tensor(ctx.get(), name, types.data(), types.size(), ne.data(), ne.size(), "fam");
    }
    std::unique_ptr<ggml_context, ContextFree> ctx;
    murmex_test::LogCapture log;
};

}  // namespace

TEST_F(BindTensor, AcceptsMatchingShapesAndTypes) {
    EXPECT_NE(bind("w", {GGML_TYPE_F32}, {512, 80}), nullptr);
    // A one-dimensional ggml tensor has ne = {512, 1, 1, 1}, so spelling out the trailing ones
    // must match as well.
    EXPECT_NE(bind("b", {GGML_TYPE_F32}, {512, 1, 1, 1}), nullptr);
    EXPECT_NE(bind("h", {GGML_TYPE_F32, GGML_TYPE_F16}, {8}), nullptr);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(BindTensor, EachFaultHasItsMessage) {
    struct Row {
        const char * name;
        std::vector<ggml_type> types;
        std::vector<int64_t> ne;
        // Looked for as a substring, so a row may give just the part of the line that it is about.
        const char * message;
    };
    // "w" is 512 x 80. Asking for {512, 81} fails on ne[1]; asking for {512} fits the first
    // dimension and is refused because the 80 is left over. Sizes 0 and 5 lie outside ggml's one
    // to four dimensions.
    const std::vector<Row> rows = {
        {"missing", {GGML_TYPE_F32}, {1}, "fam: missing tensor \"missing\""},
        {"h", {GGML_TYPE_F32}, {8}, "fam: tensor \"h\" type mismatch: expected one of {f32}, got f16"},
        {"h", {GGML_TYPE_F32, GGML_TYPE_Q8_0}, {8}, "expected one of {f32,q8_0}, got f16"},
        {"w", {GGML_TYPE_F32}, {512, 80, 1, 1, 1}, "fam: bad expected_ne size 5 for \"w\""},
        {"w", {GGML_TYPE_F32}, {}, "fam: bad expected_ne size 0 for \"w\""},
        {"w", {GGML_TYPE_F32}, {512, 81}, "fam: tensor \"w\" shape mismatch: expected ne[1]=81, got 80"},
        {"w", {GGML_TYPE_F32}, {512}, "fam: tensor \"w\" has unexpected non-1 ne[1]=80 (rank too high)"},
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.message);
        // Without this the count below would include the lines of earlier rows.
        log.lines.clear();
        EXPECT_EQ(bind(row.name, row.types, row.ne), nullptr);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, MURMEX_LOG_ERROR);
        EXPECT_NE(log.lines[0].second.find(row.message), std::string::npos) << log.lines[0].second;
    }
}

TEST(EnvSwitches, ValuesStartingWithZeroAreOff) {
    // The first character decides: "0x" is off, while the word "false" is on.
    const std::vector<std::pair<const char *, bool>> rows = {
        {nullptr, false}, {"", false}, {"0", false}, {"00", false}, {"0x", false},
        {"1", true},      {"yes", true}, {"false", true},
    };
    for (const auto & [value, on] : rows) {
        murmex_test::ScopedEnv env("MURMEX_TEST_SWITCH", value);
        EXPECT_EQ(murmex::env_flag("MURMEX_TEST_SWITCH"), on) << (value != nullptr ? value : "(unset)");
    }
    murmex_test::ScopedEnv empty("MURMEX_TEST_SWITCH", "");
    EXPECT_EQ(murmex::getenv_nonempty("MURMEX_TEST_SWITCH"), nullptr);
}

TEST(EnvSwitches, OnOffPairs) {
    murmex_test::ScopedEnv on("MURMEX_CONV_DIRECT_DW", nullptr);
    murmex_test::ScopedEnv off("MURMEX_CONV_NO_DIRECT_DW", "1");
    EXPECT_FALSE(murmex::env_switch("MURMEX_CONV_DIRECT_DW", "MURMEX_CONV_NO_DIRECT_DW", true));
    setenv("MURMEX_CONV_DIRECT_DW", "1", 1);
    // Both variables are set here, and the on variable wins even against a default of false.
    EXPECT_TRUE(murmex::env_switch("MURMEX_CONV_DIRECT_DW", "MURMEX_CONV_NO_DIRECT_DW", false));
    unsetenv("MURMEX_CONV_DIRECT_DW");
    unsetenv("MURMEX_CONV_NO_DIRECT_DW");
    // With neither set, the third argument is the answer.
    EXPECT_TRUE(murmex::env_switch("MURMEX_CONV_DIRECT_DW", "MURMEX_CONV_NO_DIRECT_DW", true));
}

TEST(EnvSwitches, DirectPointwiseConvolution) {
    murmex_test::ScopedEnv direct("MURMEX_CONV_DIRECT_PW", nullptr);
    murmex_test::ScopedEnv no_direct("MURMEX_CONV_NO_DIRECT_PW", nullptr);
    // With both variables unset the device name decides, and a null name counts like the CPU.
    EXPECT_TRUE(murmex::use_direct_pw_conv("CPU"));
    EXPECT_TRUE(murmex::use_direct_pw_conv(nullptr));
    EXPECT_FALSE(murmex::use_direct_pw_conv("Vulkan0"));
    setenv("MURMEX_CONV_DIRECT_PW", "1", 1);
    EXPECT_TRUE(murmex::use_direct_pw_conv("Vulkan0"));
    unsetenv("MURMEX_CONV_DIRECT_PW");
    setenv("MURMEX_CONV_NO_DIRECT_PW", "1", 1);
    EXPECT_FALSE(murmex::use_direct_pw_conv("CPU"));
}

TEST(EnvSwitches, FlashAttention) {
    murmex_test::ScopedEnv no_flash("MURMEX_NO_FLASH", "0");
    murmex_test::ScopedEnv force("MURMEX_FORCE_FLASH", nullptr);
    bool first = true;
    bool second = false;
    // The flags are changed in place, so each later call starts from what the previous one left.
    murmex::apply_flash_env(first, second);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second) << "0 leaves the caller's defaults";
    setenv("MURMEX_NO_FLASH", "1", 1);
    murmex::apply_flash_env(first, second);
    EXPECT_FALSE(first);
    setenv("MURMEX_FORCE_FLASH", "1", 1);
    murmex::apply_flash_env(first, second);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second) << "force wins over no-flash";
}

TEST(EnvSwitches, FaultInjectionMatchesAnyNonEmptyValue) {
    murmex_test::ScopedEnv fault("MURMEX_TEST_DEV_INIT_THROW", "0");
    // Here "0" is a pattern and not an off value: it matches GPU0, which contains it, but not CPU.
    EXPECT_FALSE(murmex::fault_matches_device("MURMEX_TEST_DEV_INIT_THROW", "CPU"));
    EXPECT_TRUE(murmex::fault_matches_device("MURMEX_TEST_DEV_INIT_THROW", "GPU0"));
    // The star matches a null device name too.
    setenv("MURMEX_TEST_DEV_INIT_THROW", "*", 1);
    EXPECT_TRUE(murmex::fault_matches_device("MURMEX_TEST_DEV_INIT_THROW", "CPU"));
    EXPECT_TRUE(murmex::fault_matches_device("MURMEX_TEST_DEV_INIT_THROW", nullptr));
}
