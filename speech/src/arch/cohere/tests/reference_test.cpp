// Runs of the converted small model on espeak-ng speech against transformers' class fed our features
// (cohere_reference.gguf), and the other compute roads against the plain one.

#include "arch/cohere/weights.h"
#include "core/dump.h"
#include "decoder_rows.h"
#include "gguf_edit.h"
#include "scoped_env.h"
#include "session_support.h"
#include "temp_dir.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace cohere_test {
namespace {

using murmex_test::ScopedEnv;

constexpr int steps = 30;

// Log-softmax rows of the decoder over `tokens` from position n_past, on the cache of the session's last
// run (its cross-attention part holds that run's encoder output).
std::vector<float> decoder_rows(ch::CohereSession & s, const ch::CohereModel & m,
                                const std::vector<int32_t> & tokens, int n_past) {
    if (!ch::reset_compute_context(s, 4 << 20)) {
        return {};
    }
    // A run releases its scheduler when it ends; the cache stays.
    if (murmex::ensure_scheduler(s, m.backends, 16384, "decoder rows: no scheduler") != MURMEX_STATUS_OK) {
        return {};
    }
    const auto g =
        ch::build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv, static_cast<int>(tokens.size()),
                                   n_past, s.kv.n_cross, false, s.flash_decoder);
    return murmex_test::decoder_graph_rows(s.sched, g, tokens, n_past);
}

std::vector<float> row(const std::vector<float> & all, size_t index, size_t width) {
    if (all.size() < (index + 1) * width) {
        return {};
    }
    return {all.begin() + static_cast<ptrdiff_t>(index * width),
            all.begin() + static_cast<ptrdiff_t>((index + 1) * width)};
}

std::vector<float> last_row(const std::vector<float> & all, size_t width) {
    return all.size() < width ? std::vector<float>{} : row(all, all.size() / width - 1, width);
}

// Greedy tokens count up to the first step whose reference top two are closer than 1e-3.
size_t decided_steps() {
    const std::vector<float> margins = reference().floats("margins");
    size_t n = 0;
    while (n < margins.size() && margins[n] >= 1e-3f) {
        ++n;
    }
    return std::min(n, reference().ints("tokens").size());
}

// The run's text must be the reference's greedy text up to the decided steps.
void expect_reference_tokens(const ch::CohereModel & m, murmex_session * s) {
    const std::vector<int32_t> all = reference().ints("tokens");
    const std::vector<int32_t> decided(all.begin(), all.begin() + static_cast<ptrdiff_t>(decided_steps()));
    const std::string expected = m.vocab.decode(decided.data(), static_cast<int32_t>(decided.size()));
    const std::string ours = murmex_raw_text(s);
    EXPECT_EQ(ours.substr(0, expected.size()), expected);
    EXPECT_GE(decided.size(), 3u) << "the reference decides too few steps to compare";
}

// Thirty steps without the end token fill the budget of a context of 40.
murmex_status expected_status() {
    return reference().ints("tokens").size() >= static_cast<size_t>(steps) ? MURMEX_STATUS_OUTPUT_TRUNCATED
                                                                           : MURMEX_STATUS_OK;
}

TEST(CohereReference, EncoderPromptPassAndStepsFollowTheClass) {
    ASSERT_TRUE(reference().ok());
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    const ch::CohereModel & m = inner(model);
    const std::vector<int32_t> prompt = reference().ints("prompt");
    std::vector<int32_t> ours;
    std::string missing;
    ASSERT_TRUE(ch::prompt_ids(m.vocab, nullptr, ours, missing));
    EXPECT_EQ(ours, prompt);

    const Session session = open_session(model.get(), 1, ch::prompt_length + steps);
    EXPECT_EQ(run(session, speech()), expected_status());
    ch::CohereSession & s = inner(session);
    EXPECT_FALSE(s.flash_encoder);
    EXPECT_FALSE(s.flash_decoder);
    // Our features as the reference was fed them (frame-major there).
    const std::vector<float> mel = reference().floats("mel");
    const size_t bands = 128;
    const size_t frames = mel.size() / bands;
    std::vector<float> band_major(mel.size());
    for (size_t t = 0; t < frames; ++t) {
        for (size_t b = 0; b < bands; ++b) {
            band_major[b * frames + t] = mel[t * bands + b];
        }
    }
    EXPECT_LT(relative_error(s.mel, band_major), 1e-6);
    EXPECT_LT(relative_error(s.encoder_host, reference().floats("enc_proj")), 1e-4);
    expect_reference_tokens(m, session.get());

    // Teacher-forced on the run's cache: the prompt pass, then three one-token steps.
    const std::vector<float> ref = reference().floats("logits");
    const std::vector<int32_t> tokens = reference().ints("tokens");
    const auto v = static_cast<size_t>(m.hparams.vocab_size);
    EXPECT_LT(relative_error(last_row(decoder_rows(s, m, prompt, 0), v), row(ref, 0, v)), 1e-4);
    for (size_t step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        const std::vector<float> r =
            decoder_rows(s, m, {tokens[step]}, ch::prompt_length + static_cast<int>(step));
        EXPECT_LT(relative_error(r, row(ref, step + 1, v)), 1e-4);
    }
}

