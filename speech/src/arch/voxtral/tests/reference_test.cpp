// The converted small model against transformers' VoxtralForConditionalGeneration (float64) on the same
// log-mel windows: encoder and projector outputs, prefill logits of both prompt layouts, greedy text; and
// the chunked prefill and the growing step window against the single-shot forms.

#include "core/dump.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace voxtral_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

struct Road {
    const char * name;
    const char * no_flash; // MURMEX_NO_FLASH value; null leaves flash on
    int kv_type;
    double tolerance;
};

constexpr Road roads[] = {
    {"plain F32", "1", 1, 1e-4},
    {"flash F32", nullptr, 1, 1e-4},
    {"plain F16 cache", "1", 2, 2e-3},
    {"flash F16 cache", nullptr, 2, 2e-3},
};

// Logits within `tolerance` of the largest reference logit cannot swap two candidates further apart than
// twice that, so a run's greedy text is compared when the reference's smallest top-two gap over its steps
// is wider. The F16 cache's rounding can swap the closest pairs of this seed.
bool tokens_decided(const Road & road, const std::string & layout, size_t input) {
    const std::string k = layout + "." + std::to_string(input);
    double scale = 0.0;
    for (const float v : reference().floats("logits_" + k)) {
        scale = std::max(scale, static_cast<double>(std::fabs(v)));
    }
    return reference().floats("margin_" + k).at(0) > 2.0 * road.tolerance * scale;
}

// One window through the encoder graph: "enc.out" and "proj.out".
bool encode_window(vx::VoxtralSession & s, const vx::VoxtralModel & m, const std::vector<float> & frame_major,
                   std::vector<float> & enc, std::vector<float> & proj) {
    const vx::HParams & hp = m.hparams;
    if (!vx::reset_compute_context(s, size_t{32} << 20) ||
        vx::ensure_scheduler(s, m, "test") != MURMEX_STATUS_OK) {
        return false;
    }
    const vx::EncoderGraph g = vx::build_encoder_graph(
        s.compute_ctx, m.tensors, hp, static_cast<int>(vx::frames_per_window(hp)), s.flash_encoder);
    ggml_backend_sched_reset(s.sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return false;
    }
    ggml_backend_tensor_set(g.mel_in, frame_major.data(), 0, ggml_nbytes(g.mel_in));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return false;
    }
    enc.resize(static_cast<size_t>(ggml_nelements(g.enc_out)));
    proj.resize(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.enc_out, enc.data(), 0, ggml_nbytes(g.enc_out));
    ggml_backend_tensor_get(g.proj_out, proj.data(), 0, ggml_nbytes(g.proj_out));
    return true;
}

std::vector<float> slice(const std::vector<float> & all, size_t index, size_t width) {
    return {all.begin() + static_cast<ptrdiff_t>(index * width),
            all.begin() + static_cast<ptrdiff_t>((index + 1) * width)};
}

// A random model seldom writes its end token, so a run mostly ends at the budget.
bool completed(murmex_status s) {
    return s == MURMEX_STATUS_OK || s == MURMEX_STATUS_OUTPUT_TRUNCATED;
}

// The reference's greedy tokens in our vocabulary's bytes (its own decoding replaces broken UTF-8).
std::string greedy_text(const vx::VoxtralModel & m, const std::vector<int32_t> & tokens) {
    EXPECT_EQ(tokens.size(), 16u);
    return m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
}

murmex_run_params translate_params() {
    murmex_run_params p = transcribe_params();
    p.task = MURMEX_TASK_TRANSLATE;
    p.target_language = "de";
    return p;
}

