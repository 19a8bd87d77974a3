// Runs of the converted small models on espeak-ng speech against transformers' class fed our features
// (reference.gguf), the compute roads against each other, the batch run against single runs, and the
// run's budget and lifecycle.

#include "arch/canary/graphs.h"
#include "arch/canary/model.h"
#include "arch/canary/prompt.h"
#include "arch/canary/weights.h"
#include "batch_stretches.h"
#include "blocks/conformer.h"
#include "core/dump.h"
#include "decoder_rows.h"
#include "gguf_edit.h"
#include "model_handles.h"
#include "scoped_env.h"
#include "support/golden_file.h"
#include "support/wav_file.h"
#include "temp_dir.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace canary_test {
namespace {

namespace cn = murmex::canary;
using murmex_test::ScopedEnv;

std::string golden_file(const std::string & name) {
    return std::string(CANARY_GOLDEN_DIR) + "/" + name;
}

const std::vector<float> & speech() {
    static const std::vector<float> samples = test_support::read_wav(CANARY_SPEECH_WAV);
    return samples;
}

// The reference outputs, with their data.
class Reference : public test_support::GoldenFile {
public:
    Reference() : GoldenFile(golden_file("reference.gguf")) {}
    int n_tokens(const std::string & key) const { return i32(key + ".n_tokens"); }
};

const Reference & reference() {
    static const Reference r;
    return r;
}

using test_support::relative_error;

struct Case {
    const char * key;
    const char * file;
    const char * language;
    const char * target;
    int32_t task;
    int32_t pnc;
    const char * prefix;
};

const Case cases[] = {
    {"v1_single_translate", "canary_single.gguf", "en", "de", 1, 2, nullptr},
    {"v1_single_asr_nopnc", "canary_single.gguf", "de", nullptr, 0, 1, nullptr},
    {"single_asr", "canary_single.gguf", "en", nullptr, 0, 2, nullptr},
    {"single_prefix", "canary_single.gguf", "en", nullptr, 0, 2, "the quick"},
    {"single_translate_nopnc", "canary_single.gguf", "en", "de", 1, 1, nullptr},
    {"joined_asr_prefix", "canary_joined.gguf", "en", nullptr, 0, 2, "hello world"},
    {"joined_translate_prefix", "canary_joined.gguf", "en", "de", 1, 2, "hallo welt"},
};

murmex_run_params params_of(const Case & c) {
    murmex_run_params p;
    murmex_run_params_init(&p);
    p.language = c.language;
    p.target_language = c.target;
    p.task = c.task;
    p.pnc = c.pnc;
    p.prefix = c.prefix;
    return p;
}

using murmex_test::Model;
using murmex_test::Session;

Model load(const char * file) {
    murmex_model * m = nullptr;
    EXPECT_EQ(murmex_model_load_file(golden_file(file).c_str(), nullptr, &m), MURMEX_STATUS_OK);
    return Model(m);
}

Session open_session(murmex_model * m, int kv_type, int n_ctx) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.kv_type = static_cast<decltype(sp.kv_type)>(kv_type);
    sp.n_ctx = n_ctx;
    sp.n_threads = 2; // the machines that run the suite are shared
    murmex_session * s = nullptr;
    EXPECT_EQ(murmex_session_init(m, &sp, &s), MURMEX_STATUS_OK);
    return Session(s);
}

cn::CanarySession & inner(const Session & s) {
    return *static_cast<cn::CanarySession *>(s.get());
}
const cn::CanaryModel & inner(const Model & m) {
    return *static_cast<const cn::CanaryModel *>(m.get());
}

constexpr int steps = 30;

// Log-softmax rows of the decoder over `tokens` from position n_past, on the cache of the session's
// last run (its cross-attention part holds that run's encoder output).
std::vector<float> decoder_rows(cn::CanarySession & s, const cn::CanaryModel & m,
                                const std::vector<int32_t> & tokens, int n_past) {
    if (!cn::reset_compute_context(s, 4 << 20)) {
        return {};
    }
    // A run releases its scheduler when it ends; the cache stays.
    if (murmex::ensure_scheduler(s, m.backends, 16384, "decoder rows: no scheduler") != MURMEX_STATUS_OK) {
        return {};
    }
    const auto g =
        cn::build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv, static_cast<int>(tokens.size()),
                                   n_past, s.kv.n_cross, false, s.decoder_flash);
    return murmex_test::decoder_graph_rows(s.sched, g, tokens, n_past);
}

