// The binding's language identification on the real library.

#include "speech_binding/backends.h"
#include "speech_binding/langid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace sonvera::murmex_cpp {
namespace {

// A sine of amplitude 0.3 whose level follows a 4000-sample pattern: 2800 samples at full level,
// then 1200 at a tenth of it. Sample 2799 is scaled by 1.0, sample 2800 by 0.1, and sample 4000
// starts again at full level.
std::vector<float> tone(std::size_t n) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * (i % 4000 < 2800 ? 1.0f : 0.1f);
    return samples;
}

class BindingLangid : public ::testing::Test {
protected:
    // GoogleTest skips the test body when a fatal assertion fails here, so the tests can use the
    // model without checking it.
    void SetUp() override {
        ASSERT_TRUE(init_backends(cpu_backend_mask));
        LoadOptions options;
        options.backend = worker_protocol::BackendKind::Cpu;
        auto loaded = load_model(ECAPA_SMALL_MODEL, options);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        model = *loaded;
    }
    Model model;
};

TEST_F(BindingLangid, RanksEveryLabelOrTheAllowedOnes) {
    auto session = langid_session_init(model);
    ASSERT_TRUE(session) << session.error().to_string();
    const std::vector<float> samples = tone(32000);
    auto all = langid_run(*session, samples, std::nullopt);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->candidates.size(), 5u);
    // With no allowed list nothing is excluded, so the mass is compared exactly; the sum of
    // rounded floats below needs a tolerance.
    EXPECT_EQ(all->allowed_mass, 1.0f);
    float total = 0.0f;
    for (std::size_t i = 0; i < all->candidates.size(); ++i) {
        total += all->candidates[i].probability;
        // The first candidate has no predecessor: at i = 0 the unsigned i - 1 would wrap round.
        if (i > 0) {
            EXPECT_GE(all->candidates[i - 1].probability, all->candidates[i].probability);
        }
    }
    EXPECT_NEAR(total, 1.0f, 1e-5f);
    for (const LangIdCandidate & c : all->candidates) {
        if (c.code == "de") {
            EXPECT_EQ(c.name, "German");
        }
    }

    // The label asked for as "cmn" is expected back as "zh". Which of the two ranks first is left
    // open.
    auto two = langid_run(*session, samples, std::vector<std::string>{"de", "cmn"});
    ASSERT_TRUE(two) << two.error().to_string();
    ASSERT_EQ(two->candidates.size(), 2u);
    // The three labels left out hold some probability too, so the allowed ones add up to less than
    // 1.
    EXPECT_LT(two->allowed_mass, 1.0f);
    EXPECT_TRUE(two->candidates[0].code == "de" || two->candidates[0].code == "zh");
}

TEST_F(BindingLangid, RefusalsNameTheirCause) {
    auto session = langid_session_init(model);
    ASSERT_TRUE(session);
    const std::vector<float> samples = tone(16000);
    struct Case {
        std::optional<std::vector<std::string>> allowed;
        std::size_t n_samples;
        ErrorKind kind;
        const char * text;
    };
    // The NUL case passes its length, 3, because a string built from the bare literal would stop
    // at the NUL and hold just "e". No n_samples may exceed the 16000 samples in the buffer, as
    // the span's first() requires.
    const Case cases[] = {
        {std::vector<std::string>{}, 16000, ErrorKind::InvalidArgument,
         "invalid argument: allowed is empty; pass None for every label"},
        {std::vector<std::string>{""}, 16000, ErrorKind::Unsupported,
         "unsupported request: langid run: unsupported language (status 10)"},
        {std::vector<std::string>{std::string("e\0n", 3)}, 16000, ErrorKind::Nul, "nul byte found"},
        {std::nullopt, 7999, ErrorKind::InputTooShort, "input too short: langid run:"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        auto r = langid_run(*session, std::span(samples).first(c.n_samples), c.allowed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        // A search rather than equality, since the too-short text is just the beginning of its
        // message.
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    }
}

TEST_F(BindingLangid, AStreamOnTheModelMakesItBusy) {
    auto session = langid_session_init(model);
    ASSERT_TRUE(session);
    {
        // The guard's block ends before langid_run, so this thread does not hold the model's lock
        // during the call.
        std::lock_guard lock(model->lock);
        model->stream_active = true;
    }
    auto r = langid_run(*session, tone(16000), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Busy);
    EXPECT_EQ(r.error().to_string(),
              "model busy: a stream is active on this model; finish or drop it before langid run()");
    {
        std::lock_guard lock(model->lock);
        model->stream_active = false;
    }
    // The same session works once the flag is cleared, so a busy refusal leaves it usable.
    EXPECT_TRUE(langid_run(*session, tone(16000), std::nullopt));
}

TEST(BindingLangidRole, AModelWithoutTheRoleIsRefused) {
    ASSERT_TRUE(init_backends(cpu_backend_mask));
    // The identifier is the only model at hand; a null model handle stands for the wrong one.
    auto model = std::make_shared<ModelCore>(nullptr);
    auto session = langid_session_init(model);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "invalid argument: langid session init: invalid argument (status 1)");
}

} // namespace
} // namespace sonvera::murmex_cpp