TEST(VoxtralReference, WindowsPromptsLogitsAndGreedyTextFollowTheClass) {
    ASSERT_TRUE(reference().ok());
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("voxtral.gguf"));
    ASSERT_TRUE(model);
    const vx::VoxtralModel & m = inner(model);
    const vx::HParams & hp = m.hparams;
    const auto bins = static_cast<size_t>(hp.num_mel_bins);
    const auto frames = static_cast<size_t>(vx::frames_per_window(hp));
    const auto hidden = static_cast<size_t>(hp.hidden_size);
    const auto tokens = static_cast<size_t>(vx::tokens_per_window(hp));
    ASSERT_EQ(frames, 200u);
    ASSERT_EQ(tokens, 25u);
    for (const Road & road : roads) {
        SCOPED_TRACE(road.name);
        const ScopedEnv flash("MURMEX_NO_FLASH", road.no_flash);
        for (size_t n = 0; n < inputs().size(); ++n) {
            SCOPED_TRACE("input " + std::to_string(n));
            const std::string k = std::to_string(n);
            const std::vector<float> ref_mel = reference().floats("mel." + k);
            const size_t windows = ref_mel.size() / (bins * frames);
            const Session session = open_session(model.get(), road.kv_type);
            ASSERT_TRUE(session);
            vx::VoxtralSession & s = inner(session);

            // Our features of the padded utterance, then the encoder on the reference's own windows.
            EXPECT_TRUE(completed(run(session, inputs()[n], "en")));
            EXPECT_LT(relative_error(s.mel, bin_major(ref_mel, bins, frames)), 1e-5);
            const std::string expected_t = greedy_text(m, reference().ints("tokens_t." + k));
            if (tokens_decided(road, "t", n)) {
                EXPECT_EQ(inner(session).raw_text.substr(0, expected_t.size()), expected_t);
            }
            const std::vector<float> ref_enc = reference().floats("enc_out." + k);
            const std::vector<float> ref_proj = reference().floats("proj_out." + k);
            for (size_t w = 0; w < windows; ++w) {
                std::vector<float> window(bins * frames);
                for (size_t b = 0; b < bins; ++b) {
                    for (size_t t = 0; t < frames; ++t) {
                        window[t * bins + b] = ref_mel[(w * bins + b) * frames + t];
                    }
                }
                std::vector<float> enc;
                std::vector<float> proj;
                ASSERT_TRUE(encode_window(s, m, window, enc, proj));
                EXPECT_LT(relative_error(enc, slice(ref_enc, w, enc.size())), road.tolerance)
                    << "window " << w;
                EXPECT_LT(relative_error(proj, slice(ref_proj, w, proj.size())), road.tolerance)
                    << "window " << w;
            }

            // Both layouts on the reference's audio tokens.
            const int n_audio = static_cast<int>(windows * tokens);
            s.audio_embeddings = ref_proj;
            ASSERT_EQ(s.audio_embeddings.size(), hidden * static_cast<size_t>(n_audio));
            vx::Prompt transcription;
            ASSERT_EQ(vx::build_transcription_prompt(m, "en", n_audio, transcription), MURMEX_STATUS_OK);
            EXPECT_EQ(transcription.ids, reference().ints("prompt_t." + k));
            const murmex_run_params translate = translate_params();
            vx::Prompt instruct;
            ASSERT_EQ(vx::build_prompt(m, &translate, n_audio, instruct), MURMEX_STATUS_OK);
            EXPECT_EQ(instruct.ids, reference().ints("prompt_i." + k));
            EXPECT_LT(relative_error(prefill_logits(session, model, transcription, n_audio, 4096),
                                     reference().floats("logits_t." + k)),
                      road.tolerance);
            EXPECT_LT(relative_error(prefill_logits(session, model, instruct, n_audio, 4096),
                                     reference().floats("logits_i." + k)),
                      road.tolerance);

            EXPECT_TRUE(completed(run(session, inputs()[n], translate)));
            const std::string expected_i = greedy_text(m, reference().ints("tokens_i." + k));
            if (tokens_decided(road, "i", n)) {
                EXPECT_EQ(inner(session).raw_text.substr(0, expected_i.size()), expected_i);
            }
        }
    }
}