std::vector<float> rows(const std::vector<float> & all, size_t first, size_t count, size_t width) {
    if (all.size() < (first + count) * width) {
        return {};
    }
    return {all.begin() + static_cast<ptrdiff_t>(first * width),
            all.begin() + static_cast<ptrdiff_t>((first + count) * width)};
}

// The raw text of the reference's greedy tokens after the prompt's prefix tokens.
std::string expected_raw(const cn::CanaryModel & m, const std::string & key, size_t prefix_tokens,
                         size_t count) {
    std::vector<int32_t> ids = reference().ints(key + ".prompt");
    ids.erase(ids.begin(), ids.end() - static_cast<ptrdiff_t>(prefix_tokens));
    const std::vector<int32_t> tokens = reference().ints(key + ".tokens");
    ids.insert(ids.end(), tokens.begin(),
               tokens.begin() + static_cast<ptrdiff_t>(std::min(count, tokens.size())));
    return m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

// Greedy tokens count up to the first step whose reference top two are closer than 1e-3.
size_t decided_steps(const std::string & key) {
    const std::vector<float> margins = reference().floats(key + ".margins");
    size_t n = 0;
    while (n < margins.size() && margins[n] >= 1e-3f) {
        ++n;
    }
    return std::min(n, static_cast<size_t>(reference().n_tokens(key)));
}

size_t prefix_count(const cn::CanaryModel & m, const std::vector<int32_t> & prompt) {
    return m.hparams.prompt_format == "canary" ? 0 : prompt.size() - (m.hparams.single_sp ? 10 : 9);
}

// The first prompt format on a loaded canary2 file: the same weights and special tokens.
void use_format(const Model & model, const Case & c) {
    const bool first = std::string(c.key).starts_with("v1_");
    const_cast<cn::HParams &>(inner(model).hparams).prompt_format = first ? "canary" : "canary2";
}

// The run's raw text must be the reference's greedy text: all of it when the run was cut at the step
// budget, or its beginning when the repetition guard (on when an earlier test of this process started
// it) cut the run short.
void expect_reference_tokens(const cn::CanaryModel & m, const Case & c, murmex_session * s,
                             murmex_status status, size_t prefix_tokens) {
    const size_t decided = decided_steps(c.key);
    const std::string full = expected_raw(m, c.key, prefix_tokens, decided);
    const std::string ours = murmex_raw_text(s);
    if (status == MURMEX_STATUS_OUTPUT_REPETITION) {
        EXPECT_EQ(full.rfind(ours, 0), 0u) << ours;
    } else {
        EXPECT_EQ(status, MURMEX_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(ours.substr(0, full.size()), full);
    }
}

// NeMo's Canary2PromptFormatter over its CanaryBPETokenizer (tools/reference/prompt_maker_reference.py)
// lays out the canary2 prompts of the one-vocabulary file as ours: the cases it holds.
TEST(CanaryReference, Canary2PromptsAreNemoFormattersOnTheSingleVocabulary) {
    const test_support::GoldenFile nemo(golden_file("prompt_maker.gguf"));
    const Model model = load("canary_single.gguf");
    ASSERT_TRUE(model);
    int checked = 0;
    for (const Case & c : cases) {
        const std::vector<int32_t> expected = nemo.ints(std::string("nemo.") + c.key);
        if (expected.empty()) {
            continue;
        }
        SCOPED_TRACE(c.key);
        ++checked;
        use_format(model, c);
        const murmex_run_params params = params_of(c);
        std::vector<int32_t> ours;
        ASSERT_EQ(cn::prepare_prompt(inner(model).vocab, inner(model).hparams, 0, &params, ours),
                  MURMEX_STATUS_OK);
        EXPECT_EQ(ours, expected);
    }
    EXPECT_EQ(checked, 3);
}

TEST(CanaryReference, EncoderPromptPassAndStepsFollowTheClass) {
    ASSERT_TRUE(reference().ok());
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    std::map<std::string, Model> models;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.key);
        Model & model = models[c.file];
        if (!model) {
            model = load(c.file);
        }
        ASSERT_TRUE(model);
        use_format(model, c);
        const cn::CanaryModel & m = inner(model);
        const std::vector<int32_t> prompt = reference().ints(std::string(c.key) + ".prompt");
        const int p = static_cast<int>(prompt.size());
        const murmex_run_params params = params_of(c);
        std::vector<int32_t> ours;
        ASSERT_EQ(cn::prepare_prompt(m.vocab, m.hparams, 0, &params, ours), MURMEX_STATUS_OK);
        EXPECT_EQ(ours, prompt);

        const Session session = open_session(model.get(), 1, p + steps);
        const murmex_status status =
            murmex_run(session.get(), speech().data(), static_cast<int>(speech().size()), &params);
        cn::CanarySession & s = inner(session);
        const std::string name = std::string(c.file).substr(0, std::string(c.file).find('.')).substr(7);
        // Our features as the reference was fed them, frame-major there.
        std::vector<float> mel = reference().floats(name + ".mel");
        std::vector<float> band_major(mel.size());
        const size_t bands = 128;
        const size_t frames = mel.size() / bands;
        for (size_t t = 0; t < frames; ++t) {
            for (size_t b = 0; b < bands; ++b) {
                band_major[b * frames + t] = mel[t * bands + b];
            }
        }
        EXPECT_LT(relative_error(s.mel, band_major), 1e-6);
        EXPECT_LT(relative_error(s.enc_host, reference().floats(name + ".enc")), 1e-4);
        expect_reference_tokens(m, c, session.get(), status, prefix_count(m, prompt));

        // Teacher-forced on the run's cache: the prompt pass, then three one-token steps.
        const std::vector<float> ref = reference().floats(std::string(c.key) + ".logits");
        const std::vector<int32_t> tokens = reference().ints(std::string(c.key) + ".tokens");
        const auto v = static_cast<size_t>(m.hparams.vocab_size);
        const std::vector<float> prompt_rows = decoder_rows(s, m, prompt, 0);
        EXPECT_LT(relative_error(rows(prompt_rows, prompt.size() - 1, 1, v), rows(ref, 0, 1, v)), 1e-4);
        for (size_t step = 0; step < 3; ++step) {
            SCOPED_TRACE(step);
            const std::vector<float> row = decoder_rows(s, m, {tokens[step]}, p + static_cast<int>(step));
            EXPECT_LT(relative_error(row, rows(ref, step + 1, 1, v)), 1e-4);
        }
    }
}