// The product matrices in Q8_0 are kept repacked for the integer kernels and read only through products:
// the encoder output and the prompt pass stay within Q8_0's rounding of the transformers reference (the
// F32 file lands within 1e-4; a misread layout is O(1)).
TEST(CohereReference, QuantisedMatricesStayCloseToTheReference) {
    ASSERT_TRUE(reference().ok());
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    std::set<std::string> names;
    {
        const Model f32 = load(golden("cohere.gguf"));
        ASSERT_TRUE(f32);
        for (const ggml_tensor * t : ch::product_weights(inner(f32).tensors)) {
            names.insert(ggml_get_name(t));
        }
    }
    const murmex_test::TempDir dir;
    ASSERT_TRUE(murmex_test::write_q8_0_copy(golden("cohere.gguf"), dir.file("q8_0.gguf"), names));
    const Model model = load(dir.file("q8_0.gguf"));
    ASSERT_TRUE(model);
    const ch::CohereModel & m = inner(model);
    const ggml_tensor * encoder_matrix = m.tensors.encoder.layers[0].ff1_linear1_w;
    const ggml_tensor * decoder_matrix = m.tensors.dec_layers[0].cross_k_w;
    ASSERT_EQ(encoder_matrix->type, GGML_TYPE_Q8_0);
    ASSERT_EQ(decoder_matrix->type, GGML_TYPE_Q8_0);
    ASSERT_EQ(m.tensors.proj_w->type, GGML_TYPE_Q8_0);
    if (ggml_cpu_has_avx2() && ggml_cpu_has_f16c()) {
        EXPECT_STREQ(ggml_backend_buffer_name(encoder_matrix->buffer), "CPU_REPACK");
        EXPECT_STREQ(ggml_backend_buffer_name(decoder_matrix->buffer), "CPU_REPACK");
        EXPECT_STREQ(ggml_backend_buffer_name(m.tensors.proj_w->buffer), "CPU_REPACK");
    }
    const Session session = open_session(model.get(), 1, ch::prompt_length + steps);
    EXPECT_EQ(run(session, speech()), expected_status());
    ch::CohereSession & s = inner(session);
    const double encoder_error = relative_error(s.encoder_host, reference().floats("enc_proj"));
    const auto v = static_cast<size_t>(m.hparams.vocab_size);
    const double logits_error = relative_error(last_row(decoder_rows(s, m, reference().ints("prompt"), 0), v),
                                               row(reference().floats("logits"), 0, v));
    EXPECT_LT(encoder_error, 5e-2);
    EXPECT_LT(logits_error, 5e-2);
    RecordProperty("encoder_relative_error", std::to_string(encoder_error));
    RecordProperty("logits_relative_error", std::to_string(logits_error));
}

struct Road {
    const char * name;
    const char * no_flash; // MURMEX_NO_FLASH value; null leaves flash on
    const char * gpu_roads;
    int kv_type;
};

// Flash attention, F16 caches and the fixed step graph give the greedy tokens of the reference, and the
// prompt pass stays within 1e-2 of it.
TEST(CohereRoads, FlashF16AndFixedStepsGiveTheSameTokens) {
    ASSERT_TRUE(reference().ok());
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Road roads[] = {
        {"flash F32", nullptr, nullptr, 1},
        {"flash F16", nullptr, nullptr, 2},
        {"fixed step F32 plain", "1", "1", 1},
        {"fixed step F16 flash", nullptr, "1", 2},
    };
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    const ch::CohereModel & m = inner(model);
    const std::vector<int32_t> prompt = reference().ints("prompt");
    const std::vector<float> ref = reference().floats("logits");
    const auto v = static_cast<size_t>(m.hparams.vocab_size);
    std::string plain;
    for (const Road & road : roads) {
        SCOPED_TRACE(road.name);
        const ScopedEnv flash("MURMEX_NO_FLASH", road.no_flash);
        const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", road.gpu_roads);
        const Session session = open_session(model.get(), road.kv_type, ch::prompt_length + steps);
        EXPECT_EQ(run(session, speech()), expected_status());
        expect_reference_tokens(m, session.get());
        if (plain.empty()) {
            plain = murmex_raw_text(session.get());
        }
        EXPECT_EQ(murmex_raw_text(session.get()), plain);
        ch::CohereSession & s = inner(session);
        EXPECT_EQ(s.kv.n_ctx, ch::prompt_length + steps);
        EXPECT_LT(relative_error(last_row(decoder_rows(s, m, prompt, 0), v), row(ref, 0, v)), 1e-2);
    }
}

// Dumping switches the prompt pass to logits read on the host; the tokens stay the same.
TEST(CohereDump, DumpingWritesTheStagesAndGivesTheSameTokens) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "cohere_dump_test";
    std::filesystem::create_directories(dir);
    const ScopedEnv dump("MURMEX_DUMP_DIR", dir.c_str());
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    if (!murmex::dump_init()) {
        GTEST_SKIP() << "an earlier test of this process read the dump switch";
    }
    const Model model = load(golden("cohere.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 1, ch::prompt_length + steps);
    run(session, speech());
    expect_reference_tokens(inner(model), session.get());
    for (const char * name :
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out",
          "enc.final", "enc_dec_proj.out", "dec.token_emb", "dec.block.1.out", "dec.logits"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace cohere_test