// A prompt cut into chunks of 40 across prefix, audio and suffix gives the single pass's logits, and a run
// under that chunk length the same text.
TEST(VoxtralChunkedPrefill, ChunksAcrossPrefixAudioAndSuffixGiveTheSingleShotLogits) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("voxtral.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 1);
    ASSERT_TRUE(session);
    const std::vector<float> & seven = inputs()[3];
    ASSERT_TRUE(completed(run(session, seven)));
    const std::string single_text = inner(session).raw_text;
    vx::Prompt prompt;
    ASSERT_EQ(vx::build_transcription_prompt(inner(model), nullptr, 100, prompt), MURMEX_STATUS_OK);
    ASSERT_EQ(prompt.ids.size(), 105u);
    const std::vector<float> whole = prefill_logits(session, model, prompt, 100, 4096);
    const std::vector<float> chunked = prefill_logits(session, model, prompt, 100, 40);
    ASSERT_FALSE(whole.empty());
    EXPECT_LT(relative_error(chunked, whole), 1e-5);

    const ScopedEnv chunk("MURMEX_PREFILL_CHUNK", "40");
    LogCapture logs;
    ASSERT_TRUE(completed(run(session, seven)));
    EXPECT_TRUE(logs.contains("voxtral prefill: 105 tokens in 3 chunks of 40"));
    EXPECT_EQ(inner(session).raw_text, single_text);
}

// An instruction whose output never ends runs through the whole context: the step window doubles up to
// 8192 and the 4096-position cache grows, and a second run on the grown cache writes the same tokens.
TEST(VoxtralStepWindow, AnEndlessInstructionGrowsTheCacheToTheContext) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("voxtral.gguf"));
    ASSERT_TRUE(model);
    const vx::VoxtralModel & m = inner(model);
    ASSERT_EQ(m.hparams.max_position_embeddings, 8192);
    // The end token's row of the head at zero: with random weights some other logit is always larger.
    const ggml_tensor * head = m.tensors.output;
    std::vector<float> zeros(static_cast<size_t>(head->ne[0]), 0.0f);
    ggml_backend_tensor_set(const_cast<ggml_tensor *>(head), zeros.data(),
                            static_cast<size_t>(m.control.eos) * head->nb[1], head->nb[1]);
    const Session session = open_session(model.get(), 1);
    ASSERT_TRUE(session);
    EXPECT_EQ(inner(session).kv.capacity, 4096);
    murmex_run_params params = transcribe_params();
    params.task = MURMEX_TASK_INSTRUCT;
    params.prompt = "Summarise this.";
    LogCapture logs;
    ASSERT_EQ(run(session, inputs()[1], params), MURMEX_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(inner(session).kv.capacity, 8192);
    const std::string first = inner(session).raw_text;
    vx::Prompt prompt;
    ASSERT_EQ(vx::build_prompt(m, &params, 25, prompt), MURMEX_STATUS_OK);
    EXPECT_TRUE(logs.contains("output truncated at " + std::to_string(8192 - prompt.ids.size()) + " tokens"));
    ASSERT_EQ(run(session, inputs()[1], params), MURMEX_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(inner(session).raw_text, first);
}

} // namespace
} // namespace voxtral_test

namespace voxtral_test {
namespace {

// Dumping keeps every stage's tensor, leaves the tokens as they were, and sends a batch the serial way.
TEST(VoxtralDump, DumpingWritesTheStagesAndKeepsTheTokens) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("voxtral_dump_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const ScopedEnv dump("MURMEX_DUMP_DIR", dir.c_str());
    if (!murmex::dump_init()) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "an earlier test of this process read the dump switch";
    }
    const Model model = load(golden("voxtral.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 1);
    ASSERT_TRUE(completed(run(session, inputs()[1], "en")));
    const std::string expected = greedy_text(inner(model), reference().ints("tokens_t.1"));
    EXPECT_EQ(inner(session).raw_text.substr(0, expected.size()), expected);
    const std::string dumped = inner(session).raw_text;
    for (const char * name : {"enc.mel.in", "enc.block.0.out", "enc.block.1.out", "enc.out", "proj.out",
                              "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                              "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    }
    std::vector<const float *> samples{inputs()[1].data(), inputs()[2].data()};
    std::vector<int> counts{static_cast<int>(inputs()[1].size()), static_cast<int>(inputs()[2].size())};
    const murmex_run_params p = transcribe_params("en");
    ASSERT_EQ(vx::ops.run_batch(session.get(), samples.data(), counts.data(), 2, p), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(session).batch_kv.k, nullptr);
    ASSERT_EQ(inner(session).batch_results.size(), 2u);
    EXPECT_EQ(inner(session).batch_results[0].raw_text, dumped);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace voxtral_test