// The product matrices in Q8_0 are kept repacked for the integer kernels and read only through products:
// encoder output and prompt-pass logits stay within Q8_0's rounding of the transformers reference (the
// F32 file lands within 1e-4; measured here 2e-2 for the encoder and 1e-2 for the logits, while a misread
// layout is O(1)).
TEST(CanaryReference, QuantisedMatricesStayCloseToTheReference) {
    ASSERT_TRUE(reference().ok());
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Case & c = cases[2];
    std::set<std::string> names;
    {
        const Model f32 = load(c.file);
        ASSERT_TRUE(f32);
        for (const ggml_tensor * t : cn::product_weights(inner(f32).tensors)) {
            names.insert(ggml_get_name(t));
        }
    }
    const murmex_test::TempDir dir;
    ASSERT_TRUE(murmex_test::write_q8_0_copy(golden_file(c.file), dir.file("q8_0.gguf"), names));
    murmex_model * loaded = nullptr;
    ASSERT_EQ(murmex_model_load_file(dir.file("q8_0.gguf").c_str(), nullptr, &loaded), MURMEX_STATUS_OK);
    const Model model(loaded);
    const cn::CanaryModel & m = inner(model);
    const ggml_tensor * encoder_matrix = m.tensors.encoder.layers[0].ff1_linear1_w;
    const ggml_tensor * decoder_matrix = m.tensors.layers[0].cross_k_w;
    ASSERT_EQ(encoder_matrix->type, GGML_TYPE_Q8_0);
    ASSERT_EQ(decoder_matrix->type, GGML_TYPE_Q8_0);
    if (ggml_cpu_has_avx2() && ggml_cpu_has_f16c()) {
        EXPECT_STREQ(ggml_backend_buffer_name(encoder_matrix->buffer), "CPU_REPACK");
        EXPECT_STREQ(ggml_backend_buffer_name(decoder_matrix->buffer), "CPU_REPACK");
    }
    const std::vector<int32_t> prompt = reference().ints(std::string(c.key) + ".prompt");
    const Session session = open_session(model.get(), 1, static_cast<int>(prompt.size()) + steps);
    const murmex_run_params params = params_of(c);
    murmex_run(session.get(), speech().data(), static_cast<int>(speech().size()), &params);
    cn::CanarySession & s = inner(session);
    const double encoder_error = relative_error(s.enc_host, reference().floats("single.enc"));
    const auto v = static_cast<size_t>(m.hparams.vocab_size);
    const std::vector<float> ref = reference().floats(std::string(c.key) + ".logits");
    const std::vector<float> prompt_rows = decoder_rows(s, m, prompt, 0);
    const double logits_error =
        relative_error(rows(prompt_rows, prompt.size() - 1, 1, v), rows(ref, 0, 1, v));
    EXPECT_LT(encoder_error, 5e-2);
    EXPECT_LT(logits_error, 5e-2);
    RecordProperty("encoder_relative_error", std::to_string(encoder_error));
    RecordProperty("logits_relative_error", std::to_string(logits_error));
}

struct Road {
    const char * name;
    const char * flash_env; // MURMEX_NO_FLASH value, or null for the default (flash on)
    const char * gpu_roads; // MURMEX_TEST_GPU_ROADS_ON_CPU value
    int kv_type;
};

// Flash attention, F16 caches and the windowed step graph all give the tokens of the plain road, and
// the prompt pass stays within 1e-2 of the reference.
TEST(CanaryRoads, FlashF16AndWindowedStepsGiveTheSameTokens) {
    ASSERT_TRUE(reference().ok());
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Road roads[] = {
        {"flash F32", nullptr, nullptr, 1},
        {"flash F16", nullptr, nullptr, 2},
        {"windowed F32 plain", "1", "1", 1},
        {"windowed F16 flash", nullptr, "1", 2},
    };
    for (const Case & c : {cases[0], cases[3], cases[6]}) {
        const Model model = load(c.file);
        ASSERT_TRUE(model);
        use_format(model, c);
        const cn::CanaryModel & m = inner(model);
        const std::vector<int32_t> prompt = reference().ints(std::string(c.key) + ".prompt");
        const std::vector<float> ref = reference().floats(std::string(c.key) + ".logits");
        const auto v = static_cast<size_t>(m.hparams.vocab_size);
        const murmex_run_params params = params_of(c);
        for (const Road & road : roads) {
            SCOPED_TRACE(std::string(c.key) + " " + road.name);
            const ScopedEnv flash("MURMEX_NO_FLASH", road.flash_env);
            const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", road.gpu_roads);
            const Session session =
                open_session(model.get(), road.kv_type, static_cast<int>(prompt.size()) + steps);
            const murmex_status status =
                murmex_run(session.get(), speech().data(), static_cast<int>(speech().size()), &params);
            expect_reference_tokens(m, c, session.get(), status, prefix_count(m, prompt));
            cn::CanarySession & s = inner(session);
            EXPECT_EQ(s.kv.n_ctx, static_cast<int>(prompt.size()) + steps);
            const std::vector<float> prompt_rows = decoder_rows(s, m, prompt, 0);
            EXPECT_LT(relative_error(rows(prompt_rows, prompt.size() - 1, 1, v), rows(ref, 0, 1, v)), 1e-2);
        }
    }
}

TEST(CanaryRun, BudgetIsTwelveTokensASecondAtLeast512WithinTheContext) {
    struct Row {
        double frame_ms;
        int64_t t_enc;
        int64_t n_ctx;
        int64_t p;
        int64_t budget;
    };
    const Row table[] = {
        {80.0, 125, 1024, 10, 512},                    // 10 s: 120 tokens, raised
        {80.0, 750, 4096, 10, 720},                    // 60 s
        {80.0, 38, 64, 10, 54},                        // the session's context
        {80.0, 533, 4096, 10, 512},                    // 511.68 truncates to 511, raised to 512 exactly
        {0.0, 900, 4096, 10, 900},                     // no frame duration: encoder frames
        {1e12, 1000, int64_t{1} << 40, 0, 2147483647}, // clamped to 32 bits
    };
    for (const Row & r : table) {
        EXPECT_EQ(cn::generation_budget(r.frame_ms, r.t_enc, r.n_ctx, r.p), r.budget) << r.t_enc;
    }
}

TEST(CanaryRun, ContextOf64CutsTheOutputAtItsBudget) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load("canary_single.gguf");
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 0, 64);
    murmex_run_params params;
    murmex_run_params_init(&params);
    const murmex_status status =
        murmex_run(session.get(), speech().data(), static_cast<int>(speech().size()), &params);
    const cn::CanarySession & s = inner(session);
    if (status == MURMEX_STATUS_OUTPUT_REPETITION) {
        GTEST_SKIP() << "the repetition guard was started by an earlier test of this process";
    }
    EXPECT_EQ(status, MURMEX_STATUS_OUTPUT_TRUNCATED);
    // A 10-token prompt leaves 54 tokens: the prompt, then 53 one-token steps.
    EXPECT_EQ(s.kv.n_past, 10 + 53);
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(murmex_n_segments(session.get()), 1);
}

int abort_after(void * user) {
    return --*static_cast<int *>(user) < 0 ? 1 : 0;
}

TEST(CanaryRun, CacheReuseAbortAndAnUnsupportedGeometry) {
    const Model model = load("canary_joined.gguf");
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 0, 0);
    cn::CanarySession & s = inner(session);
    murmex_run_params params;
    murmex_run_params_init(&params);
    const int n = static_cast<int>(speech().size());

    ASSERT_GE(murmex_run(session.get(), speech().data(), n, &params), MURMEX_STATUS_OK);
    const ggml_tensor * cache = s.kv.self_k;
    EXPECT_EQ(s.kv.n_ctx, 256);
    murmex_run(session.get(), speech().data(), n, &params);
    EXPECT_EQ(s.kv.self_k, cache) << "same encoder length: the cache is reused";
    murmex_run(session.get(), speech().data(), n / 2, &params);
    EXPECT_NE(s.kv.n_cross, 0);
    EXPECT_LT(s.kv.n_cross, 38);

    // The callback is asked once before the run and once per step: the third step stops it.
    int calls = 3;
    s.abort_callback = abort_after;
    s.abort_user_data = &calls;
    EXPECT_EQ(murmex_run(session.get(), speech().data(), n, &params), MURMEX_STATUS_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_STRNE(murmex_raw_text(session.get()), "");
    s.abort_callback = nullptr;

    auto & hp = const_cast<cn::HParams &>(inner(model).hparams);
    // With the first generated token as the end token: success without a result, on both step roads.
    const int32_t eos = hp.eos_id;
    hp.eos_id = reference().ints("joined_asr_prefix.tokens")[0];
    murmex_run_params asr = params_of(cases[5]);
    for (const char * gpu_roads : {static_cast<const char *>(nullptr), "1"}) {
        const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", gpu_roads);
        EXPECT_EQ(murmex_run(session.get(), speech().data(), n, &asr), MURMEX_STATUS_OK);
        EXPECT_FALSE(s.has_result);
        EXPECT_EQ(murmex_n_segments(session.get()), 0);
    }
    hp.eos_id = eos;

    hp.subsampling_factor = 4;
    EXPECT_EQ(murmex_run(session.get(), speech().data(), n, &params), MURMEX_STATUS_GGUF_LOAD_ERROR);
    hp.subsampling_factor = 8;
}

TEST(CanaryGraphs, OneTokenHasNoMaskAndTheBatchedStepNeedsFlash) {
    const Model model = load("canary_single.gguf");
    ASSERT_TRUE(model);
    const cn::CanaryModel & m = inner(model);
    cn::KvCache kv;
    ASSERT_TRUE(cn::kv_cache_init_batched(kv, m.backends.primary, 64, 8, m.hparams.dec_d_model,
                                          m.hparams.dec_n_layers, GGML_TYPE_F16, 2));
    ggml_init_params params{4 << 20, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    cn::KvCache single;
    ASSERT_TRUE(cn::kv_cache_init(single, m.backends.primary, 64, 8, m.hparams.dec_d_model,
                                  m.hparams.dec_n_layers, GGML_TYPE_F32));
    EXPECT_EQ(cn::build_decoder_graph_kv(ctx, m.tensors, m.hparams, single, 1, 5, 8, true, true).causal_mask,
              nullptr);
    EXPECT_NE(cn::build_decoder_graph_kv(ctx, m.tensors, m.hparams, single, 2, 5, 8, true, true).causal_mask,
              nullptr);
    EXPECT_EQ(cn::build_step_graph_batched(ctx, m.tensors, m.hparams, kv, 16, 8, 2, false).graph, nullptr);
    EXPECT_NE(cn::build_step_graph_batched(ctx, m.tensors, m.hparams, kv, 16, 8, 2, true).graph, nullptr);
    EXPECT_EQ(cn::build_step_graph(ctx, m.tensors, m.hparams, single, 65, 8, true).graph, nullptr);
    EXPECT_FALSE(cn::kv_cache_init(single, m.backends.primary, 64, 8, 64, 2, GGML_TYPE_Q8_0));
    ggml_free(ctx);
}

// On the batch path (GPU roads on the CPU) a batch decodes together and matches single runs; an empty
// utterance and one longer than the model allows only get their statuses.
TEST(CanaryBatch, BatchDecodesTogetherLikeSingleRuns) {
    const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", "1");
    const Model model = load("canary_single.gguf");
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 1, 64);
    const std::vector<float> & a = speech();
    const std::vector<float> b(a.begin(), a.begin() + static_cast<ptrdiff_t>(a.size() * 2 / 3));
    const std::vector<float> too_long(static_cast<size_t>(16000) * 401, 0.01f);
    const float * samples[] = {a.data(), nullptr, b.data(), too_long.data()};
    const int counts[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size()),
                          static_cast<int>(too_long.size())};
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.prefix = "the quick"; // ignored by the batch path
    session->batch_results.clear();
    ASSERT_EQ(cn::run_batch(session.get(), samples, counts, 4, params), MURMEX_STATUS_OK);
    const std::vector<murmex::UtteranceResult> batch = session->batch_results;
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(batch[3].status, MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_FALSE(batch[1].has_result);
    EXPECT_FALSE(batch[3].has_result);

    EXPECT_EQ(inner(session).kv.batch, 4);

    // A language without a token stops the whole batch before any work.
    session->batch_results.clear();
    murmex_run_params french = params;
    french.language = "fr";
    EXPECT_EQ(cn::run_batch(session.get(), samples, counts, 4, french), MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(session->batch_results.empty());
    params.prefix = nullptr;
    // A single run on the same session replaces the batched cache by one of its own.
    murmex_run(session.get(), a.data(), counts[0], &params);
    EXPECT_EQ(inner(session).kv.batch, 1);
    for (const size_t j : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(j);
        const Session single = open_session(model.get(), 1, 64);
        const murmex_status status = murmex_run(single.get(), samples[j], counts[j], &params);
        EXPECT_EQ(batch[j].status, status);
        EXPECT_EQ(batch[j].raw_text, murmex_raw_text(single.get()));
        EXPECT_EQ(batch[j].text, murmex_full_text(single.get()));
        EXPECT_TRUE(batch[j].has_result);
    }
}

// On the batch path, against CanaryForConditionalGeneration.generate() on one padded batch with its
// attention mask (tools/reference/canary_batch_reference.py): every utterance's tokens begin with the
// reference's, whose first token changes with the audio. The repetition guard, when an earlier test of the
// process started it, keeps only the first of the repeated tokens.
TEST(CanaryBatch, PaddedBatchBeginsWithTheReferenceBatchTokens) {
    const ScopedEnv gpu("MURMEX_TEST_GPU_ROADS_ON_CPU", "1");
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const test_support::GoldenFile reference_batch(golden_file("batch_reference.gguf"));
    ASSERT_TRUE(reference_batch.ok());
    const std::vector<int32_t> starts = reference_batch.ints("batch.starts");
    const std::vector<int32_t> counts = reference_batch.ints("batch.counts");
    const std::vector<const float *> samples = murmex_test::batch_stretches(speech(), starts, counts);
    ASSERT_EQ(samples.size(), 3u);
    const Model model = load("canary_single.gguf");
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 1, 0);
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.language = "de";
    params.pnc = 1;
    ASSERT_EQ(cn::run_batch(session.get(), samples.data(), counts.data(), 3, params), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(session).kv.batch, 3) << "the batch took the single run";
    const std::vector<murmex::UtteranceResult> & results = session->batch_results;
    ASSERT_EQ(results.size(), 3u);
    std::set<int32_t> first_tokens;
    for (size_t u = 0; u < results.size(); ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        const std::vector<int32_t> want = reference_batch.ints("tokens." + std::to_string(u));
        ASSERT_GE(want.size(), 2u);
        const std::string first = inner(model).vocab.decode(want.data(), 1);
        const std::string all = inner(model).vocab.decode(want.data(), static_cast<int32_t>(want.size()));
        const std::string & got = results[u].raw_text;
        EXPECT_EQ(got.substr(0, first.size()), first);
        EXPECT_TRUE(got.starts_with(all) || all.starts_with(got)) << got;
        first_tokens.insert(want[0]);
    }
    EXPECT_EQ(first_tokens.size(), 2u) << "the reference's tokens no longer change with the audio";
}

int flash_nodes(ggml_cgraph * graph) {
    int found = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        found += ggml_graph_node(graph, i)->op == GGML_OP_FLASH_ATTN_EXT ? 1 : 0;
    }
    return found;
}

// The encoder graph holds 16384 nodes and follows the flag it is given, whatever the environment says:
// the environment is the session's business. F16 keys and values are the road that uses the flash kernel.
TEST(CanaryEncoderGraph, HoldsSixteenThousandNodesAndTakesTheSessionsFlashFlag) {
    const Model model = load(cases[2].file);
    ASSERT_TRUE(model);
    const cn::CanaryModel & m = inner(model);
    for (const char * environment : {"0", "1"}) {
        const ScopedEnv no_flash("MURMEX_NO_FLASH", environment);
        for (const bool flash : {false, true}) {
            SCOPED_TRACE(std::string("flash ") + (flash ? "on" : "off") + ", MURMEX_NO_FLASH=" + environment);
            ggml_init_params params{64u << 20, nullptr, true};
            ggml_context * ctx = ggml_init(params);
            ASSERT_NE(ctx, nullptr);
            const cn::EncoderGraph graph =
                cn::build_encoder_graph(ctx, m.tensors, m.hparams, 160, murmex::conformer::flash_kv_f16, flash,
                                        m.backend_name.c_str());
            EXPECT_NE(graph.graph, nullptr);
            if (graph.graph != nullptr) {
                EXPECT_EQ(ggml_graph_size(graph.graph), 16384);
                EXPECT_EQ(flash_nodes(graph.graph) > 0, flash);
            }
            ggml_free(ctx);
        }
    }
}

// Dumping switches the prompt pass to log-softmax logits read on the host; the tokens stay the same.
TEST(CanaryDump, DumpingGivesTheSameTokens) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "canary_dump_test";
    std::filesystem::create_directories(dir);
    const ScopedEnv dump("MURMEX_DUMP_DIR", dir.c_str());
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    if (!murmex::dump_init()) {
        GTEST_SKIP() << "an earlier test of this process read the dump switch";
    }
    const Case & c = cases[2];
    const Model model = load(c.file);
    ASSERT_TRUE(model);
    const std::vector<int32_t> prompt = reference().ints(std::string(c.key) + ".prompt");
    const Session session = open_session(model.get(), 1, static_cast<int>(prompt.size()) + steps);
    const murmex_run_params params = params_of(c);
    const murmex_status status =
        murmex_run(session.get(), speech().data(), static_cast<int>(speech().size()), &params);
    expect_reference_tokens(inner(model), c, session.get(), status, 0);
    for (const char * name :
         {"enc.mel.in", "enc.final", "enc.native", "enc.block.1.out", "dec.layer.1.ffn.out", "dec.logits"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    }
    // The prompt pass's log-softmax rows, one per prompt position.
    EXPECT_EQ(std::filesystem::file_size(dir / "dec.logits.f32"),
              prompt.size() * static_cast<size_t>(inner(model).hparams.vocab_size) * sizeof(float));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace canary_test
